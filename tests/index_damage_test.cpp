// Damaged copies of a real volume whose indexes still hold every name: an
// index block whose VCN field disagrees with its place, records that lost
// their $FILE_NAME while their directory's index names them, and index
// allocations whose runs end before their highest VCN or run past it. Each
// copy must list every name of the intact volume as often, and none it lacks;
// where the damage costs no entry, byte for byte as the intact volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "real_volume.h"

namespace {

constexpr size_t kBlockVcn = 0x10;         // of an index block's header
constexpr size_t kHighestVcn = 0x18;       // of a non-resident attribute's header
constexpr size_t kAllocatedSize = 0x28;    // likewise
constexpr size_t kBytesInUse = 0x18;       // of a file record's header
constexpr uint32_t kUnusedType = 0x38;     // no attribute type; sorts where $FILE_NAME does

struct Damaged {
    Bytes image;
    uint64_t clusterBytes;
};

size_t OffsetIn(const Bytes& record, ByteSpan attribute) { return static_cast<size_t>(attribute.data - record.data()); }

// The first directory with a single-extent allocation of at least three blocks in use.
std::optional<std::pair<uint64_t, IndexAllocation>> LargeIndex(const Volume& volume, const Manifest& manifest)
{
    for (const Name& name : manifest.names) {
        if (!name.directory) continue;
        std::optional<IndexAllocation> allocation = IndexAllocationOf(volume, name.record);
        if (allocation && allocation->blocksInUse.size() >= 3) return std::make_pair(name.record, *allocation);
    }
    return std::nullopt;
}

// Every block in use names another's VCN: each the next one's, the last a far one.
void ShuffleBlockVcns(const Volume& volume, const Manifest& manifest, Damaged& damaged)
{
    const auto index = LargeIndex(volume, manifest);
    ASSERT_TRUE(index.has_value());
    const IndexAllocation& allocation = index->second;
    const uint64_t clustersPerBlock = std::max<uint64_t>(1, INDEX_BLOCK_SIZE / volume.clusterBytes);
    const std::vector<uint64_t>& blocks = allocation.blocksInUse;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<ByteRange> pieces = volume.OnVolume(allocation.runs, {blocks[i] * INDEX_BLOCK_SIZE, 512});
        ASSERT_EQ(pieces.size(), 1u);
        const uint64_t vcn = i + 1 < blocks.size() ? blocks[i + 1] * clustersPerBlock : 0x123456789;
        PutU64(damaged.image, pieces[0].offset + kBlockVcn, vcn);
    }
}

// The record's one $FILE_NAME, when it has exactly one, outside the DOS
// namespace, and no attribute list.
std::optional<size_t> OnlyFileName(const Bytes& record)
{
    std::optional<size_t> found;
    for (ByteSpan attribute : Attributes(Span(record))) {
        const uint32_t type = LoadU32(attribute, AttributeHeader::Type);
        if (type == ATTRIBUTE_LIST || (type == FILE_NAME && found)) return std::nullopt;
        if (type == FILE_NAME) found = OffsetIn(record, attribute);
    }
    if (!found) return std::nullopt;
    const ByteSpan value = ResidentValueOf(SubSpan(Span(record), *found, record.size() - *found));
    if (LoadU8(value, FileNameValue::Namespace) == NAMESPACE_DOS) return std::nullopt;
    return found;
}

// Files of one name and one link: the first few that fit; with directories,
// as many directories, and one with index blocks.
std::vector<uint64_t> SingleNameRecords(const Volume& volume, const Manifest& manifest, bool directories)
{
    const RecordPaths paths = manifest.PathsOfRecords();
    std::vector<uint64_t> chosen;
    unsigned files = 0, folders = directories ? 0 : 3;
    for (const Name& name : manifest.names) {
        if (paths.at(std::to_string(name.record)).size() != 1 || !OnlyFileName(volume.Record(name.record))) continue;
        unsigned& count = name.directory ? folders : files;
        if (count >= 3) continue;
        ++count;
        chosen.push_back(name.record);
    }
    const auto index = LargeIndex(volume, manifest);
    if (directories && index && OnlyFileName(volume.Record(index->first))) chosen.push_back(index->first);
    return chosen;
}

