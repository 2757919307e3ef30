// The search for NTFS volumes on a disk whose partition table is lost, on
// disks laid out byte by byte in memory and read through a media that
// counts its reads: where volumes are found and in what order, what is not
// listed, and what the search costs on disks that hold no volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "boot/backup_boot_sector.h"
#include "disk/volume_search.h"
#include "media/media.h"
#include "media/volume.h"
#include "synthetic_volume.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTrack = 63 * 512;
constexpr uint64_t kCylinder = 255 * kTrack;

uint64_t Mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}

// A disk of `size` bytes whose bytes the background gives, with pieces laid
// over it; every read is kept.
class MemoryDisk : public Media {
public:
    enum class Background { Zeros, Random, FakeBootSectors };
    MemoryDisk(uint64_t size, Background background = Background::Zeros) : size_(size), background_(background) {}

    void Put(uint64_t offset, const Bytes& bytes) { pieces_[offset] = bytes; }
    void Zero(uint64_t offset, size_t size) { Put(offset, Bytes(size)); }

    std::optional<uint64_t> Size() const override { return size_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        reads.push_back({offset, size});
        if (offset >= size_) return 0;
        size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
        for (size_t i = 0; i < size; ++i) buffer[i] = BackgroundByte(offset + i);
        for (const auto& [at, bytes] : pieces_) {
            const uint64_t first = std::max(at, offset), end = std::min(at + bytes.size(), offset + size);
            for (uint64_t i = first; i < end; ++i) buffer[i - offset] = bytes[i - at];
        }
        return size;
    }

    struct Read {
        uint64_t offset;
        size_t size;
    };
    std::vector<Read> reads;

private:
    uint8_t BackgroundByte(uint64_t at) const
    {
        if (background_ == Background::Random) return static_cast<uint8_t>(Mix(at / 8) >> (8 * (at % 8)));
        if (background_ == Background::FakeBootSectors) return FakeBootSector()[at % 512];
        return 0;
    }
    // Sound fields in every sector, and no record 0 anywhere.
    static const Bytes& FakeBootSector()
    {
        static const Bytes sector = [] {
            BootSectorFields fields;
            fields.totalSectors = 64;
            fields.mftMirrorCluster = 5;
            return MakeBootSector(fields);
        }();
        return sector;
    }

    uint64_t size_;
    Background background_;
    std::map<uint64_t, Bytes> pieces_;
};

struct Placed {
    uint64_t offset;
    uint64_t bytes;              // the volume's extent: its total sectors and the backup's
    uint16_t sectorBytes = 512;
    bool bootZeroed = false;
};

// A volume of 4 KiB clusters whose $MFT (cluster 4) holds record 0, with its
// backup boot sector in its last sector.
void PutVolume(MemoryDisk& disk, const Placed& volume)
{
    BootSectorFields fields;
    fields.bytesPerSector = volume.sectorBytes;
    fields.sectorsPerCluster = static_cast<uint8_t>(4096 / volume.sectorBytes);
    fields.totalSectors = volume.bytes / volume.sectorBytes - 1;
    fields.mftMirrorCluster = 8;
    const Bytes boot = MakeBootSector(fields);
    disk.Put(volume.offset, volume.bootZeroed ? Bytes(512) : boot);
    disk.Put(volume.offset + 4 * 4096, FileRecordNamed(u"$MFT"));
    disk.Put(volume.offset + volume.bytes - volume.sectorBytes, boot);
}

struct SearchCase {
    const char* name;
    uint64_t diskBytes;
    std::vector<Placed> volumes;
    std::vector<PassedOverStretch> passOver;
    std::vector<size_t> found;  // which of the volumes are found, in order
};

void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class VolumeSearchLayouts : public testing::TestWithParam<SearchCase> {};

