// Which boot sector a run reads: the rules a sound one meets, and the search
// for the backup at the volume's end when the first sector breaks them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "boot/backup_boot_sector.h"
#include "boot/boot_sector.h"
#include "synthetic_volume.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// 512-byte sectors, 4 KiB clusters, a 1 MiB volume with its $MFT at cluster 4
// and $MFTMirr at cluster 8, on an image one sector longer (the backup's).
BootSectorFields SoundFields()
{
    BootSectorFields fields;
    // At 8 sectors to a 4 KiB cluster, 2048 sectors make 256 clusters, numbered 0 to 255. The
    // cases that put $MFT or $MFTMirr at 255 or 256 turn on this count.
    fields.totalSectors = 2048;
    fields.mftMirrorCluster = 8;
    return fields;
}

using Device = std::optional<uint64_t>;

// One departure from SoundFields and the verdict it must bring. Both steps are plain function
// pointers, so the lambdas given for them cannot capture anything.
struct FieldCase {
    const char* name;
    // May also alter the device size, or reset it to stand for a device whose size is unknown.
    void (*change)(BootSectorFields& fields, Device& deviceBytes);
    void (*patch)(Bytes& sector);  // on the bytes made; may be null
    bool sound;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class BootSectorFieldRules : public testing::TestWithParam<FieldCase> {};

// Starts each case from a sound sector on a device one sector longer than the volume. The fields
// are changed before the sector is built and the patch is applied to the finished bytes, so a case
// can also break bytes that it sets through no field.
TEST_P(BootSectorFieldRules, DecideSoundness)
{
    BootSectorFields fields = SoundFields();
    Device deviceBytes = kMiB + 512;
    GetParam().change(fields, deviceBytes);
    Bytes sector = MakeBootSector(fields);
    if (GetParam().patch != nullptr) GetParam().patch(sector);
    EXPECT_EQ(HasSoundBootFields(ByteSpan{sector.data(), sector.size()}, deviceBytes), GetParam().sound);
}

using Fields = BootSectorFields;
void Keep(Fields&, Device&) {}

// The Sound case is the control: it shows that the starting fields pass, so a rejection elsewhere
// comes from that case's own change. Most size cases adjust other fields too, to keep the volume
// large enough for clusters 4 and 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootSectorFieldRules,
    testing::Values(
        FieldCase{"Sound", Keep, nullptr, true},
        FieldCase{"OemNameDiffers", Keep, [](Bytes& s) { s[10] = 'X'; }, false},
        FieldCase{"EndSignatureDiffers", Keep, [](Bytes& s) { s[511] = 0xAB; }, false},
        FieldCase{"SectorOf128Bytes",
                  [](Fields& f, Device&) {
                      // 128 * 32 keeps the cluster at 4096 bytes and 8192 * 128 keeps the volume
                      // at 1 MiB, which leaves the sector size as the one thing to reject.
                      f.bytesPerSector = 128;
                      f.sectorsPerCluster = 32;
                      f.totalSectors = 8192;
                  },
                  nullptr, false},
        FieldCase{"SectorOf8192Bytes",
                  [](Fields& f, Device&) {
                      // One 8192-byte sector to a cluster gives 128 clusters in the same 1 MiB, so
                      // clusters 4 and 8 still lie inside the volume.
                      f.bytesPerSector = 8192;
                      f.sectorsPerCluster = 1;
                      f.totalSectors = 128;
                  },
                  nullptr, false},
        FieldCase{"SectorOf256Bytes",
                  [](Fields& f, Device&) {
                      f.bytesPerSector = 256;
                      f.sectorsPerCluster = 16;
                      f.totalSectors = 4096;
                  },
                  nullptr, true},
        FieldCase{"ClusterOf256Bytes",
                  [](Fields& f, Device&) {
                      // The same 256-byte sector passes in the case above with 16 to a cluster;
                      // here the cluster itself shrinks to 256 bytes.
                      f.bytesPerSector = 256;
                      f.sectorsPerCluster = 1;
                      f.totalSectors = 4096;
                  },
                  nullptr, false},
        FieldCase{"ClusterOf2MiB",
                  [](Fields& f, Device& d) {
                      // 0xF4 read as a signed byte is -12, meaning 2^12 sectors: 4096 * 512 is 2
                      // MiB. Clusters 4 and 8 then start at 8 MiB and 16 MiB, hence the larger
                      // volume and the unknown device size.
                      f.sectorsPerCluster = 0xF4;
                      f.totalSectors = uint64_t{1} << 40;
                      d.reset();
                  },
                  nullptr, true},
        FieldCase{"ClusterOf4MiB",
                  [](Fields& f, Device& d) {
                      // 0xF3 is -13, so 8192 * 512 gives 4 MiB, one doubling past the largest
                      // cluster accepted here.
                      f.sectorsPerCluster = 0xF3;
                      f.totalSectors = uint64_t{1} << 40;
                      d.reset();
                  },
                  nullptr, false},
        FieldCase{"RecordOf512Bytes", [](Fields& f, Device&) { f.fileRecordSize = -9; }, nullptr, false},
        FieldCase{"RecordOf128KiB", [](Fields& f, Device&) { f.fileRecordSize = -17; }, nullptr, false},
        FieldCase{"RecordSizeZero", [](Fields& f, Device&) { f.fileRecordSize = 0; }, nullptr, false},
        FieldCase{"RecordOfOneCluster", [](Fields& f, Device&) { f.fileRecordSize = 1; }, nullptr, true},
        FieldCase{"MftInLastCluster", [](Fields& f, Device&) { f.mftCluster = 255; }, nullptr, true},
        FieldCase{"MftPastVolume", [](Fields& f, Device&) { f.mftCluster = 256; }, nullptr, false},
        FieldCase{"MirrorPastVolume", [](Fields& f, Device&) { f.mftMirrorCluster = 256; }, nullptr, false},
        FieldCase{"MftPastDevice",
                  [](Fields& f, Device&) {
                      // 2^21 sectors make a 1 GiB volume, so cluster 300 is inside it, but its
                      // offset 300 * 4096 = 1228800 is past the device's 1049088 bytes.
                      f.totalSectors = 1 << 21;
                      f.mftCluster = 300;
                  },
                  nullptr, false},
        FieldCase{"MftPastVolumeOfUnknownDevice",
                  [](Fields& f, Device& d) {
                      // Without a device size the volume's own 256 clusters still bound the $MFT.
                      f.mftCluster = 256;
                      d.reset();
                  },
                  nullptr, false},
        FieldCase{"MftInVolumeOfUnknownDevice",
                  [](Fields& f, Device& d) {
                      // The same fields as MftPastDevice; with no device size to hold them
                      // against, they pass.
                      f.totalSectors = 1 << 21;
                      f.mftCluster = 300;
                      d.reset();
                  },
                  nullptr, true}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// An image file opened as a volume.
struct OpenImage {
    explicit OpenImage(const SyntheticImage& image, uint64_t extraBytes = 0)
    {
        const std::string path = dir.path + "/volume.img";
        WriteFile(path, image.bytes);
        // Lengthens the file with zeros on disk, so a long tail need not be built in memory.
        if (extraBytes > 0) std::filesystem::resize_file(path, image.bytes.size() + extraBytes);
        // If this throws, the destructor does not run, but dir is already constructed and is still
        // destroyed.
        if (!OpenVolume(path.c_str(), volume)) throw std::runtime_error("cannot open " + path);
    }
    // Closes the volume before the members are destroyed, so the handle is released while dir
    // still exists.
    ~OpenImage() { CloseVolume(volume); }
    TempDir dir;
    VolumeHandle volume;
};

// Record 0 at either place is enough, and with neither the sector is refused although its fields
// are sound. Each case builds a new image, so no record carries over from the one before.
TEST(BootSectorRecordRule, Record0AtTheMftOrAtTheMirror)
{
    const Bytes sector = MakeBootSector(SoundFields());
    const ByteSpan span{sector.data(), sector.size()};
    const uint64_t mirrorOffset = 8 * 4096;
    struct {
        bool atMft, atMirror, sound;
    } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
    for (const auto& c : cases) {
        SyntheticImage image = MakeImage(kMiB + 512);
        image.Put(0, sector);
        if (c.atMft) PutRecord(image, 0, FileRecordNamed(u"$MFT"));
        if (c.atMirror) PutRecord(image, 0, FileRecordNamed(u"$MFT"), mirrorOffset);
        OpenImage open(image);
        EXPECT_EQ(IsSoundBootSector(open.volume, span, kMiB + 512), c.sound) << c.atMft << c.atMirror;
    }
}

// A volume of volumeBytes with sectors of sectorBytes and 4 KiB clusters, its
// $MFT at cluster 4 holding record 0, and a backup boot sector that names
// backupMftCluster, backupShift bytes from its own place.
struct BackupLayout {
    const char* name;
    uint16_t sectorBytes;
    uint64_t volumeBytes;
    uint64_t imageBytes;  // at least volumeBytes + sectorBytes
    bool zeroFirstSector;
    int64_t backupShift = 0;  // where the backup lies, from its own place
    uint64_t backupMftCluster = 4;
    bool record0ForBackup = true;            // record 0 at the backup's $MFT cluster
    std::optional<uint64_t> expectedBackup;  // the offset ChooseBootSector reports
};

void PrintTo(const BackupLayout& c, std::ostream* out) { *out << c.name; }

Bytes BootSectorFor(const BackupLayout& layout, uint64_t mftCluster)
{
    BootSectorFields fields;
    fields.bytesPerSector = layout.sectorBytes;
    // 512-byte sectors give 8 to a cluster and 4096-byte sectors give 1; the 1 MiB volume is 256
    // clusters either way.
    fields.sectorsPerCluster = static_cast<uint8_t>(4096 / layout.sectorBytes);
    fields.totalSectors = layout.volumeBytes / layout.sectorBytes;
    fields.mftCluster = mftCluster;
    fields.mftMirrorCluster = 8;
    return MakeBootSector(fields);
}

class BackupSearch : public testing::TestWithParam<BackupLayout> {};

TEST_P(BackupSearch, FindsTheBackupAtItsOwnPlaceOnly)
{
    const BackupLayout& layout = GetParam();
    // The part built in memory ends at most 4096 bytes past the volume, room for a backup sector
    // of the largest size used here. OpenImage adds the rest of the image as zeros.
    const uint64_t inMemory = std::min<uint64_t>(layout.imageBytes, layout.volumeBytes + 4096);
    SyntheticImage image = MakeImage(inMemory);
    const Bytes first = layout.zeroFirstSector ? Bytes(512) : BootSectorFor(layout, 4);
    // The cases name a $MFT cluster other than 4 here, so the backup's bytes differ from a sound
    // first sector's and the comparison below can tell which one was chosen.
    const Bytes backup = BootSectorFor(layout, layout.backupMftCluster);
    image.Put(0, first);
    // A negative shift wraps in unsigned arithmetic and still lands right: 1048576 - 4096 =
    // 1044480.
    image.Put(layout.volumeBytes + layout.backupShift, backup);
    // Record 0 is at cluster 4 in every case, so CopyWithoutRecord0 fails because its backup names
    // cluster 40, where there is none, and its mirror cluster 8 is empty too.
    PutRecord(image, 0, FileRecordNamed(u"$MFT"));
    if (layout.record0ForBackup) PutRecord(image, 0, FileRecordNamed(u"$MFT"), layout.backupMftCluster * 4096);
    OpenImage open(image, layout.imageBytes - inMemory);

    const BootSectorInUse boot = ChooseBootSector(open.volume);
    EXPECT_EQ(boot.backupOffset, layout.expectedBackup);
    // When no backup is accepted the first sector's bytes are reported, even if they are all zero;
    // sound then tells the two outcomes apart.
    EXPECT_EQ(boot.bytes, layout.expectedBackup ? backup : first);
    EXPECT_EQ(boot.sound, !layout.zeroFirstSector || layout.expectedBackup);
}

// The backup starts at 1 MiB unless shifted. ImageRunsOnToTheSearchsEnd puts that start exactly
// BACKUP_SEARCH_BYTES before the image's end, where it is still found; 512 bytes more and it is
// not. The tail of 1234 odd bytes keeps the backup off any whole number of sectors from the
// image's end. The shifted copy is refused because its own sector count places it at 1 MiB, not
// 4096 bytes earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupSearch,
    testing::Values(
        BackupLayout{"SoundFirstSectorServes", 512, kMiB, kMiB + 512, false, 0, 5, true, std::nullopt},
        BackupLayout{"LastSectorOf512", 512, kMiB, kMiB + 512, true, 0, 5, true, kMiB},
        BackupLayout{"LastSectorOf4096", 4096, kMiB, kMiB + 4096, true, 0, 5, true, kMiB},
        BackupLayout{"ImageRunsOnPastTheVolume", 512, kMiB, kMiB + 512 + 3 * kMiB + 1234, true, 0, 5, true, kMiB},
        BackupLayout{"ImageRunsOnToTheSearchsEnd", 512, kMiB, kMiB + BACKUP_SEARCH_BYTES, true, 0, 5, true, kMiB},
        BackupLayout{"ImageRunsOnPastTheSearch", 512, kMiB, kMiB + 512 + BACKUP_SEARCH_BYTES, true, 0, 5, true,
                     std::nullopt},
        BackupLayout{"CopyAwayFromItsOwnPlace", 512, kMiB, kMiB + 512, true, -4096, 5, true, std::nullopt},
        BackupLayout{"CopyWithoutRecord0", 512, kMiB, kMiB + 512, true, 0, 40, false, std::nullopt}),
    [](const testing::TestParamInfo<BackupLayout>& info) { return std::string(info.param.name); });

}  // namespace
