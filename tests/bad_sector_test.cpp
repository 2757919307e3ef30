// Bad sectors on a real volume. bad_sectors_fs serves the image through FUSE
// and fails every read that touches a chosen byte range with EIO, as a failing
// disk does. A bad sector must cost the walk only the file record or index
// block it lies in, which reads as zeros: the listing through FUSE equals,
// byte for byte, the listing of a copy in which exactly those records and
// blocks are zeroed. The ranges fall in a file's record, a directory's record,
// across the 1 MiB and 4 MiB points of the $MFT's stream (where a reader of
// large pieces has a piece boundary) and in an index block in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "real_volume.h"

namespace {

// The records that the entries of an index block name, DOS names left out
// (they are not walked).
std::set<uint64_t> RecordsNamedIn(Bytes block)
{
    FixUp(block);
    std::set<uint64_t> records;
    for (const NodeEntry& entry : NodeEntries(Span(block), IndexBlockHeader::IndexHeader))
        if (entry.nameSpace() != NAMESPACE_DOS) records.insert(entry.record);
    return records;
}

// What the bad ranges take from the walk: the records they touch, and the
// paths no walk reaches any more (their entry is in the damaged index block,
// or an ancestor's entry is, or an ancestor's record is damaged).
struct Damage {
    const Manifest* manifest;
    std::set<uint64_t> records;
    std::string indexDirectory;
    std::set<uint64_t> recordsNamedInBlock;

    bool EntryLost(const Name& name) const
    {
        return !indexDirectory.empty() && recordsNamedInBlock.count(name.record) != 0 &&
               Parent(name.path) == indexDirectory;
    }
    bool Lost(const Name& name) const { return LostThrough(name, true); }
    // Entries the index block lost come back from their records' parent
    // references; names under a damaged directory record do not.
    bool LostForGood(const Name& name) const { return LostThrough(name, false); }

