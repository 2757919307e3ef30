// The partition table readers on disks built byte by byte, sound and hostile,
// and the volume windows that a partition is read through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "disk/partition_table.h"
#include "media/platform/visible_text.h"
#include "media/volume.h"
#include "synthetic_volume.h"

namespace {

constexpr uint64_t kSector = 512;

// A disk image file opened as a volume.
struct OpenDisk {
    explicit OpenDisk(const Bytes& bytes)
    {
        const std::string path = dir.path + "/disk.img";
        WriteFile(path, bytes);
        if (!OpenVolume(path.c_str(), volume)) throw std::runtime_error("cannot open " + path);
    }
    ~OpenDisk() { CloseVolume(volume); }
    std::optional<PartitionTable> Table(std::optional<uint64_t> diskBytes = std::nullopt) const
    {
        return ReadPartitionTable(volume, diskBytes.value_or(*VolumeSize(volume)));
    }
    TempDir dir;
    VolumeHandle volume;
};

void PutMbrEntry(Bytes& disk, uint64_t sectorOffset, unsigned slot, uint8_t type, uint64_t first, uint64_t count,
                 uint8_t status = 0)
{
    const size_t at = sectorOffset + 0x1BE + 16 * slot;
    PutU8(disk, at, status);
    PutU8(disk, at + 4, type);
    PutU32(disk, at + 8, static_cast<uint32_t>(first));
    PutU32(disk, at + 12, static_cast<uint32_t>(count));
    PutU16(disk, sectorOffset + 0x1FE, 0xAA55);
}

// An MBR disk of 4 MiB: primary 1 at sector 64, an extended partition at
// sector 2048 holding three logical partitions, each behind its EBR.
Bytes MbrWithLogicals()
{
    Bytes disk(4 << 20);
    PutMbrEntry(disk, 0, 0, 0x07, 64, 1000);
    PutMbrEntry(disk, 0, 1, 0x0F, 2048, 6000);
    for (unsigned i = 0; i < 3; ++i) {
        const uint64_t ebr = 2048 + i * 2000;
        PutMbrEntry(disk, ebr * kSector, 0, 0x07, 63, 1000);
        if (i < 2) PutMbrEntry(disk, ebr * kSector, 1, 0x05, (i + 1) * 2000, 2000);
    }
    return disk;
}

TEST(MbrTable, PrimaryThenLogicalPartitionsInChainOrder)
{
    const OpenDisk open(MbrWithLogicals());
    const std::optional<PartitionTable> table = open.Table();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->scheme, PartitionScheme::Mbr);
    EXPECT_TRUE(table->notes.empty());
    ASSERT_EQ(table->partitions.size(), 4u);
    const struct {
        unsigned number;
        uint64_t firstSector;
    } expected[] = {{1, 64}, {5, 2048 + 63}, {6, 4048 + 63}, {7, 6048 + 63}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(table->partitions[i].number, expected[i].number);
        EXPECT_EQ(table->partitions[i].firstByte, expected[i].firstSector * kSector);
        EXPECT_EQ(table->partitions[i].byteCount, 1000 * kSector);
        EXPECT_EQ(table->partitions[i].type, "type 0x07 (NTFS, exFAT or HPFS)");
        EXPECT_EQ(table->partitions[i].problem, "");
    }
}

TEST(MbrTable, AChainThatLoopsEndsWhereItLoops)
{
    Bytes disk = MbrWithLogicals();
    // The third EBR links back to the first.
    PutMbrEntry(disk, 6048 * kSector, 1, 0x05, 0, 2000);
    const OpenDisk open(disk);
    const std::optional<PartitionTable> table = open.Table();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->partitions.size(), 4u);
    ASSERT_EQ(table->notes.size(), 1u);
    EXPECT_EQ(table->notes[0], "its chain of extended boot records loops back to the one at byte 1,048,576; the chain "
                               "ends there");
}

TEST(MbrTable, AChainLongerThanTheBoundEndsThere)
{
    // Every EBR one sector after the one before, each with a logical partition of one sector.
    Bytes disk(2 << 20);
    PutMbrEntry(disk, 0, 0, 0x05, 1, 4000);
    for (uint64_t i = 0; i < 1000; ++i) {
        PutMbrEntry(disk, (1 + 2 * i) * kSector, 0, 0x83, 1, 1);
        PutMbrEntry(disk, (1 + 2 * i) * kSector, 1, 0x05, 2 * (i + 1), 2);
    }
    const OpenDisk open(disk);
    const std::optional<PartitionTable> table = open.Table();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->partitions.size(), MAX_EXTENDED_BOOT_RECORDS);
    ASSERT_EQ(table->notes.size(), 1u);
    EXPECT_EQ(table->notes[0], "its chain of extended boot records is longer than 256; the rest is passed over");
}