// Takes each chosen record's $FILE_NAME out: the attributes after it move down over it.
void RemoveFileNames(const Volume& volume, const std::vector<uint64_t>& records, Damaged& damaged)
{
    for (uint64_t number : records) {
        Bytes record = volume.Record(number);
        const size_t at = *OnlyFileName(record);
        const size_t length = LoadU32(Span(record), at + AttributeHeader::Length);
        const size_t used = LoadU32(Span(record), kBytesInUse);
        std::copy(record.begin() + static_cast<ptrdiff_t>(at + length), record.begin() + static_cast<ptrdiff_t>(used),
                  record.begin() + static_cast<ptrdiff_t>(at));
        std::fill(record.begin() + static_cast<ptrdiff_t>(used - length), record.begin() + static_cast<ptrdiff_t>(used),
                  uint8_t{0});
        PutU32(record, kBytesInUse, static_cast<uint32_t>(used - length));
        volume.PutRecord(damaged.image, number, record);
    }
}

// Files alone are listed where their entries are, from the plan of the tree
// on a volume that has one (the demo's; the mixed volume's is listed entry by
// entry); a directory without a $FILE_NAME has the listing go entry by entry.
void RemoveFileNamesOfFiles(const Volume& volume, const Manifest& manifest, Damaged& damaged)
{
    const std::vector<uint64_t> records = SingleNameRecords(volume, manifest, false);
    ASSERT_EQ(records.size(), 3u);
    RemoveFileNames(volume, records, damaged);
}

void RemoveFileNamesOfFilesAndDirectories(const Volume& volume, const Manifest& manifest, Damaged& damaged)
{
    const std::vector<uint64_t> records = SingleNameRecords(volume, manifest, true);
    ASSERT_GE(records.size(), 6u);
    RemoveFileNames(volume, records, damaged);
}

// Gives each chosen record's $FILE_NAME a type that no attribute has.
void RetypeFileNames(const Volume& volume, const Manifest& manifest, Damaged& damaged)
{
    const std::vector<uint64_t> records = SingleNameRecords(volume, manifest, true);
    ASSERT_EQ(records.size(), 7u);
    for (uint64_t number : records) {
        Bytes record = volume.Record(number);
        PutU32(record, *OnlyFileName(record) + AttributeHeader::Type, kUnusedType);
        volume.PutRecord(damaged.image, number, record);
    }
}

// The $I30 allocation attribute of the large index's record, and that record.
struct AllocationAttribute {
    uint64_t record;
    Bytes bytes;
    size_t at;
};

AllocationAttribute LargeIndexAllocation(const Volume& volume, const Manifest& manifest)
{
    const auto index = LargeIndex(volume, manifest);
    if (!index) return {0, {}, 0};
    Bytes record = volume.Record(index->first);
    for (ByteSpan attribute : Attributes(Span(record)))
        if (LoadU32(attribute, AttributeHeader::Type) == INDEX_ALLOCATION && NamedI30(attribute))
            return {index->first, record, OffsetIn(record, attribute)};
    return {0, {}, 0};
}

void SetHighestVcn(const Volume& volume, const Manifest& manifest, Damaged& damaged, bool pastTheRuns)
{
    AllocationAttribute allocation = LargeIndexAllocation(volume, manifest);
    ASSERT_FALSE(allocation.bytes.empty());
    const uint64_t highest = LoadU64(Span(allocation.bytes), allocation.at + kHighestVcn);
    PutU64(allocation.bytes, allocation.at + kHighestVcn, pastTheRuns ? highest + 1000 : highest / 3);
    volume.PutRecord(damaged.image, allocation.record, allocation.bytes);
}

void HighestVcnBelowTheRuns(const Volume& v, const Manifest& m, Damaged& d) { SetHighestVcn(v, m, d, false); }
void HighestVcnPastTheRuns(const Volume& v, const Manifest& m, Damaged& d) { SetHighestVcn(v, m, d, true); }

