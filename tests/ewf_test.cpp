// EnCase images (E01) read through libewf. ewfacquire makes them of real
// volumes, in one segment or many, with and without compression; rawtree's
// listing of the image must equal its listing of the raw volume byte for
// byte. A damaged chunk must cost exactly its own bytes, as a bad sector
// does, and so must the chunks of an image whose last segments are missing or
// cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

#include "media/form_media.h"
#include "real_volume.h"

#ifdef BAD_SECTORS_FS
#include "bad_sectors_mount.h"
#endif

#ifdef RAWTREE_EWF
#include "media/forms/ewf_media.h"
#include "media/zlib_streams.h"
#endif

namespace {

#ifdef RAWTREE_EWF
#define SKIP_WITHOUT_EWF()
#else
#define SKIP_WITHOUT_EWF() GTEST_SKIP() << "this build reads no EWF images (RAWTREE_EWF is off)"
#endif

constexpr const char* kSampleDisk = "/usr/share/forensics-samples/fs.ntfs.xz";
constexpr uint64_t kMiB = 1 << 20;

struct Acquisition {
    const char* compression;  // ewfacquire -c
    uint64_t segmentBytes;    // -S; 1 MiB is the least it takes
    unsigned sectorsPerChunk; // -b
};

// The segment files ewfacquire made of raw, in order.
std::vector<std::string> Acquire(const std::string& raw, const std::string& target, const Acquisition& how)
{
    const CommandResult made = RunCommand(std::string(EWFACQUIRE) + " -u -q -f encase6 -c " + how.compression +
                                          " -S " + std::to_string(how.segmentBytes) + " -b " +
                                          std::to_string(how.sectorsPerChunk) + " -t " + Quote(target) + " " +
                                          Quote(raw) + " 2>&1");
    EXPECT_EQ(made.exitCode, 0) << made.output;
    std::vector<std::string> segments;
    const std::filesystem::path base(target);
    for (const auto& entry : std::filesystem::directory_iterator(base.parent_path())) {
        const std::string name = entry.path().filename().string();
        const std::string stem = base.filename().string() + ".E";
        if (name.rfind(stem, 0) == 0 && name.size() == stem.size() + 2) segments.push_back(entry.path().string());
    }
    // .E01 to .E99 sort as text; these tests make fewer.
    std::sort(segments.begin(), segments.end());
    EXPECT_FALSE(segments.empty()) << made.output;
    EXPECT_LT(segments.size(), 100u);
    return segments;
}

std::string AnnouncedLine(const std::vector<std::string>& segments, uint64_t mediaBytes)
{
    // Named as the files the link leads to are.
    const auto name = [](const std::string& segment) {
        return std::filesystem::weakly_canonical(segment).filename().string();
    };
    const size_t count = segments.size();
    const std::string names = count == 1 ? "1 segment, " + name(segments[0])
                                         : std::to_string(count) + " segments, " + name(segments[0]) + " to " +
                                               name(segments.back());
    return "rawtree: \\\\.\\H: is an EWF image (" + names + ") of " + GroupedNumber(mediaBytes) + " bytes\n";
}

// The image's listing must be the raw volume's, and standard error must say
// only what the image is.
void ExpectListsAsRaw(const std::string& raw, const std::vector<std::string>& segments)
{
    const Listing expected = ListWithErrors(raw);
    const uint64_t mediaBytes = std::filesystem::file_size(raw);
    // From the first segment, and from a later one: the others are found next to it.
    for (const std::string& segment : {segments.front(), segments.back()}) {
        SCOPED_TRACE(segment);
        const Listing listed = ListWithErrors(segment);
        EXPECT_EQ(listed.exitCode, expected.exitCode);
        EXPECT_EQ(listed.err, AnnouncedLine(segments, mediaBytes) + expected.err);
        EXPECT_TRUE(listed.out == expected.out) << FirstDifference(listed.out, expected.out);
    }
}

struct ImageCase {
    const char* name;
    VolumeRecipe volume;
    Acquisition acquisition;
    size_t leastSegments;
};

void PrintTo(const ImageCase& image, std::ostream* out) { *out << image.name; }

class EwfImage : public testing::TestWithParam<ImageCase> {};

TEST_P(EwfImage, ListsAsTheRawVolume)
{
    SKIP_WITHOUT_EWF();
    const ImageCase& image = GetParam();
    TempDir dir;
    const std::string raw = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(raw, image.volume);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::filesystem::create_directory(dir.path + "/ewf");
    const std::vector<std::string> segments = Acquire(raw, dir.path + "/ewf/case", image.acquisition);
    ASSERT_GE(segments.size(), image.leastSegments);
    ExpectListsAsRaw(raw, segments);
}

INSTANTIATE_TEST_SUITE_P(
    Images, EwfImage,
    testing::Values(
        // 48 segments of 32 KiB chunks, stored as they are.
        ImageCase{"uncompressedSegments", {48, 4096, 512, "mixed"}, {"none", kMiB, 64}, 40},
        ImageCase{"compressedOneSegment", {48, 4096, 512, "mixed"}, {"best", 1536 * kMiB, 64}, 1},
        // 8 KiB chunks: every 64 KiB read of the $MFT spans eight.
        ImageCase{"compressedSegmentsSmallChunks", {48, 1024, 512, "mixed"}, {"fast", kMiB, 16}, 2},
        // Only chunks of one repeated byte compressed; 512 KiB chunks.
        ImageCase{"emptyBlocksLargeChunks", {64, 4096, 4096, "mixed"}, {"empty-block", 4 * kMiB, 1024}, 4},
        ImageCase{"fragmentedMft", {96, 4096, 512, "fragmented-mft"}, {"none", 4 * kMiB, 64}, 20}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

// A volume whose size is no whole number of chunks, its first sector zeroed:
// the backup boot sector comes from the image's last chunk, which is short.
TEST(EwfShortLastChunk, ServesTheBackupBootSector)
{
    SKIP_WITHOUT_EWF();
    TempDir dir;
    const std::string raw = dir.path + "/volume.img";
    const CommandResult made =
        RunCommand("truncate -s " + std::to_string(16 * kMiB + 3 * kSectorBytes) + " " + Quote(raw) + " && " MKNTFS
                   " -F -q -Q -T " + Quote(raw) + " 2>&1 && dd if=/dev/zero of=" + Quote(raw) +
                   " bs=512 count=1 conv=notrunc status=none");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::filesystem::create_directory(dir.path + "/ewf");
    const std::vector<std::string> segments = Acquire(raw, dir.path + "/ewf/case", {"fast", kMiB, 64});
    ASSERT_NE(ListWithErrors(raw).err.find("using its backup"), std::string::npos);
    ExpectListsAsRaw(raw, segments);
}

// Segment names are outside text: standard error quotes them on one line, in
// the notation names print in.
TEST(EwfCraftedPath, SegmentNamesAreQuotedInTheNotation)
{
    SKIP_WITHOUT_EWF();
    TempDir dir;
    const std::string raw = dir.path + "/volume.img";
    const CommandResult made = RunCommand("truncate -s 16M " + Quote(raw) + " && " MKNTFS " -F -q -Q -T " + Quote(raw) +
                                          " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::vector<std::string> segments =
        Acquire(raw, dir.path + "/case\n\x1b[2J\xC2\x9B", {"fast", 16 * kMiB, 64});
    ASSERT_EQ(segments.size(), 1u);
    const Listing listed = ListWithErrors(segments[0]);
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.err, "rawtree: \\\\.\\H: is an EWF image (1 segment, case\\x0a\\x1b[2J\\x9b.E01) of 16,777,216 bytes\n");
    EXPECT_TRUE(listed.out == ListWithErrors(raw).out);
}

// Debian's forensics sample: a disk with an MBR and an NTFS partition at
// sector 2048. The disk lists as its raw image does, whatever that is until
// rawtree reads partition tables (a whole-disk check follows with that), and
// the partition, cut out, lists as its raw copy.
TEST(EwfSampleDisk, ListsAsTheRawDisk)
{
    SKIP_WITHOUT_EWF();
    if (!std::filesystem::exists(kSampleDisk)) GTEST_SKIP() << kSampleDisk << " is missing (forensics-samples-ntfs)";
    TempDir dir;
    const std::string disk = dir.path + "/disk.img", partition = dir.path + "/partition.img";
    ASSERT_EQ(RunCommand("xz -dc " + Quote(kSampleDisk) + " > " + Quote(disk)).exitCode, 0);
    ASSERT_EQ(RunCommand("dd if=" + Quote(disk) + " of=" + Quote(partition) + " bs=512 skip=2048 status=none").exitCode,
              0);
    ASSERT_EQ(ListWithErrors(partition).exitCode, 0) << "the sample's partition does not list raw";
    for (const std::string& raw : {disk, partition}) {
        SCOPED_TRACE(raw);
        const std::string folder = raw + ".ewf";
        std::filesystem::create_directory(folder);
        const std::vector<std::string> segments = Acquire(raw, folder + "/sample", {"fast", 8 * kMiB, 64});
        ASSERT_GE(segments.size(), 2u);
        ExpectListsAsRaw(raw, segments);
    }
}

// A disk with an MBR and two NTFS partitions, each filled by the builder,
// lists through its E01 as its raw image does, whatever that is until rawtree
// reads partition tables; then this is the whole-disk check.
TEST(EwfWholeDisk, ListsAsTheRawDisk)
{
    SKIP_WITHOUT_EWF();
    TempDir dir;
    const std::string disk = dir.path + "/disk.img", first = dir.path + "/p1.img", second = dir.path + "/p2.img";
    for (const auto& [image, recipe] : {std::pair{first, VolumeRecipe{16, 4096, 512, "demo"}},
                                        std::pair{second, VolumeRecipe{48, 4096, 512, "mixed"}}}) {
        const CommandResult made = BuildVolume(image, recipe);
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    // Sectors 2048 and 34816, 16 MiB and 48 MiB, and 1 MiB free at the end.
    const CommandResult partitioned = RunCommand(
        "truncate -s 66M " + Quote(disk) + " && printf 'label: dos\nstart=2048, size=32768, type=7\n" +
        "start=34816, size=98304, type=7\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + Quote(disk) + " 2>&1 && dd if=" +
        Quote(first) + " of=" + Quote(disk) + " bs=512 seek=2048 conv=notrunc status=none && dd if=" + Quote(second) +
        " of=" + Quote(disk) + " bs=512 seek=34816 conv=notrunc status=none");
    ASSERT_EQ(partitioned.exitCode, 0) << partitioned.output;
    std::filesystem::create_directory(dir.path + "/ewf");
    const std::vector<std::string> segments = Acquire(disk, dir.path + "/ewf/disk", {"fast", kMiB, 64});
    ExpectListsAsRaw(disk, segments);
}

// Where each chunk lies in its segment file: the entries of the "table"
// sections (an offset from the section's base; the top bit marks a
// compressed chunk). A segment's last chunk ends where its table begins.
struct StoredChunk {
    size_t segment;
    uint64_t offset;
    uint64_t size;
};

std::vector<StoredChunk> StoredChunks(const std::vector<std::string>& segments)
{
    constexpr uint64_t kFileHeader = 13, kDescriptor = 76, kEntries = 24, kOffsetMask = 0x7FFFFFFF;
    std::vector<StoredChunk> chunks;
    for (size_t segment = 0; segment < segments.size(); ++segment) {
        const Bytes file = ReadWholeFile(segments[segment]);
        const ByteSpan bytes = Span(file);
        for (uint64_t offset = kFileHeader; Fits(bytes, offset, kDescriptor);) {
            const std::string type(reinterpret_cast<const char*>(file.data() + offset), 16);
            const uint64_t next = LoadU64(bytes, offset + 16);
            if (type.compare(0, 6, std::string("table\0", 6)) == 0) {
                const uint32_t count = LoadU32(bytes, offset + kDescriptor);
                const uint64_t base = LoadU64(bytes, offset + kDescriptor + 8);
                const uint64_t entries = offset + kDescriptor + kEntries;
                for (uint32_t i = 0; i < count; ++i) {
                    const uint64_t start = base + (LoadU32(bytes, entries + 4 * i) & kOffsetMask);
                    const uint64_t end =
                        i + 1 < count ? base + (LoadU32(bytes, entries + 4 * (i + 1)) & kOffsetMask) : offset;
                    chunks.push_back({segment, start, end - start});
                }
            }
            if (next <= offset) break;  // "next" and "done" point at themselves
            offset = next;
        }
    }
    return chunks;
}

// Where on the volume to damage a chunk: in the $MFT's records of the
// builder's files, or in the root directory's first index block in use.
enum class Target { MftRecords, IndexBlock };

uint64_t TargetOffset(const Volume& volume, Target target)
{
    if (target == Target::MftRecords) return volume.OnVolume(volume.mftRuns, {100 * kRecordBytes, 1}).at(0).offset;
    const std::optional<IndexAllocation> root = IndexAllocationOf(volume, 5);
    EXPECT_TRUE(root && !root->blocksInUse.empty());
    if (!root || root->blocksInUse.empty()) return 0;
    return volume.OnVolume(root->runs, {root->blocksInUse[0] * INDEX_BLOCK_SIZE, 1}).at(0).offset;
}

struct DamageCase {
    const char* name;
    const char* compression;
    Target target;
};

void PrintTo(const DamageCase& damage, std::ostream* out) { *out << damage.name; }

class EwfDamagedChunk : public testing::TestWithParam<DamageCase> {};

// One changed byte in a chunk's stored data: its checksum fails (or, for a
// compressed chunk, it no longer decompresses). The listing must be the raw
// volume's with that chunk's bytes zeroed: the records and index blocks on it
// are lost, and nothing else.
TEST_P(EwfDamagedChunk, CostsOnlyItsOwnBytes)
{
    SKIP_WITHOUT_EWF();
    const DamageCase& damage = GetParam();
    TempDir dir;
    const std::string raw = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(raw, {48, 4096, 512, "mixed"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::filesystem::create_directory(dir.path + "/ewf");
    const std::vector<std::string> segments = Acquire(raw, dir.path + "/ewf/case", {damage.compression, 4 * kMiB, 64});
    ASSERT_FALSE(segments.empty());

    constexpr uint64_t kChunkBytes = 64 * kSectorBytes;
    const Volume volume = LoadVolume(raw);
    const uint64_t chunk = TargetOffset(volume, damage.target) / kChunkBytes;
    const std::vector<StoredChunk> chunks = StoredChunks(segments);
    ASSERT_EQ(chunks.size(), (volume.image.size() + kChunkBytes - 1) / kChunkBytes);
    const StoredChunk& stored = chunks.at(chunk);
    {
        std::fstream file(segments[stored.segment], std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(stored.offset + stored.size / 2);
        char byte = 0;
        file.seekg(at).read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x5A);
        file.seekp(at).write(&byte, 1);
        ASSERT_TRUE(file.good());
    }

    Bytes zeroed = volume.image;
    std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(chunk * kChunkBytes), kChunkBytes, uint8_t{0});
    WriteFile(dir.path + "/zeroed.img", zeroed);
    const Listing expected = ListWithErrors(dir.path + "/zeroed.img");
    ASSERT_NE(expected.out, ListWithErrors(raw).out) << "zeroing the chunk changes nothing in the listing";

    const Listing listed = ListWithErrors(segments[0]);
    EXPECT_EQ(listed.exitCode, expected.exitCode);
    EXPECT_TRUE(listed.out == expected.out) << FirstDifference(listed.out, expected.out);
    EXPECT_EQ(listed.err, AnnouncedLine(segments, volume.image.size()) +
                              "rawtree: 1 chunk of the EWF image failed its checksum or did not decompress, "
                              "and read as bad sectors\n");
}

INSTANTIATE_TEST_SUITE_P(Damage, EwfDamagedChunk,
                         testing::Values(DamageCase{"uncompressedMftRecords", "none", Target::MftRecords},
                                         DamageCase{"compressedMftRecords", "best", Target::MftRecords},
                                         DamageCase{"uncompressedIndexBlock", "none", Target::IndexBlock},
                                         DamageCase{"compressedIndexBlock", "fast", Target::IndexBlock}),
                         [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// An image whose last segments are missing, or whose segments end in one cut
// short, is listed for the chunks it holds: the listing must be the raw
// volume's read through bad_sectors_fs with the lost chunks' bytes failing,
// exit status 0, and standard error must name the segment and the bytes lost.
TEST(EwfIncompleteImage, ListsWhatItsSegmentsHoldAsOverBadSectors)
{
    SKIP_WITHOUT_EWF();
#ifndef BAD_SECTORS_FS
    GTEST_SKIP() << "no bad_sectors_fs in this build (fuse3)";
#else
    TempDir dir;
    const std::string raw = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(raw, {16, 4096, 512, "demo"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const uint64_t mediaBytes = std::filesystem::file_size(raw);
    const Listing whole = ListWithErrors(raw);
    struct Case {
        const char* name;
        const char* compression;
        size_t lastKept;  // from the end: 1 keeps all but the last
        bool cutInHalf;   // the last kept is cut in half, else it is whole
        const char* says;
    };
    const Case cases[] = {
        {"last segment missing", "none", 1, false, " is missing"},
        {"last ten segments missing", "none", 10, false, " is missing"},
        {"last segment cut in half", "none", 0, true, " is truncated"},
        // The builder's volumes compress to one segment; compressed chunks
        // are listed in the same tables.
        {"second segment cut in half", "none", 0, true, " is truncated"},
    };
    std::map<std::string, std::vector<std::string>> acquired;
    for (const Case& broken : cases) {
        SCOPED_TRACE(broken.name);
        const std::string folder = dir.path + "/" + std::to_string(&broken - cases);
        std::filesystem::create_directories(folder + "/ewf");
        std::vector<std::string>& full = acquired[broken.compression];
        if (full.empty()) {
            std::filesystem::create_directory(dir.path + "/" + broken.compression);
            full = Acquire(raw, dir.path + "/" + broken.compression + "/case", {broken.compression, kMiB, 64});
        }
        ASSERT_GE(full.size(), 12u);
        // The segments rawtree reads: up to the first cut short, or those left.
        size_t kept = full.size() - broken.lastKept;
        if (std::string(broken.name).rfind("second", 0) == 0) kept = 2;
        std::vector<std::string> segments;
        for (const std::string& segment : full) {
            segments.push_back(folder + "/ewf/" + std::filesystem::path(segment).filename().string());
            std::filesystem::copy_file(segment, segments.back());
        }
        std::string lacking;
        if (broken.cutInHalf) {
            lacking = segments[kept - 1];
            std::filesystem::resize_file(lacking, std::filesystem::file_size(lacking) / 2);
        } else {
            lacking = segments[kept];
            for (size_t i = kept; i < segments.size(); ++i) std::filesystem::remove(segments[i]);
        }
        const std::vector<std::string> read(segments.begin(), segments.begin() + static_cast<ptrdiff_t>(kept));
        // The chunks the tables left list, from the first on.
        const uint64_t heldBytes = std::min<uint64_t>(mediaBytes, StoredChunks(read).size() * 64 * kSectorBytes);
        ASSERT_LT(heldBytes, mediaBytes);

        BadSectorsMount mount(raw, {{heldBytes, mediaBytes - heldBytes}}, folder);
        if (!mount.mounted) {
            if (mount.Refused()) GTEST_SKIP() << mount.why;
            FAIL() << mount.why;
        }
        const Listing expected = ListWithErrors(mount.Image());
        const Listing listed = ListWithErrors(segments[0]);
        ASSERT_EQ(expected.exitCode, 0) << expected.err;
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_TRUE(listed.out == expected.out) << FirstDifference(listed.out, expected.out);
        EXPECT_NE(listed.out.find("\tFile Name: "), std::string::npos) << listed.out.substr(0, 500);
        if (heldBytes < 8 * kMiB) {
            EXPECT_NE(listed.out, whole.out) << "the lost chunks took nothing from the listing";
        }
        const size_t after = full.size() - kept;
        const std::string afterText = broken.cutInHalf && after > 0
                                          ? ", and libewf reads nothing of the " + std::to_string(after) +
                                                " segments after it"
                                          : "";
        EXPECT_EQ(listed.err, AnnouncedLine(read, mediaBytes) + "rawtree: the EWF segment " +
                                  std::filesystem::weakly_canonical(lacking).string() + broken.says + afterText +
                                  ": the image's last " + GroupedNumber(mediaBytes - heldBytes) +
                                  " bytes cannot be read, and read as bad sectors\n" + expected.err);
    }
#endif
}

// What libewf does not open: a set with a segment missing before others, and
// a first segment cut before its volume section. One line on standard error
// naming the segment, the open failure on standard output and nothing after
// it, exit status 2. A segment cut after its last table loses nothing.
TEST(EwfIncompleteImage, WhatLibewfCannotOpenIsRefusedWithOneLine)
{
    SKIP_WITHOUT_EWF();
    TempDir dir;
    const std::string raw = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(raw, {16, 4096, 512, "demo"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::filesystem::create_directory(dir.path + "/whole");
    const std::vector<std::string> whole = Acquire(raw, dir.path + "/whole/case", {"none", kMiB, 64});
    ASSERT_GE(whole.size(), 4u);
    const size_t last = whole.size() - 1;

    struct Case {
        const char* name;
        size_t segment;
        int64_t keepBytes;  // -1: the segment is removed
        const char* says;
        int errorCode;      // 0: listed
    };
    const Case cases[] = {
        {"second segment missing", 1, -1, " is missing, with segments after it, and libewf cannot open such a set", 2},
        {"next to last segment missing", last - 1, -1,
         " is missing, with segments after it, and libewf cannot open such a set", 2},
        {"first segment cut after its header", 0, 100, " is truncated or damaged: its sections end early", 5},
        {"last segment one byte short", last, static_cast<int64_t>(std::filesystem::file_size(whole[last]) - 1),
         " is truncated after its last chunk table: no chunk is lost", 0},
    };
    const Listing intact = ListWithErrors(raw);
    for (const Case& broken : cases) {
        SCOPED_TRACE(broken.name);
        const std::string folder = dir.path + "/" + std::to_string(&broken - cases);
        std::filesystem::create_directory(folder);
        std::vector<std::string> segments;
        for (const std::string& segment : whole) {
            segments.push_back(folder + "/" + std::filesystem::path(segment).filename().string());
            std::filesystem::copy_file(segment, segments.back());
        }
        const std::string& named = segments[broken.segment];
        if (broken.keepBytes < 0)
            std::filesystem::remove(named);
        else
            std::filesystem::resize_file(named, static_cast<uintmax_t>(broken.keepBytes));
        const Listing listed = ListWithErrors(segments[0]);
        const std::string line =
            "rawtree: the EWF segment " + std::filesystem::weakly_canonical(named).string() + broken.says + "\n";
        if (broken.errorCode == 0) {
            EXPECT_EQ(listed.exitCode, 0);
            EXPECT_EQ(listed.err, AnnouncedLine(segments, std::filesystem::file_size(raw)) + line + intact.err);
            EXPECT_TRUE(listed.out == intact.out) << FirstDifference(listed.out, intact.out);
            continue;
        }
        EXPECT_EQ(listed.exitCode, 2);
        EXPECT_EQ(listed.err, line);
        const std::string refused = "rawtree: NTFS directory tree from raw sectors\nOpen Disk Error!  error code is " +
                                    std::to_string(broken.errorCode) + "\n";
        EXPECT_TRUE(listed.out == refused) << "standard output begins: " << listed.out.substr(0, 300);
    }
}

// Chunk tables (found by the fuzzer) whose entries span far more than a
// chunk: libewf would copy all of it into the room for one stored chunk, or
// allocate gigabytes for it. The segment's sound part ends before such a
// table, so libewf never reads it: here the first table, and nothing of the
// image can be read. No sanitizer may complain.
TEST(EwfHostileImage, AChunkTableClaimingAHugeChunkEndsTheSegmentsSoundPart)
{
    SKIP_WITHOUT_EWF();
    for (const char* name : {"ewf-table-claims-a-huge-chunk.img", "ewf-table-claims-a-chunk-of-gigabytes.img"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string image = dir.path + "/hostile.E01";
        std::filesystem::copy_file(std::string(RAWTREE_SOURCE_DIR) + "/fuzz/regressions/" + name, image);
        const Listing listed = ListWithErrors(image);
        EXPECT_EQ(listed.exitCode, 2) << listed.err;
        EXPECT_EQ(listed.err, "rawtree: the EWF segment " + std::filesystem::weakly_canonical(image).string() +
                                  " is truncated or damaged: its sections end early\n");
    }
}

// A chunk table whose entries were changed, without its checksum: libewf
// then reads the chunks from the backup table (table2), and rawtree must too.
// Each entry of the builder's $MFT records takes the next chunk's place, whose
// data is whole and passes its own Adler-32: read where the damaged table
// places them, those records would hold other bytes than libewf reads. The
// listing must be the raw volume's, for a volume of a few chunks (each one
// compared with libewf at opening) and for one of many (few compared).
TEST(EwfHostileImage, AChunkTableFailingItsChecksumPlacesNoChunk)
{
    SKIP_WITHOUT_EWF();
    constexpr uint64_t kDescriptor = 76, kEntries = 24;
    for (const auto& [volume, sectorsPerChunk] :
         {std::pair{VolumeRecipe{4, 4096, 512, "demo"}, 1024u}, std::pair{VolumeRecipe{48, 4096, 512, "mixed"}, 64u}}) {
        SCOPED_TRACE(std::to_string(sectorsPerChunk) + " sectors a chunk");
        TempDir dir;
        const std::string raw = dir.path + "/volume.img";
        const CommandResult made = BuildVolume(raw, volume);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        std::filesystem::create_directory(dir.path + "/ewf");
        const std::vector<std::string> segments =
            Acquire(raw, dir.path + "/ewf/case", {"none", 1536 * kMiB, sectorsPerChunk});
        ASSERT_EQ(segments.size(), 1u);
        Bytes file = ReadWholeFile(segments[0]);
        const ByteSpan bytes = Span(file);
        uint64_t table = 13;
        while (Fits(bytes, table, kDescriptor) && std::memcmp(file.data() + table, "table\0", 6) != 0) {
            const uint64_t next = LoadU64(bytes, table + 16);
            ASSERT_GT(next, table);
            table = next;
        }
        ASSERT_TRUE(Fits(bytes, table, kDescriptor + kEntries));
        const uint32_t count = LoadU32(bytes, table + kDescriptor);
        const uint64_t entries = table + kDescriptor + kEntries;
        const uint64_t chunkBytes = sectorsPerChunk * kSectorBytes;
        const uint64_t first = TargetOffset(LoadVolume(raw), Target::MftRecords) / chunkBytes;
        ASSERT_LT(first + 3, count);
        for (uint64_t i = first; i < first + 2; ++i)
            std::memcpy(file.data() + entries + 4 * i, file.data() + entries + 4 * (i + 1), 4);
        WriteFile(segments[0], file);
        const Listing listed = ListWithErrors(segments[0]);
        const Listing expected = ListWithErrors(raw);
        EXPECT_EQ(listed.exitCode, expected.exitCode);
        EXPECT_EQ(listed.err, AnnouncedLine(segments, std::filesystem::file_size(raw)) + expected.err);
        EXPECT_TRUE(listed.out == expected.out) << FirstDifference(listed.out, expected.out);
    }
}

#ifdef RAWTREE_EWF
// A thread keeps the last uncompressed chunk it read in part and checked, for
// the reads of the rest of it. Two images of other bytes, read in part in
// turn on one thread, each opened as the one before closes (at the same
// address, as often as not), must each give their own bytes, never the
// chunk the thread kept of the other.
TEST(EwfPartReads, EachImageGivesItsOwnBytesOnOneThread)
{
    TempDir dir;
    constexpr uint64_t kChunkBytes = 64 * kSectorBytes, kBytes = 48 * kChunkBytes;
    std::vector<std::string> firstSegments;
    std::vector<Bytes> raws;
    for (int image = 0; image < 2; ++image) {
        Bytes raw(kBytes);
        uint32_t state = 777u + static_cast<uint32_t>(image);
        for (uint8_t& byte : raw) byte = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 23);
        const std::string name = dir.path + "/raw" + std::to_string(image) + ".img";
        WriteFile(name, raw);
        std::filesystem::create_directory(dir.path + "/ewf" + std::to_string(image));
        const std::vector<std::string> segments =
            Acquire(name, dir.path + "/ewf" + std::to_string(image) + "/case", {"none", 16 * kMiB, 64});
        ASSERT_EQ(segments.size(), 1u);
        firstSegments.push_back(segments[0]);
        raws.push_back(std::move(raw));
    }
    for (uint64_t round = 0; round < 4; ++round) {
        // Pieces of chunks 5 + round and the next, each after a piece of the
        // same chunk but the first, which lies in the chunk the round before
        // read last.
        const uint64_t chunk = 5 + round;
        const std::pair<uint64_t, size_t> pieces[] = {{chunk * kChunkBytes + 4096, 4096},
                                                      {chunk * kChunkBytes + 12288, 4096},
                                                      {(chunk + 1) * kChunkBytes - 100, 200},
                                                      {(chunk + 1) * kChunkBytes + 8192, 4096}};
        const size_t image = round % 2;
        SCOPED_TRACE("round " + std::to_string(round));
        int error = 0;
        testing::internal::CaptureStderr();
        std::unique_ptr<Media> media = OpenEwfMedia(firstSegments[image].c_str(), error);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(media, nullptr) << error;
        for (const auto& [offset, size] : pieces) {
            std::vector<uint8_t> buffer(size);
            ASSERT_EQ(media->ReadAt(offset, buffer.data(), size), size) << offset;
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), raws[image].begin() + static_cast<ptrdiff_t>(offset)))
                << "image " << image << ", " << size << " bytes at " << offset;
        }
    }
}

// The name a missing segment is reported by: EWF counts .E01 to .E99, then
// .EAA to .EZZ, then on from .FAA, keeping the letters' case.
TEST(EwfSegmentNames, FollowEwfNaming)
{
    const std::pair<const char*, const char*> cases[] = {
        {"case.E01", "case.E02"}, {"case.E09", "case.E10"}, {"case.E99", "case.EAA"}, {"case.EAZ", "case.EBA"},
        {"case.EZZ", "case.FAA"}, {"case.e99", "case.eaa"}, {"a.b/c.s01", "a.b/c.s02"}, {"case.ZZZ", ""},
        {"case", ""},             {"case.E1", ""},
    };
    for (const auto& [name, next] : cases) EXPECT_EQ(EwfNextSegmentName(name), next) << name;
}

// The checksum uncompressed chunks are checked with must be zlib's to the
// bit, whatever the length (runs of 32-byte blocks, and what is left) and
// the bytes: all 0xFF is the most its sums can reach before the modulo.
TEST(EwfChunkChecksum, IsZlibsAdler32)
{
    std::vector<uint8_t> random(1 << 20);
    uint32_t state = 12345;
    for (uint8_t& byte : random) byte = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 23);
    const std::vector<uint8_t> full(random.size(), 0xFF), empty(random.size(), 0);
    const std::pair<const char*, const std::vector<uint8_t>*> buffers[] = {
        {"random", &random}, {"0xFF", &full}, {"zero", &empty}};
    for (const auto& [what, bytes] : buffers)
        for (size_t size : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{5535}, size_t{5536},
                            size_t{5552}, size_t{5553}, size_t{32768}, size_t{32768 + 17}, size_t{65536 * 3 + 5},
                            bytes->size()})
            for (size_t offset : {size_t{0}, size_t{3}}) {
                const size_t length = std::min(size, bytes->size() - offset);
                EXPECT_EQ(Adler32(bytes->data() + offset, length),
                          adler32(adler32(0, nullptr, 0), bytes->data() + offset, static_cast<uInt>(length)))
                    << length << " bytes from " << offset << " of the " << what << " buffer";
            }
}
#endif

}  // namespace