TEST(MbrTable, AnExtendedPartitionWithoutASoundRecordEndsItsChain)
{
    Bytes disk(1 << 20);
    PutMbrEntry(disk, 0, 0, 0x07, 100, 100);
    PutMbrEntry(disk, 0, 1, 0x05, 300, 100);  // no EBR at sector 300
    PutMbrEntry(disk, 0, 2, 0x05, 5000, 100);  // a second extended partition, past the disk
    const std::optional<PartitionTable> table = OpenDisk(disk).Table();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->partitions.size(), 2u);
    EXPECT_EQ(table->partitions[1].number, 3u);
    EXPECT_EQ(table->partitions[1].problem, "a second extended partition, whose chain is not read");
    ASSERT_EQ(table->notes.size(), 1u);
    EXPECT_EQ(table->notes[0], "its extended boot record at byte 153,600 is unsound; the chain ends there");
}

// An EBR inside a split piece that is missing cannot be read: it lies
// within the disk, so it is not said to lie past its end.
TEST(MbrTable, AnExtendedBootRecordThatCannotBeReadEndsItsChainSayingSo)
{
    const Bytes disk = MbrWithLogicals();
    TempDir dir;
    const size_t piece = 1 << 20;
    for (size_t i = 0; i < 4; ++i)
        WriteFile(dir.path + "/disk.00" + std::to_string(i + 1),
                  Bytes(disk.begin() + static_cast<std::ptrdiff_t>(i * piece),
                        disk.begin() + static_cast<std::ptrdiff_t>((i + 1) * piece)));
    std::filesystem::remove(dir.path + "/disk.003");  // holds the third EBR, at sector 6048
    VolumeHandle volume;
    ASSERT_TRUE(OpenVolume((dir.path + "/disk.001").c_str(), volume));
    const std::optional<PartitionTable> table = ReadPartitionTable(volume, *VolumeSize(volume));
    CloseVolume(volume);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->partitions.size(), 3u);  // the primary and the first two logicals
    ASSERT_EQ(table->notes.size(), 1u);
    EXPECT_EQ(table->notes[0], "its extended boot record at byte 3,096,576 cannot be read; the chain ends there");
}

// One that runs past the disk's end is kept, with the bytes it lacks: an
// image cut short reads them as bad sectors.
TEST(MbrTable, PartitionsStartingPastTheDiskOrOverlappingArePassedOver)
{
    Bytes disk(1 << 20);  // 2048 sectors
    PutMbrEntry(disk, 0, 0, 0x07, 100, 500);
    PutMbrEntry(disk, 0, 1, 0x07, 400, 200);     // overlaps partition 1
    PutMbrEntry(disk, 0, 2, 0x07, 1000, 2000);   // runs past the end
    PutMbrEntry(disk, 0, 3, 0x07, 0xFFFFFFF0, 0xFFFFFFFF);  // starts past the end
    const OpenDisk open(disk);
    const std::optional<PartitionTable> table = open.Table();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->partitions.size(), 4u);
    EXPECT_EQ(table->partitions[0].problem, "");
    EXPECT_EQ(table->partitions[1].problem, "overlaps partition 1");
    EXPECT_EQ(table->partitions[2].problem, "");
    EXPECT_EQ(table->partitions[2].missingBytes, (3000u - 2048u) * 512u);
    EXPECT_EQ(table->partitions[3].problem, "starts past the end of the disk");
    for (size_t i : {0, 1, 3}) EXPECT_EQ(table->partitions[i].missingBytes, 0u) << i;
}

TEST(MbrTable, LogicalPartitionsMayNotOverlapPrimaryOnes)
{
    Bytes disk(1 << 20);
    PutMbrEntry(disk, 0, 0, 0x05, 100, 1000);
    PutMbrEntry(disk, 0, 1, 0x07, 150, 100);
    PutMbrEntry(disk, 100 * kSector, 0, 0x07, 10, 100);  // sectors 110-209: over partition 2
    const OpenDisk open(disk);
    const std::optional<PartitionTable> table = open.Table();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->partitions.size(), 2u);
    EXPECT_EQ(table->partitions[1].number, 5u);
    EXPECT_EQ(table->partitions[1].problem, "overlaps partition 2");
}