// Where the length field of the last element of an attribute's run list lies, and its width.
std::pair<size_t, unsigned> LastRunLength(const Bytes& record, size_t at)
{
    size_t position = at + LoadU16(Span(record), at + AttributeHeader::RunListOffset), last = position;
    while (record[position] != RunListElement::EndOfRunList) {
        last = position;
        position += 1 + (record[position] & RunListElement::LengthSizeMask) + (record[position] >> 4);
    }
    return {last + 1, record[last] & RunListElement::LengthSizeMask};
}

void AddToLastRun(Bytes& record, size_t at, int64_t clusters)
{
    const auto [field, width] = LastRunLength(record, at);
    const uint64_t length = LoadLittleEndian(Span(record), field, width) + static_cast<uint64_t>(clusters);
    for (unsigned i = 0; i < width; ++i) record[field + i] = static_cast<uint8_t>(length >> (8 * i));
}

// The runs end before the highest VCN: at the middle of the blocks in use,
// a third of the way into a block (inside a 512-byte stretch) where clusters
// are smaller than blocks.
void RunsEndEarly(const Volume& volume, const Manifest& manifest, Damaged& damaged)
{
    AllocationAttribute allocation = LargeIndexAllocation(volume, manifest);
    ASSERT_FALSE(allocation.bytes.empty());
    const std::vector<Run> runs = DecodeRuns(SubSpan(Span(allocation.bytes), allocation.at, 1024 - allocation.at));
    const std::vector<uint64_t> blocks = IndexAllocationOf(volume, allocation.record)->blocksInUse;
    uint64_t end = blocks[blocks.size() / 2] * INDEX_BLOCK_SIZE;
    if (volume.clusterBytes < INDEX_BLOCK_SIZE) end += INDEX_BLOCK_SIZE / 3;
    const Run& last = runs.back();
    const uint64_t endVcn = (end + volume.clusterBytes - 1) / volume.clusterBytes;
    ASSERT_GT(endVcn, last.vcn) << "the cut falls before the last run";
    AddToLastRun(allocation.bytes, allocation.at, -static_cast<int64_t>(last.vcn + last.count - endVcn));
    volume.PutRecord(damaged.image, allocation.record, allocation.bytes);
}

// An $I30 allocation extent at VCN 0 followed by another runs one cluster
// past its highest VCN, over the first of the next extent's.
void RunsPastIntoTheNextExtent(const Volume& volume, const Manifest&, Damaged& damaged)
{
    for (uint64_t number = 0; number < volume.mftBytes / kRecordBytes; ++number) {
        Bytes record = volume.Record(number);
        if (LoadU32(Span(record), FileRecordHeader::Signature) != FILE_RECORD_SIGNATURE) continue;
        for (ByteSpan attribute : Attributes(Span(record))) {
            if (LoadU32(attribute, AttributeHeader::Type) != INDEX_ALLOCATION || !NamedI30(attribute) ||
                LoadU64(attribute, AttributeHeader::LowestVcn) != 0)
                continue;
            const uint64_t clusters = LoadU64(attribute, kAllocatedSize) / volume.clusterBytes;
            if (LoadU64(attribute, kHighestVcn) + 1 >= clusters) continue;
            AddToLastRun(record, OffsetIn(record, attribute), 1);
            volume.PutRecord(damaged.image, number, record);
            return;
        }
    }
    FAIL() << "no index allocation in two extents";
}

enum class Expect {
    IntactListing,  // byte for byte
    IntactNames,    // every name as often, some under Recovered Entries
};

struct DamageCase {
    const char* name;
    const char* profile;  // of the volume builder
    unsigned clusterBytes;
    void (*damage)(const Volume&, const Manifest&, Damaged&);
    Expect expect;
    const char* note;  // standard error
    // fls finds the same names on the damaged copy; where the runs end early
    // it reads none of the directory's index, and finds its names only by
    // its own search of the $MFT.
    bool flsAgrees;
};

void PrintTo(const DamageCase& damage, std::ostream* out) { *out << damage.name; }

class IndexDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(IndexDamage, ListsEveryNameTheIndexesHold)
{
    const DamageCase& damage = GetParam();
    TempDir dir;
    const std::string image = dir.path + "/volume.img", manifestPath = dir.path + "/manifest";
    const CommandResult made = BuildVolume(image, {256, damage.clusterBytes, 512, damage.profile, true}, manifestPath);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Volume volume = LoadVolume(image);
    const Manifest manifest(manifestPath);
    Damaged damaged{volume.image, volume.clusterBytes};
    ASSERT_NO_FATAL_FAILURE(damage.damage(volume, manifest, damaged));
    ASSERT_TRUE(damaged.image != volume.image) << "nothing was damaged";
    const std::string damagedImage = dir.path + "/damaged.img";
    WriteFile(damagedImage, damaged.image);

    const Listing intact = ListWithErrors(image);
    ASSERT_EQ(intact.exitCode, 0);
    const Listing listed = ListWithErrors(damagedImage);
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.err, damage.note);
    const std::vector<std::string> lines = Lines(listed.out);
    if (damage.expect == Expect::IntactListing) {
        EXPECT_TRUE(listed.out == intact.out) << FirstDifference(listed.out, intact.out);
    } else {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Recovered Entries"), lines.end());
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "Analyse Run Error!"), lines.end());
    }
    const NameCounts printed = PrintedNames(lines), intactNames = PrintedNames(Lines(intact.out));
    EXPECT_EQ(printed, intactNames) << "listed on the damaged copy only:\n"
                                    << Difference(printed, intactNames) << "listed on the intact volume only:\n"
                                    << Difference(intactNames, printed);
    if (!damage.flsAgrees) return;
    const CommandResult fls = RunCommand(FLS " -r -u -p " + Quote(damagedImage));
    ASSERT_EQ(fls.exitCode, 0);
    int repairs = 0;
    const NameCounts flsNames = ExpectedNames(FlsPaths(fls.output), manifest.PathsOfRecords(), repairs);
    EXPECT_EQ(printed, flsNames) << "listed by rawtree, not by fls:\n"
                                 << Difference(printed, flsNames) << "listed by fls, not by rawtree:\n"
                                 << Difference(flsNames, printed);
}

constexpr Expect kIntact = Expect::IntactListing, kNames = Expect::IntactNames;

// What standard error says of the records listed under their entries' names.
const char* const kThreeNamed =
    "rawtree: 3 index entries name records that hold no $FILE_NAME; each is listed under its entry's name\n";
const char* const kSevenNamed =
    "rawtree: 7 index entries name records that hold no $FILE_NAME; each is listed under its entry's name\n";

const DamageCase kCases[] = {
    {"BlockVcnsShuffled", "mixed", 4096, ShuffleBlockVcns, kIntact, "", true},
    {"BlockVcnsShuffledSmallClusters", "mixed", 512, ShuffleBlockVcns, kIntact, "", true},
    {"FileNamesOfFilesRemoved", "demo", 4096, RemoveFileNamesOfFiles, kIntact, kThreeNamed, true},
    {"FileNamesRemoved", "mixed", 4096, RemoveFileNamesOfFilesAndDirectories, kIntact, kSevenNamed, true},
    {"FileNamesRemovedFromAPlannedTree", "demo", 4096, RemoveFileNamesOfFilesAndDirectories, kIntact, kSevenNamed,
     true},
    {"FileNamesRetyped", "mixed", 4096, RetypeFileNames, kIntact, kSevenNamed, true},
    {"HighestVcnBelowTheRuns", "mixed", 4096, HighestVcnBelowTheRuns, kIntact, "", true},
    {"HighestVcnPastTheRuns", "mixed", 4096, HighestVcnPastTheRuns, kIntact, "", true},
    {"RunsEndEarly", "mixed", 4096, RunsEndEarly, kNames, "", false},
    {"RunsEndInsideABlock", "mixed", 512, RunsEndEarly, kNames, "", false},
    {"RunsPastIntoTheNextExtent", "mixed", 4096, RunsPastIntoTheNextExtent, kIntact, "", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, IndexDamage, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