    bool LostThrough(const Name& name, bool indexBlockToo) const
    {
        if (indexBlockToo && EntryLost(name)) return true;
        for (std::string ancestor = Parent(name.path); !ancestor.empty(); ancestor = Parent(ancestor)) {
            const Name& above = *manifest->byPath.at(ancestor);
            if ((indexBlockToo && EntryLost(above)) || records.count(above.record) != 0) return true;
        }
        return false;
    }
};

// The first name the test can use: of the kind asked, with a base name no
// other name has, and still reached by the walk. A directory holds files and
// no directories, so that its loss leaves most of the volume to check.
const Name* Choose(const Damage& damage, bool directory)
{
    const Manifest& manifest = *damage.manifest;
    for (const Name& name : manifest.names) {
        if (name.directory != directory || manifest.baseNames.at(BaseName(name.path)) != 1 ||
            damage.records.count(name.record) != 0 || damage.Lost(name))
            continue;
        if (!directory || (manifest.withFiles.count(name.path) != 0 && manifest.withDirectories.count(name.path) == 0))
            return &name;
    }
    return nullptr;
}

// A bad range in the $MFT's stream, and the records it touches.
void AddMftRange(Damage& damage, std::vector<ByteRange>& inStream, ByteRange range)
{
    inStream.push_back(range);
    for (uint64_t record = range.offset / kRecordBytes; record * kRecordBytes < range.end(); ++record)
        damage.records.insert(record);
}

// The copy's damage: every whole record of the $MFT, and every whole 4 KiB
// index block elsewhere, that a bad range touches reads as zeros.
void ZeroWhatBadRangesTouch(const Volume& volume, Bytes& image, const std::vector<ByteRange>& badRanges)
{
    auto zero = [&](ByteRange range) {
        std::fill_n(image.begin() + static_cast<ptrdiff_t>(range.offset), range.length, uint8_t{0});
    };
    for (const ByteRange& bad : badRanges) {
        bool inMft = false;
        for (const Run& run : volume.mftRuns) {
            if (run.lcn == kHole) continue;
            const uint64_t start = run.lcn * volume.clusterBytes, end = start + run.count * volume.clusterBytes;
            if (bad.end() <= start || end <= bad.offset) continue;
            inMft = true;
            ASSERT_TRUE(bad.offset >= start && bad.end() <= end) << "a bad range half in the $MFT";
            const uint64_t streamStart = run.vcn * volume.clusterBytes + (bad.offset - start);
            for (uint64_t record = streamStart / kRecordBytes; record * kRecordBytes < streamStart + bad.length; ++record)
                for (const ByteRange& piece : volume.OnVolume(volume.mftRuns, {record * kRecordBytes, kRecordBytes})) zero(piece);
        }
        if (inMft) continue;
        const uint64_t first = bad.offset / INDEX_BLOCK_SIZE * INDEX_BLOCK_SIZE;
        for (uint64_t block = first; block < bad.end(); block += INDEX_BLOCK_SIZE) zero({block, INDEX_BLOCK_SIZE});
    }
}

// Unmounts at scope end, whatever the test's outcome.
struct FuseMount {
    std::string point;
    bool mounted = false;
    ~FuseMount()
    {
        if (mounted) RunCommand("fusermount3 -u " + Quote(point) + " 2>&1 || umount " + Quote(point) + " 2>&1");
    }
};

// The bad ranges on the volume, and what they take from the walk.
struct Plan {
    Damage damage;
    const Name* directory = nullptr;  // one sector of its record is bad
    const Name* file = nullptr;       // likewise
    std::vector<ByteRange> badRanges;
};

// Takes one sector of the last index block in use of a directory whose
// entries there name neither chosen record nor their ancestors.
std::optional<ByteRange> ChooseIndexBlock(const Volume& volume, Plan& plan)
{
    for (const Name& candidate : plan.damage.manifest->names) {
        if (!candidate.directory || plan.damage.records.count(candidate.record) != 0 || plan.damage.Lost(candidate))
            continue;
        const std::optional<IndexAllocation> index = IndexAllocationOf(volume, candidate.record);
        if (!index || index->blocksInUse.size() < 2) continue;
        const ByteRange inStream{index->blocksInUse.back() * INDEX_BLOCK_SIZE, INDEX_BLOCK_SIZE};
        const std::vector<ByteRange> pieces = volume.OnVolume(index->runs, inStream);
        if (pieces.size() != 1 || pieces[0].length != INDEX_BLOCK_SIZE) continue;
        Damage tried = plan.damage;
        tried.indexDirectory = candidate.path;
        tried.recordsNamedInBlock = RecordsNamedIn(volume.StreamBytes(index->runs, inStream));
        if (tried.recordsNamedInBlock.empty() || tried.Lost(*plan.file) || tried.Lost(*plan.directory)) continue;
        plan.damage = tried;
        return ByteRange{pieces[0].offset + 3 * kSectorBytes, kSectorBytes};
    }
    return std::nullopt;
}

void PlanBadRanges(const Volume& volume, Plan& plan)
{
    // 4 KiB across the 1 MiB and 4 MiB points of the $MFT's stream.
    std::vector<ByteRange> mftRanges;
    for (uint64_t point : {uint64_t{1} << 20, uint64_t{4} << 20}) AddMftRange(plan.damage, mftRanges, {point - 2048, 4096});
    // One sector of a directory's record, one of a file's outside it.
    plan.directory = Choose(plan.damage, true);
    ASSERT_NE(plan.directory, nullptr);
    AddMftRange(plan.damage, mftRanges, {plan.directory->record * kRecordBytes, kSectorBytes});
    plan.file = Choose(plan.damage, false);
    ASSERT_NE(plan.file, nullptr);
    AddMftRange(plan.damage, mftRanges, {plan.file->record * kRecordBytes + kSectorBytes, kSectorBytes});
    // Base records only: a damaged extension record would change what its
    // base record shows, which the checks below do not follow.
    constexpr size_t kBaseReference = 0x20;
    for (uint64_t record : plan.damage.records)
        ASSERT_EQ(LoadU64(Span(volume.Record(record)), kBaseReference), 0u) << "record " << record << " is an extension record";
    for (const ByteRange& range : mftRanges) {
        const std::vector<ByteRange> pieces = volume.OnVolume(volume.mftRuns, range);
        plan.badRanges.insert(plan.badRanges.end(), pieces.begin(), pieces.end());
    }

    const std::optional<ByteRange> inIndexBlock = ChooseIndexBlock(volume, plan);
    ASSERT_TRUE(inIndexBlock.has_value()) << "no directory with two index blocks in use";
    plan.badRanges.push_back(*inIndexBlock);

    std::string records;
    for (uint64_t record : plan.damage.records) records.append(" ").append(std::to_string(record));
    std::printf("bad sectors in records%s (%s, %s) and in the last index block of %s\n", records.c_str(),
                plan.directory->path.c_str(), plan.file->path.c_str(), plan.damage.indexDirectory.c_str());
}

// What the zeroed records and index block mean in a listing: "invalid file
// record!" after each damaged record's entry, one "Analyse Run Error!", the
// index block's entries under "Recovered Entries", the damaged directory's
// files under "Orphan Entries", and every name the walk still reaches listed.
void ExpectListingShowsDamage(const std::string& listing, const Plan& plan)
{
    const std::vector<std::string> lines = Lines(listing);
    const std::string namePrefix = "\tFile Name: ";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Analyse Run Error!"), 1);
    for (const Name* damaged : {plan.file, plan.directory}) {
        const std::string entry = namePrefix + BaseName(damaged->path);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), entry), 1) << damaged->path;
        auto at = std::find(lines.begin(), lines.end(), entry);
        ASSERT_TRUE(at != lines.end() && at + 1 != lines.end()) << damaged->path;
        EXPECT_EQ(*(at + 1), "invalid file record!") << damaged->path;
    }

    const Manifest& manifest = *plan.damage.manifest;
    std::map<std::string, int> listedNames, reachedNames;
    for (const std::string& line : lines)
        if (line.rfind(namePrefix, 0) == 0) ++listedNames[line.substr(namePrefix.size())];
    long invalidRecords = 0;
    std::set<uint64_t> reachedRecords;
    for (const Name& name : manifest.names) {
        if (plan.damage.LostForGood(name)) continue;
        ++reachedNames[BaseName(name.path)];
        reachedRecords.insert(name.record);
        invalidRecords += plan.damage.records.count(name.record) != 0;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "invalid file record!"), invalidRecords);
    for (const auto& [name, count] : reachedNames) EXPECT_GE(listedNames[name], count) << name;
    // A name that only lost paths had is gone when its own record is damaged,
    // and otherwise comes back under "Orphan Entries", with its subtree.
    auto orphans = std::find(lines.begin(), lines.end(), "Orphan Entries");
    long gone = 0, orphaned = 0;
    for (const Name& name : manifest.names) {
        const std::string base = BaseName(name.path);
        if (!plan.damage.LostForGood(name) || reachedRecords.count(name.record) != 0 || manifest.baseNames.at(base) != 1)
            continue;
        if (plan.damage.records.count(name.record) != 0) {
            ++gone;
            EXPECT_EQ(listedNames.count(base), 0u) << name.path;
        } else {
            ++orphaned;
            EXPECT_TRUE(std::find(orphans, lines.end(), namePrefix + base) != lines.end()) << name.path;
        }
    }
    EXPECT_GT(gone, 0);
    EXPECT_GT(orphaned, 0) << "the damaged directory's files";
    // The index block's own entries follow the heading, after the directory's index.
    auto heading = std::find(lines.begin(), lines.end(), "Recovered Entries");
    ASSERT_TRUE(heading != lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Recovered Entries"), 1);
    long recovered = 0;
    for (const Name& name : manifest.names) {
        if (!plan.damage.EntryLost(name) || manifest.baseNames.at(BaseName(name.path)) != 1) continue;
        ++recovered;
        EXPECT_TRUE(std::find(heading, lines.end(), namePrefix + BaseName(name.path)) != lines.end()) << name.path;
    }
    EXPECT_GT(recovered, 0);
}