TEST(MbrTable, NoTableInBootSectorsOrBlankSectors)
{
    // A blank first sector, one whose entries have bad status bytes, an NTFS boot sector.
    Bytes blank(1 << 20);
    EXPECT_FALSE(OpenDisk(blank).Table());
    Bytes badStatus(1 << 20);
    PutMbrEntry(badStatus, 0, 0, 0x07, 100, 100, 0x12);
    EXPECT_FALSE(OpenDisk(badStatus).Table());
    Bytes ntfs(1 << 20);
    PutMbrEntry(ntfs, 0, 0, 0x07, 100, 100);
    std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
    EXPECT_FALSE(OpenDisk(ntfs).Table());
}

// ---------------------------------------------------------------------------
// GPT.

struct GptPart {
    const char* typeGuid;  // as the 16 bytes on disk
    uint64_t first, last;
};

const char kBasicData[16] = {'\xA2', '\xA0', '\xD0', '\xEB', '\xE5', '\xB9', '\x33', '\x44',
                             '\x87', '\xC0', '\x68', '\xB6', '\xB7', '\x26', '\x99', '\xC7'};
const char kReserved[16] = {'\x16', '\xE3', '\xC9', '\xE3', '\x5C', '\x0B', '\xB8', '\x4D',
                            '\x81', '\x7D', '\xF9', '\x2D', '\xF0', '\x02', '\x15', '\xAE'};

void PutGptHeader(Bytes& disk, uint64_t sectorBytes, uint64_t lba, uint64_t entriesLba, const Bytes& entries,
                  uint32_t entryCount, uint32_t entryBytes = 128)
{
    Bytes header(92);
    std::memcpy(header.data(), "EFI PART", 8);
    PutU32(header, 0x08, 0x00010000);
    PutU32(header, 0x0C, 92);
    PutU64(header, 0x18, lba);
    PutU64(header, 0x48, entriesLba);
    PutU32(header, 0x50, entryCount);
    PutU32(header, 0x54, entryBytes);
    PutU32(header, 0x58, Crc32(entries.data(), entries.size()));
    PutU32(header, 0x10, Crc32(header.data(), header.size()));
    std::memcpy(disk.data() + lba * sectorBytes, header.data(), header.size());
    std::memcpy(disk.data() + entriesLba * sectorBytes, entries.data(), entries.size());
}

// A 4 MiB GPT disk with a protective MBR, 128 entries of 128 bytes at LBA 2
// and, before the backup header at the last LBA, their copy.
Bytes GptDisk(uint64_t sectorBytes, const std::vector<GptPart>& parts, uint64_t diskBytes = 4 << 20)
{
    Bytes disk(diskBytes);
    const uint64_t lastLba = diskBytes / sectorBytes - 1;
    PutMbrEntry(disk, 0, 0, 0xEE, 1, std::min<uint64_t>(lastLba, 0xFFFFFFFF));
    Bytes entries(128 * 128);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::memcpy(entries.data() + 128 * i, parts[i].typeGuid, 16);
        PutU64(entries, 128 * i + 0x20, parts[i].first);
        PutU64(entries, 128 * i + 0x28, parts[i].last);
    }
    PutGptHeader(disk, sectorBytes, 1, 2, entries, 128);
    PutGptHeader(disk, sectorBytes, lastLba, lastLba - entries.size() / sectorBytes, entries, 128);
    return disk;
}

const std::vector<GptPart> kTwoParts = {{kReserved, 40, 99}, {kBasicData, 100, 2099}};

void ExpectTwoParts(const std::optional<PartitionTable>& table, uint64_t sectorBytes)
{
    ASSERT_TRUE(table);
    EXPECT_EQ(table->scheme, PartitionScheme::Gpt);
    EXPECT_EQ(table->sectorBytes, sectorBytes);
    ASSERT_EQ(table->partitions.size(), 2u);
    EXPECT_EQ(table->partitions[0].type, "Microsoft reserved");
    EXPECT_EQ(table->partitions[1].number, 2u);
    EXPECT_EQ(table->partitions[1].type, "Microsoft basic data");
    EXPECT_EQ(table->partitions[1].firstByte, 100 * sectorBytes);
    EXPECT_EQ(table->partitions[1].byteCount, 2000 * sectorBytes);
    EXPECT_EQ(table->partitions[1].problem, "");
}

TEST(GptTable, ReadsThePrimaryHeader)
{
    const OpenDisk open(GptDisk(512, kTwoParts));
    const std::optional<PartitionTable> table = open.Table();
    ExpectTwoParts(table, 512);
    EXPECT_TRUE(table->notes.empty());
}

TEST(GptTable, ReadsFourKiBSectors)
{
    ExpectTwoParts(OpenDisk(GptDisk(4096, kTwoParts, 16 << 20)).Table(), 4096);
}