TEST_P(VolumeSearchLayouts, FindsTheVolumesInDiskOrder)
{
    const SearchCase& c = GetParam();
    MemoryDisk media(c.diskBytes);
    for (const Placed& volume : c.volumes) PutVolume(media, volume);
    const VolumeHandle disk{&media, 0, std::nullopt, c.diskBytes};
    // The backups near the disk's end, as the search for the disk's own meets them.
    std::vector<BootSectorCopy> later;
    EXPECT_FALSE(FindBackupBootSector(disk, c.diskBytes, &later));
    media.reads.clear();

    const VolumeSearch search = SearchForVolumes(disk, c.diskBytes, c.passOver, later);
    ASSERT_EQ(search.volumes.size(), c.found.size());
    for (size_t i = 0; i < c.found.size(); ++i) {
        const Placed& expected = c.volumes[c.found[i]];
        const FoundVolume& found = search.volumes[i];
        EXPECT_EQ(found.firstByte, expected.offset) << i;
        EXPECT_EQ(found.byteCount, expected.bytes) << i;
        const std::optional<uint64_t> backup = expected.bytes - expected.sectorBytes;
        EXPECT_EQ(found.backupOffset, expected.bootZeroed ? backup : std::nullopt) << i;
        EXPECT_EQ(found.bootSector.size(), 512u);
    }
    EXPECT_FALSE(search.budgetSpent);
    EXPECT_LE(media.reads.size(), search.reads);
    // Nothing is read inside a stretch passed over but the sectors before
    // the first candidate past it.
    for (const PassedOverStretch& stretch : c.passOver)
        for (const MemoryDisk::Read& read : media.reads)
            EXPECT_FALSE(read.offset >= stretch.first && read.offset + 4096 < stretch.end) << read.offset;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeSearchLayouts,
    testing::Values(
        SearchCase{"TrackCylinderAndMiBStarts",
                   32 * kMiB,
                   {{kTrack, 256 * 1024},                          // sector 63, as older tools began
                    {kMiB, 512 * 1024},                            // 2,048 sectors
                    {kCylinder + kTrack, 256 * 1024},              // a logical partition behind its EBR
                    {2 * kCylinder, 256 * 1024},                   // a cylinder
                    {2 * kCylinder + 9 * kTrack, 256 * 1024}},     // the track after the one before ends
                   {},
                   {0, 1, 2, 3, 4}},
        SearchCase{"AVolumeInsideOneFoundIsNotListed",
                   16 * kMiB,
                   {{kMiB, 4 * kMiB}, {2 * kMiB, kMiB}, {6 * kMiB, kMiB}},
                   {},
                   {0, 2}},
        SearchCase{"ADestroyedBootSectorByItsBackupBeforeTheNextVolume",
                   16 * kMiB,
                   {{kMiB, 256 * 1024}, {2 * kMiB, kMiB, 512, true}, {3 * kMiB, kMiB}},
                   {},
                   {0, 1, 2}},
        // The next volume's EBR follows the backup, and the volume a track or 1 MiB after it.
        SearchCase{"ABackupBeforeACylindersEbr",
                   16 * kMiB,
                   {{kTrack, kCylinder - kTrack, 512, true}, {kCylinder + kTrack, kMiB}},
                   {},
                   {0, 1}},
        SearchCase{"ABackupBeforeAnEbrOnAMiBBoundary",
                   16 * kMiB,
                   {{kMiB, kMiB, 512, true}, {3 * kMiB, kMiB}},
                   {},
                   {0, 1}},
        SearchCase{"FourKiBSectors",
                   16 * kMiB,
                   {{kMiB, kMiB, 4096, true}, {2 * kMiB, 2 * kMiB, 4096}},
                   {},
                   {0, 1}},
        // Past the stretch searched after the first volume, and so found by
        // the backup that the search for the disk's own met near its end.
        SearchCase{"ALastVolumeByItsBackupNearTheDisksEnd",
                   600 * kMiB,
                   {{kMiB, kMiB}, {300 * kMiB, 299 * kMiB, 512, true}},
                   {},
                   {0, 1}},
        SearchCase{"AStretchPassedOverIsNotSearched",
                   16 * kMiB,
                   {{2 * kMiB, kMiB}, {5 * kMiB, kMiB}},
                   {{kMiB, 4 * kMiB}},
                   {1}},
        SearchCase{"NoVolume", 16 * kMiB, {{2 * kMiB, kMiB, 512, true}}, {{kMiB, 4 * kMiB}}, {}}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

struct BudgetCase {
    const char* name;
    MemoryDisk::Background background;
    bool budgetSpent;
};

void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }

class VolumeSearchBudget : public testing::TestWithParam<BudgetCase> {};

// A disk of 1 GiB that holds no volume costs the budget at most, read in
// ascending order, and nothing is found.
TEST_P(VolumeSearchBudget, ADiskWithoutVolumesCostsTheBudgetAtMost)
{
    const BudgetCase& c = GetParam();
    MemoryDisk media(kGiB, c.background);
    const VolumeHandle disk{&media, 0, std::nullopt, kGiB};
    const VolumeSearch search = SearchForVolumes(disk, kGiB, {}, {});
    EXPECT_TRUE(search.volumes.empty());
    EXPECT_EQ(search.budgetSpent, c.budgetSpent);
    uint64_t bytes = 0;
    for (const MemoryDisk::Read& read : media.reads) bytes += read.size;
    EXPECT_LE(media.reads.size(), VOLUME_SEARCH_MAX_READS);
    EXPECT_LE(bytes, VOLUME_SEARCH_MAX_BYTES);
    EXPECT_LE(media.reads.size(), search.reads);
    EXPECT_LE(bytes, search.bytes);
    if (c.background == MemoryDisk::Background::FakeBootSectors) return;  // the records checked lie ahead
    EXPECT_TRUE(std::is_sorted(media.reads.begin(), media.reads.end(),
                               [](const auto& a, const auto& b) { return a.offset < b.offset; }));
    // Within the stretch of the disk's start.
    EXPECT_LT(media.reads.back().offset, VOLUME_SEARCH_STRETCH_BYTES);
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeSearchBudget,
                         testing::Values(BudgetCase{"Zeros", MemoryDisk::Background::Zeros, false},
                                         BudgetCase{"Random", MemoryDisk::Background::Random, false},
                                         BudgetCase{"SoundFieldsEverywhereButNoRecords",
                                                    MemoryDisk::Background::FakeBootSectors, true}),
                         [](const testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

}  // namespace