TEST(BadSectors, CostOnlyTheRecordsAndIndexBlocksTheyLieIn)
{
    if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here: FUSE cannot serve the image";

    // 10,000 names: the $MFT runs to about 10 MiB.
    TempDir dir;
    const std::string image = dir.path + "/volume.img", manifestPath = dir.path + "/manifest";
    CommandResult made = BuildVolume(image, {128, 4096, 512, "bench-10k", true}, manifestPath);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Volume volume = LoadVolume(image);
    const Manifest manifest(manifestPath);
    ASSERT_EQ(volume.clusterBytes, 4096u);
    ASSERT_GT(volume.mftBytes, 8u << 20) << "the $MFT must reach far past its 4 MiB point";

    Plan plan{Damage{&manifest, {}, {}, {}}, nullptr, nullptr, {}};
    ASSERT_NO_FATAL_FAILURE(PlanBadRanges(volume, plan));
    const std::string ranges = dir.path + "/ranges";
    {
        std::ofstream out(ranges);
        for (const ByteRange& range : plan.badRanges) out << range.offset << ' ' << range.length << '\n';
    }

    Bytes zeroed = volume.image;
    ASSERT_NO_FATAL_FAILURE(ZeroWhatBadRangesTouch(volume, zeroed, plan.badRanges));
    WriteFile(dir.path + "/zeroed.img", zeroed);
    const CommandResult expected = ListThrough(dir.path + "/zeroed.img");
    ASSERT_EQ(expected.exitCode, 0) << expected.output.substr(0, 2000);

    FuseMount mount{dir.path + "/mnt"};
    std::filesystem::create_directory(mount.point);
    const CommandResult mounted = RunCommand(Quote(BAD_SECTORS_FS) + " " + Quote(image) + " " + Quote(ranges) + " " +
                                             Quote(mount.point) + " -o ro 2>&1");
    if (mounted.exitCode != 0) {
        if (mounted.output.find("ermission denied") != std::string::npos ||
            mounted.output.find("not permitted") != std::string::npos)
            GTEST_SKIP() << "FUSE may not mount here: " << mounted.output;
        FAIL() << "bad_sectors_fs: " << mounted.output;
    }
    mount.mounted = true;
    const CommandResult listed = ListThrough(mount.point + "/image");
    EXPECT_EQ(listed.exitCode, 0);
    ASSERT_TRUE(listed.output == expected.output) << "the listing through bad sectors differs from the zeroed copy's at "
                                                  << FirstDifference(listed.output, expected.output);
    ExpectListingShowsDamage(listed.output, plan);
}

}  // namespace