TEST(GptTable, TheBackupServesWhenThePrimaryHeaderOrItsEntriesAreDamaged)
{
    const Bytes sound = GptDisk(512, kTwoParts);
    const std::string note = "its primary header is damaged; using the backup header at byte " +
                             GroupedNumber(sound.size() - 512);
    for (const size_t damaged : {size_t{512}, size_t{512 + 0x20}, size_t{1024 + 0x30}}) {
        Bytes disk = sound;
        disk[damaged] ^= 0x01;  // the signature, a field under the header's CRC, an entry
        const std::optional<PartitionTable> table = OpenDisk(disk).Table();
        ExpectTwoParts(table, 512);
        ASSERT_EQ(table->notes.size(), 1u) << damaged;
        EXPECT_EQ(table->notes[0], note);
    }
}

TEST(GptTable, WithBothHeadersDamagedTheProtectiveEntryIsPassedOver)
{
    Bytes disk = GptDisk(512, kTwoParts);
    disk[512] = 0;
    disk[disk.size() - 512] = 0;
    const std::optional<PartitionTable> table = OpenDisk(disk).Table();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->scheme, PartitionScheme::Mbr);
    ASSERT_EQ(table->partitions.size(), 1u);
    EXPECT_EQ(table->partitions[0].type, "type 0xee (GPT protective)");
    EXPECT_EQ(table->partitions[0].problem, "no sound GPT header found");
}

TEST(GptTable, AbsurdEntryCountsAndSizesMakeAHeaderUnsound)
{
    for (const auto& [count, bytes] : {std::pair<uint32_t, uint32_t>{0xFFFFFFFF, 128}, {1 << 20, 128},
                                       {128, 0x80000000}, {128, 96}, {128, 200}}) {
        Bytes disk = GptDisk(512, kTwoParts);
        Bytes entries(128 * 128);
        // The primary claims the absurd array, with CRCs that match its claim where it can.
        PutGptHeader(disk, 512, 1, 2, entries, count, bytes);
        const std::optional<PartitionTable> table = OpenDisk(disk).Table();
        ExpectTwoParts(table, 512);
        EXPECT_EQ(table->notes.size(), 1u) << count << " " << bytes;
    }
}

TEST(GptTable, EntriesStartingPastTheDiskOrOverlappingOrBackwardsArePassedOver)
{
    const OpenDisk open(GptDisk(512, {{kBasicData, 100, 199},
                                      {kBasicData, 150, 299},
                                      {kBasicData, 300, 100000},
                                      {kBasicData, 500, 400},
                                      {kBasicData, 0xFFFFFFFFFFFFFF00, 0xFFFFFFFFFFFFFFFF}}));
    const std::optional<PartitionTable> table = open.Table();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->partitions.size(), 5u);
    EXPECT_EQ(table->partitions[0].problem, "");
    EXPECT_EQ(table->partitions[1].problem, "overlaps partition 1");
    EXPECT_EQ(table->partitions[2].problem, "");
    EXPECT_EQ(table->partitions[2].missingBytes, 100001u * 512u - (4u << 20));
    EXPECT_EQ(table->partitions[3].problem, "ends before it starts");
    EXPECT_EQ(table->partitions[4].problem, "starts past the end of the disk");
}

TEST(GptTable, NothingPastTheDiskIsRead)
{
    // The disk is the first 4 MiB of a file whose last sector holds a sound
    // backup header: seen through a window of 4 MiB, with the primary
    // damaged, there is no table.
    Bytes file = GptDisk(512, kTwoParts, 8 << 20);
    file[512] = 0;
    const OpenDisk open(file);
    EXPECT_TRUE(open.Table());
    const VolumeHandle disk = VolumeWindow(open.volume, 0, 4 << 20);
    EXPECT_EQ(VolumeSize(disk), uint64_t{4} << 20);
    std::optional<PartitionTable> table = ReadPartitionTable(disk, *VolumeSize(disk));
    ASSERT_TRUE(table);  // the protective MBR, with no GPT header found
    EXPECT_EQ(table->scheme, PartitionScheme::Mbr);
}

