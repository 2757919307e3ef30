// Damaged and crafted volumes: each must end with the listing and status
// given, however its bytes lie. The test runner's timeout bounds each run.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "synthetic_volume.h"

namespace {

std::string Repeat(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// A root directory "r" holding one entry, named "a", for record 16.
SyntheticImage RootWithEntry(const Bytes& entry, const std::vector<Bytes>& more = {})
{
    SyntheticImage image = MakeImage();
    PutRecord(image, 5, DirectoryRecord(u"r", {entry, MakeLastEntry()}, more));
    PutRecord(image, 16, FileRecordNamed(u"a"));
    return image;
}

// A root "r" whose second attribute has the given Length.
SyntheticImage RootWithAttributeLength(uint16_t length)
{
    Bytes broken = MakeFileNameAttribute(u"never", 1, 1);
    PutU16(broken, 4, length);
    SyntheticImage image = MakeImage();
    PutRecord(image, 5, MakeFileRecord({MakeFileNameAttribute(u"r", 1, 0), broken}));
    return image;
}

SyntheticImage RootWithEntryLength(uint16_t length)
{
    Bytes entry = MakeIndexEntry(16, u"a", 1);
    PutU16(entry, 8, length);
    return RootWithEntry(entry);
}

// Root -> d -> d -> ..., levels records in all.
SyntheticImage DirectoryChain(int levels)
{
    SyntheticImage image = MakeImage(kMftOffset + (levels + 20) * 1024);
    for (int level = 0; level < levels; ++level) {
        std::vector<Bytes> entries;
        if (level + 1 < levels) entries.push_back(MakeIndexEntry(16 + level, u"d", 1));
        entries.push_back(MakeLastEntry());
        PutRecord(image, level == 0 ? 5 : 15 + level, MakeFileRecord({MakeIndexRootAttribute(entries)}));
    }
    return image;
}

// A root "r" whose $I30 allocation has the run list given and one block in use.
SyntheticImage RootWithAllocationRuns(const Bytes& runList)
{
    const Bytes allocation = MakeNonResidentAttribute(0xA0, runList, 0, 4096, u"$I30", 3);
    const Bytes bitmap = MakeResidentAttribute(0xB0, Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}, u"$I30", 4);
    SyntheticImage image = MakeImage();
    PutRecord(image, 5, DirectoryRecord(u"r", {MakeLastEntry()}, {allocation, bitmap}));
    image.Put(40 * 4096, MakeIndexBlock({MakeIndexEntry(16, u"reached", 1), MakeLastEntry()}));
    PutRecord(image, 16, FileRecordNamed(u"reached"));
    return image;
}

// An $MFT of 128 records, 8 of them directories whose allocations all map
// the same 32 blocks of 40 entries for one file: 10,240 walks of "f".
SyntheticImage SharedIndexBlocks()
{
    SyntheticImage image = MakeImage(512 * 1024);
    PutRecord(image, 0, MakeFileRecord({MakeNonResidentAttribute(0x80, RunList({RunElement(32, 4)}), 0, 32 * 4096)}));
    std::vector<Bytes> rootEntries;
    for (uint64_t record = 16; record < 24; ++record) {
        rootEntries.push_back(MakeIndexEntry(record, u"d", 1));
        const Bytes allocation =
            MakeNonResidentAttribute(0xA0, RunList({RunElement(32, 40)}), 0, 32 * 4096, u"$I30", 3);
        const Bytes bitmap = MakeResidentAttribute(0xB0, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, u"$I30", 4);
        PutRecord(image, record, DirectoryRecord(u"d", {MakeLastEntry()}, {allocation, bitmap}));
    }
    rootEntries.push_back(MakeLastEntry());
    PutRecord(image, 5, DirectoryRecord(u"r", rootEntries));
    PutRecord(image, 15, FileRecordNamed(u"f"));
    std::vector<Bytes> blockEntries(40, MakeIndexEntry(15, u"f", 1));
    blockEntries.push_back(MakeLastEntry());
    for (uint64_t block = 0; block < 32; ++block) image.Put((40 + block) * 4096, MakeIndexBlock(blockEntries));
    return image;
}

// 1,200 directories, none named by the root, each of whose allocations maps
// the same 24 blocks, each block naming "f": 28,800 blocks in use, past the
// 18,432 that the index pass plans on a 4 MiB image.
SyntheticImage DirectoriesClaimingTooManyBlocks()
{
    SyntheticImage image = MakeImage(4 << 20);
    constexpr uint64_t kRecords = 1280, kFirst = 16, kDirectories = 1200, kBlocks = 24, kBlockCluster = 512;
    PutRecord(image, 0,
              MakeFileRecord({MakeNonResidentAttribute(0x80, RunList({RunElement(kRecords / 4, 4)}), 0, kRecords * 1024)}));
    PutRecord(image, 5, DirectoryRecord(u"r", {MakeLastEntry()}));
    PutRecord(image, 15, FileRecordNamed(u"f"));
    for (uint64_t record = kFirst; record < kFirst + kDirectories; ++record) {
        const Bytes allocation = MakeNonResidentAttribute(
            0xA0, RunList({RunElement(kBlocks, kBlockCluster)}), 0, kBlocks * 4096, u"$I30", 3);
        const Bytes bitmap = MakeResidentAttribute(0xB0, Bytes{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, u"$I30", 4);
        PutRecord(image, record, DirectoryRecord(u"d", {MakeLastEntry()}, {allocation, bitmap}));
    }
    for (uint64_t block = 0; block < kBlocks; ++block)
        image.Put((kBlockCluster + block) * 4096, MakeIndexBlock({MakeIndexEntry(15, u"f", 1), MakeLastEntry()}));
    return image;
}

struct HostileCase {
    const char* name;
    std::function<SyntheticImage()> build;
    std::string expected;  // the whole output, or with lastLineOnly the start of its last line
    RunEnding ending;
    bool lastLineOnly = false;
};

const std::string kRootName = "File Name\n\tFile Name: r\n";
const std::string kRootIndex = kRootName + "Index Root\n";

const HostileCase kCases[] = {
    {"AttributeLengthZero", [] { return RootWithAttributeLength(0); }, kImageHeader + kRootName, RunEnding::Walked},
    {"AttributeLengthPastTheRecord", [] { return RootWithAttributeLength(0xFFF8); }, kImageHeader + kRootName,
     RunEnding::Walked},
    {"EntryLengthZero", [] { return RootWithEntryLength(0); }, kImageHeader + kRootIndex, RunEnding::Walked},
    {"EntryLengthPastTheNode", [] { return RootWithEntryLength(0x7FF8); }, kImageHeader + kRootIndex,
     RunEnding::Walked},
    {"EntryNamingItsOwnDirectory", [] { return RootWithEntry(MakeIndexEntry(5, u"self", 1)); },
     kImageHeader + kRootIndex + "\tFile Name: self\n", RunEnding::Walked},
    {"EntriesAllNamingTheRoot",
     [] {
         SyntheticImage image = MakeImage();
         PutRecord(image, 5, DirectoryRecord(u"r", {MakeIndexEntry(16, u"a", 1), MakeLastEntry()}));
         PutRecord(image, 16, DirectoryRecord(u"a", {MakeIndexEntry(5, u"x", 1), MakeIndexEntry(5, u"y", 1),
                                                     MakeIndexEntry(5, u"z", 1), MakeLastEntry()}));
         return image;
     },
     kImageHeader + kRootIndex + "\tFile Name: a\nFile Name\n\tFile Name: a\nIndex Root\n"
                                 "\tFile Name: x\n\tFile Name: y\n\tFile Name: z\n",
     RunEnding::Walked},
    // Followed to 16,384 levels; the last of them names its child without entering it.
    {"DirectoryChain20000Deep", [] { return DirectoryChain(20000); },
     // Its records hold no $FILE_NAME: each entered is named by its entry.
     std::string(kImageHeader) + "Index Root\n\tFile Name: d\n" +
         Repeat("File Name\n\tFile Name: d\nIndex Root\n\tFile Name: d\n", 16383),
     RunEnding::Walked},
    {"RunListReachingPastItsAttribute", [] { return RootWithAllocationRuns(Bytes{0x88, 1, 2}); },
     kImageHeader + kRootIndex + "Index Allocation\n", RunEnding::Walked},
    {"NegativeClusterNumber", [] { return RootWithAllocationRuns(RunList({RunElement(1, -100)})); },
     kImageHeader + kRootIndex + "Index Allocation\nAnalyse Run Error!\n", RunEnding::Walked},
    {"ClusterNumberPastTheVolume", [] { return RootWithAllocationRuns(RunList({RunElement(1, 1 << 30)})); },
     kImageHeader + kRootIndex + "Index Allocation\nAnalyse Run Error!\n", RunEnding::Walked},
    {"ImageCutInsideTheRootRecord",
     [] {
         SyntheticImage image = RootWithEntry(MakeIndexEntry(16, u"a", 1));
         image.bytes.resize(kMftOffset + 5 * 1024 + 0x100);
         return image;
     },
     // The entry's name is cut off, and record 16 lies past the end.
     kImageHeader + kRootIndex + "\tFile Name: \ninvalid file record!\n", RunEnding::Walked},
    {"ImageCutBeforeTheRootRecord",
     [] {
         SyntheticImage image = RootWithEntry(MakeIndexEntry(16, u"a", 1));
         image.bytes.resize(512);
         return image;
     },
     std::string(kImageHeader) + "invalid file record!\n", RunEnding::RootNotFileRecord},
    {"ImageOfZeros", [] { return SyntheticImage{Bytes(64 * 1024)}; },
     "rawtree: NTFS directory tree from raw sectors\n\nThe First MFT HIGH is 0x00000000\n"
     "The First MFT LOW  is 0x00000000\ninvalid file record!\n",
     RunEnding::RootNotFileRecord},
    {"ManyDirectoriesSharingIndexBlocks", SharedIndexBlocks, "Unkown Error!error code ", RunEnding::WalkedRecordLimit,
     true},
};

void PrintTo(const HostileCase& testCase, std::ostream* out) { *out << testCase.name; }

class HostileVolume : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileVolume, EndsWithTheExpectedListingAndStatus)
{
    const HostileCase& testCase = GetParam();
    RunResult run = RunOnImage(testCase.build());
    EXPECT_EQ(run.ending, testCase.ending);
    EXPECT_EQ(run.status, testCase.ending == RunEnding::Walked ? 0 : 2);
    if (testCase.lastLineOnly) {
        ASSERT_FALSE(run.output.empty());
        const size_t lastLine = run.output.rfind('\n', run.output.size() - 2) + 1;
        EXPECT_EQ(run.output.substr(lastLine, testCase.expected.size()), testCase.expected);
    } else {
        EXPECT_EQ(run.output, testCase.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileVolume, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(HostileVolume, WalkEndsAfterSixtyFourTimesTheRecordsOfTheMft)
{
    RunResult run = RunOnImage(SharedIndexBlocks());
    const size_t walked = 1 + Occurrences(run.output, "File Name\n\tFile Name: d\n") +
                          Occurrences(run.output, "File Name\n\tFile Name: f\n");
    EXPECT_EQ(walked, 64u * 128);

    // Without record 0 the bound comes from the 512 records the volume could hold.
    SyntheticImage withoutMft = SharedIndexBlocks();
    PutRecord(withoutMft, 0, Bytes(1024));
    run = RunOnImage(withoutMft);
    EXPECT_EQ(run.ending, RunEnding::Walked);
}

// The extents past the bound are read by the listing itself: the same
// listing on any number of threads (RunOnImage compares them), however the
// extents were shared out between the planning threads.
TEST(HostileVolume, ExtentsPastTheIndexPassBoundListAlike)
{
    const RunResult run = RunOnImage(DirectoriesClaimingTooManyBlocks());
    EXPECT_EQ(run.ending, RunEnding::Walked);
    // f among the orphans, then once in each block of each directory.
    EXPECT_EQ(Occurrences(run.output, "File Name\n\tFile Name: f\n"), 1 + 1200u * 24) << run.output.substr(0, 2000);
}

}  // namespace