TEST(Crc32, IsTheIeeeCrc)
{
    const char text[] = "123456789";
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

// ---------------------------------------------------------------------------
// Windows onto a volume.

TEST(VolumeWindow, ReadsAtItsOwnOffsetsAndNeverPastItsEnd)
{
    Bytes bytes(8192);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 16);
    const OpenDisk open(bytes);
    const VolumeHandle window = VolumeWindow(open.volume, 1024, 2048);
    EXPECT_EQ(VolumeSize(window), uint64_t{2048});
    const std::vector<uint8_t> head = ReadVolume(window, 0, 16);
    EXPECT_EQ(head[0], 1024 / 16);
    // A read across the end stops there; the rest stays zero.
    std::vector<uint8_t> across(64, 0xEE);
    EXPECT_EQ(ReadVolumeInto(window, 2048 - 16, across.data(), across.size()), 16u);
    EXPECT_EQ(across[15], (1024 + 2047) / 16);
    EXPECT_EQ(across[16], 0xEE);
    EXPECT_EQ(ReadVolumeInto(window, 2048, across.data(), 1), 0u);
    EXPECT_EQ(ReadVolumeInto(window, -1, across.data(), 1), 0u);
    // A window inside a window stays inside both.
    const VolumeHandle inner = VolumeWindow(window, 1024, 4096);
    EXPECT_EQ(VolumeSize(inner), uint64_t{1024});
    EXPECT_EQ(ReadVolume(inner, 0, 1)[0], 2048 / 16);
    EXPECT_EQ(VolumeSize(VolumeWindow(window, 4096, 10)), uint64_t{0});
}

// A partition of a disk image cut short: the window keeps its claimed size,
// and its bytes past the image's end fail as a bad sector does.
TEST(VolumeWindow, BytesPastTheImagesEndReadAsBadSectors)
{
    Bytes bytes(8192);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 16);
    const OpenDisk open(bytes);
    EXPECT_EQ(VolumeMissingBytes(open.volume), 0u);
    const VolumeHandle window = VolumeWindow(open.volume, 4096, 8192);
    EXPECT_EQ(VolumeSize(window), uint64_t{8192});
    EXPECT_EQ(VolumeMissingBytes(window), 4096u);
    EXPECT_EQ(VolumeHeldBytes(window), uint64_t{4096});
    std::vector<uint8_t> across(64, 0xEE);
    errno = 0;
    EXPECT_EQ(ReadVolumeInto(window, 4096 - 16, across.data(), across.size()), 16u);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(across[15], static_cast<uint8_t>(8191 / 16));
    EXPECT_EQ(across[16], 0xEE);
    errno = 0;
    EXPECT_EQ(ReadVolumeInto(window, 6000, across.data(), across.size()), 0u);
    EXPECT_EQ(errno, EIO);
    // Reads that the image holds are whole, and the window's end still bounds them.
    EXPECT_EQ(ReadVolumeInto(window, 0, across.data(), across.size()), across.size());
    EXPECT_EQ(ReadVolumeInto(window, 8192, across.data(), 1), 0u);
    // A window that starts past the end holds nothing.
    EXPECT_EQ(VolumeMissingBytes(VolumeWindow(open.volume, 10000, 100)), 100u);
}

// Reads from the page cache alone keep to the same bounds as the ordered
// reads: the window's end, the bytes the image holds, and no negative offset;
// what they give is the image's bytes, and they leave errno as it was. (Where
// the file system cannot tell what is cached they give nothing, which the
// ordered reader then reads.)
TEST(VolumeWindow, ReadsFromThePageCacheKeepToItsBounds)
{
    Bytes bytes(8192);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 16);
    const OpenDisk open(bytes);
    const VolumeHandle window = VolumeWindow(open.volume, 1024, 2048);   // inside the image
    const VolumeHandle cutShort = VolumeWindow(open.volume, 4096, 8192);  // its second half missing
    const struct {
        const char* what;
        const VolumeHandle& volume;
        int64_t offset;
        size_t most;  // bytes the read may give
    } cases[] = {
        {"inside the window", window, 16, 64},
        {"across the window's end", window, 2048 - 16, 16},
        {"at the window's end", window, 2048, 0},
        {"before the window", window, -1, 0},
        {"up to the image's end", cutShort, 4096 - 32, 32},
        {"past the image's end", cutShort, 6000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> cached(64, 0xEE), ordered(64, 0xEE);
        errno = 12345;
        const size_t got = ReadVolumeIfCached(c.volume, c.offset, cached.data(), cached.size());
        EXPECT_EQ(errno, 12345);
        EXPECT_LE(got, c.most);
        ReadVolumeInto(c.volume, c.offset, ordered.data(), ordered.size());
        EXPECT_TRUE(std::equal(cached.begin(), cached.begin() + static_cast<ptrdiff_t>(got), ordered.begin()));
        EXPECT_TRUE(std::all_of(cached.begin() + static_cast<ptrdiff_t>(got), cached.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
}

}  // namespace
