// Real volumes whose start was overwritten. NTFS keeps copies of what was
// lost, the backup boot sector at the volume's end and $MFTMirr, and through
// them the damaged volume lists exactly as the intact one did.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/platform/visible_text.h"
#include "real_volume.h"
#include "synthetic_volume.h"

namespace {

struct Listing {
    std::string out;
    std::string err;
    int status;
};

Listing ListImage(const std::string& image)
{
    TempDir dir;
    CommandResult link = RunCommand("ln -s " + Quote(image) + " " + Quote(dir.path + "/\\\\.\\H:"));
    if (link.exitCode != 0) return {"", "cannot link", -1};
    CommandResult run = RunCommand("cd " + Quote(dir.path) + " && " + Quote(RAWTREE_BINARY) + " 2>stderr");
    CommandResult err = RunCommand("cat " + Quote(dir.path + "/stderr"));
    return {run.output, err.output, run.exitCode};
}

Bytes ReadAt(const std::string& path, uint64_t offset, size_t size)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(size);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

void WriteAt(const std::string& path, uint64_t offset, const Bytes& bytes)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

uint64_t Field(const Bytes& sector, size_t offset, unsigned width)
{
    uint64_t value = 0;
    for (unsigned i = width; i > 0; --i) value = value << 8 | sector[offset + i - 1];
    return value;
}

// Where the parts that the damage hits lie, read from the intact boot sector.
struct Layout {
    uint64_t sectorBytes, clusterBytes, recordBytes, mftOffset, mirrorOffset, backupOffset;
};

Layout ReadLayout(const std::string& image)
{
    const Bytes boot = ReadAt(image, 0, 512);
    Layout layout{};
    layout.sectorBytes = Field(boot, 0x0B, 2);
    const uint64_t perCluster = Field(boot, 0x0D, 1);
    layout.clusterBytes = layout.sectorBytes * (perCluster > 0x80 ? uint64_t{1} << (256 - perCluster) : perCluster);
    const int8_t recordSize = static_cast<int8_t>(boot[0x40]);
    layout.recordBytes = recordSize > 0 ? layout.clusterBytes * recordSize : uint64_t{1} << -recordSize;
    layout.mftOffset = Field(boot, 0x30, 8) * layout.clusterBytes;
    layout.mirrorOffset = Field(boot, 0x38, 8) * layout.clusterBytes;
    layout.backupOffset = Field(boot, 0x28, 8) * layout.sectorBytes;
    return layout;
}

// One overwritten stretch: where, and what it holds now.
struct Overwrite {
    uint64_t offset;
    Bytes bytes;
};

Bytes Noise(size_t size)
{
    std::mt19937 random(12);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

Overwrite ZeroFirstSector(const Layout& l, const std::string&) { return {0, Bytes(l.sectorBytes)}; }
Overwrite NoiseFirstSector(const Layout& l, const std::string&) { return {0, Noise(l.sectorBytes)}; }
Overwrite ZeroBackup(const Layout& l, const std::string&) { return {l.backupOffset, Bytes(l.sectorBytes)}; }
Overwrite ZeroRecord0(const Layout& l, const std::string&) { return {l.mftOffset, Bytes(l.recordBytes)}; }
Overwrite ZeroRecord1(const Layout& l, const std::string&) { return {l.mftOffset + l.recordBytes, Bytes(l.recordBytes)}; }
Overwrite ZeroMirrorRecord1(const Layout& l, const std::string&)
{
    return {l.mirrorOffset + l.recordBytes, Bytes(l.recordBytes)};
}
Overwrite ZeroMirrorRecord0(const Layout& l, const std::string&) { return {l.mirrorOffset, Bytes(l.recordBytes)}; }

// Record 0 with its first 512-byte stretch torn: its last two bytes differ
// from the update sequence number.
Overwrite TearRecord0(const Layout& l, const std::string& image)
{
    Bytes end = ReadAt(image, l.mftOffset + 510, 2);
    end[0] ^= 0xFF;
    return {l.mftOffset + 510, end};
}

using Damage = Overwrite (*)(const Layout&, const std::string&);

struct DamageCase {
    const char* name;
    std::vector<Damage> damages;
    bool bootSectorLost;  // the backup serves, and says so on standard error
    bool recovered;       // the listing equals the intact volume's
    const char* lostRecord = nullptr;  // but this file's record, in neither copy, prints as invalid
    const char* note = nullptr;        // what standard error says, its start
};

// Record 0 in neither copy: the $MFT is found where its records lie.
const char* const kRebuiltNote =
    "rawtree: both copies of record 0, the $MFT's own, are unsound; the $MFT rebuilt from its records found on the "
    "volume: ";

// What a run prints when neither boot sector is sound: the zeroed first
// sector serves, as it always did, and nothing is found at byte 0.
const char* const kUnrecoveredListing =
    "rawtree: NTFS directory tree from raw sectors\n\nThe First MFT HIGH is 0x00000000\n"
    "The First MFT LOW  is 0x00000000\ninvalid file record!\n";
// And what it says of it on standard error.
const char* const kUnrecoveredNote = "rawtree: the first sector of \\\\.\\H: is not an NTFS boot sector\n";

const DamageCase kDamageCases[] = {
    {"first sector zeroed", {ZeroFirstSector}, true, true},
    {"first sector noise", {NoiseFirstSector}, true, true},
    {"record 0 zeroed", {ZeroRecord0}, false, true},
    {"record 0 torn", {TearRecord0}, false, true},
    {"records 0 and 1 zeroed", {ZeroRecord0, ZeroRecord1}, false, true},
    // No copy says where the mirror's data lies: its cluster in the boot sector does.
    {"record 0 zeroed, record 1 zeroed in both copies",
     {ZeroRecord0, ZeroRecord1, ZeroMirrorRecord1},
     false,
     true,
     "$MFTMirr"},
    {"first sector noise and record 0 zeroed", {NoiseFirstSector, ZeroRecord0}, true, true},
    {"record 0 zeroed in both copies", {ZeroRecord0, ZeroMirrorRecord0}, false, true, "$MFT", kRebuiltNote},
    {"first sector and its backup zeroed", {ZeroFirstSector, ZeroBackup}, false, false},
};

// Applies the case's damage to the image, lists it, and puts the bytes back.
Listing ListDamaged(const std::string& image, const DamageCase& damage)
{
    const Layout layout = ReadLayout(image);
    std::vector<Overwrite> saved;
    for (Damage damageOf : damage.damages) {
        Overwrite overwrite = damageOf(layout, image);
        saved.push_back({overwrite.offset, ReadAt(image, overwrite.offset, overwrite.bytes.size())});
        WriteAt(image, overwrite.offset, overwrite.bytes);
    }
    Listing listing = ListImage(image);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) WriteAt(image, it->offset, it->bytes);
    return listing;
}

// The listing with one file's record, whose walk prints its one name, unreadable.
std::string WithRecordLost(std::string listing, const std::string& name)
{
    const std::string entry = "\tFile Name: " + name + "\n";
    const size_t at = listing.find(entry + "File Name\n" + entry);
    if (at == std::string::npos) return "(" + name + " is not listed)";
    listing.replace(at, 2 * entry.size() + 10, entry + "invalid file record!\n");
    return listing;
}

void ExpectEveryDamageCase(const std::string& image)
{
    const Listing intact = ListImage(image);
    ASSERT_EQ(intact.status, 0) << intact.out.substr(0, 2000);
    ASSERT_EQ(intact.err, "");
    ASSERT_EQ(intact.out.find("invalid file record!"), std::string::npos);
    const std::string backupLine = "rawtree: the boot sector is damaged; using its backup at byte " +
                                   GroupedNumber(ReadLayout(image).backupOffset) + "\n";
    for (const DamageCase& damage : kDamageCases) {
        SCOPED_TRACE(damage.name);
        const Listing damaged = ListDamaged(image, damage);
        if (damage.note)
            EXPECT_EQ(damaged.err.rfind(damage.note, 0), 0u) << damaged.err;
        else
            EXPECT_EQ(damaged.err, damage.bootSectorLost ? backupLine : damage.recovered ? "" : kUnrecoveredNote);
        if (damage.recovered) {
            EXPECT_EQ(damaged.status, 0);
            const std::string expected = damage.lostRecord ? WithRecordLost(intact.out, damage.lostRecord) : intact.out;
            EXPECT_TRUE(damaged.out == expected) << damaged.out.substr(0, 2000);
        } else {
            EXPECT_EQ(damaged.status, 2);
            EXPECT_EQ(damaged.out, kUnrecoveredListing);
        }
    }
    EXPECT_TRUE(ListImage(image).out == intact.out) << "the image was not put back";
}

struct BuiltVolume {
    const char* name;
    unsigned sizeMiB;
    unsigned sectorBytes;
    const char* profile;
};

void PrintTo(const BuiltVolume& volume, std::ostream* out) { *out << volume.name; }

class DamagedBuiltVolume : public testing::TestWithParam<BuiltVolume> {};

TEST_P(DamagedBuiltVolume, ListsAsTheIntactVolume)
{
    const BuiltVolume& volume = GetParam();
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    CommandResult made = BuildVolume(image, {volume.sizeMiB, 4096, volume.sectorBytes, volume.profile});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ExpectEveryDamageCase(image);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedBuiltVolume,
                         testing::Values(BuiltVolume{"fragmentedMft", 96, 512, "fragmented-mft"},
                                         BuiltVolume{"mftAttributeList", 64, 512, "mft-attribute-list"},
                                         BuiltVolume{"sectors4096", 32, 4096, "demo"}),
                         [](const testing::TestParamInfo<BuiltVolume>& info) { return info.param.name; });

// Windows wrote this one, and its image runs 6,016 sectors past the volume.
TEST(DamagedWindowsVolume, ListsAsTheIntactVolume)
{
    const std::string fixture = RAWTREE_FIXTURES "/win10-4k-clusters.vol.gz";
    ASSERT_TRUE(std::filesystem::exists(fixture)) << fixture;
    TempDir dir;
    const std::string image = dir.path + "/win10.img";
    ASSERT_EQ(RunCommand("gunzip -c " + Quote(fixture) + " > " + Quote(image)).exitCode, 0);
    ExpectEveryDamageCase(image);
}

// ---------------------------------------------------------------------------
// A fragmented $MFT with record 0 lost in both copies is found where its
// records lie, and stale copies of its records elsewhere change nothing.

// The clusters that $Bitmap marks free.
std::vector<uint64_t> FreeClusters(const Volume& volume)
{
    const Bytes record = volume.Record(6);
    for (ByteSpan attribute : Attributes(Span(record))) {
        if (LoadU32(attribute, AttributeHeader::Type) != DATA || LoadU8(attribute, AttributeHeader::NameLength) != 0 ||
            LoadU8(attribute, AttributeHeader::NonResident) == 0)
            continue;
        const uint64_t size = LoadU64(attribute, AttributeHeader::DataSize);
        const Bytes bitmap = volume.StreamBytes(DecodeRuns(attribute), {0, size});
        std::vector<uint64_t> free;
        for (uint64_t cluster = 0; cluster < size * 8; ++cluster)
            if ((bitmap[cluster / 8] >> (cluster % 8) & 1) == 0) free.push_back(cluster);
        return free;
    }
    return {};
}

// The first of count free clusters in a row, past the first third of the volume.
uint64_t FreeStretch(const std::vector<uint64_t>& free, uint64_t count)
{
    for (size_t i = free.size() / 3; i + count < free.size(); ++i)
        if (free[i + count - 1] == free[i] + count - 1) return free[i];
    return 0;
}

// The clusters' bits set in $Bitmap, as for a file that holds them.
void MarkInUse(Volume& volume, uint64_t first, uint64_t count)
{
    const Bytes record = volume.Record(6);
    for (ByteSpan attribute : Attributes(Span(record))) {
        if (LoadU32(attribute, AttributeHeader::Type) != DATA || LoadU8(attribute, AttributeHeader::NameLength) != 0)
            continue;
        const std::vector<Run> runs = DecodeRuns(attribute);
        for (uint64_t cluster = first; cluster < first + count; ++cluster)
            for (const ByteRange& piece : volume.OnVolume(runs, {cluster / 8, 1}))
                volume.image[piece.offset] |= static_cast<uint8_t>(1 << (cluster % 8));
    }
}

// A record as an older or foreign copy holds it: its names changed, its
// sequence number moved by delta, and its own number as given.
Bytes Altered(Bytes record, int delta, uint64_t ownNumber)
{
    PutU16(record, FileRecordHeader::SequenceNumber,
           static_cast<uint16_t>(LoadU16(Span(record), FileRecordHeader::SequenceNumber) + delta));
    PutU32(record, 0x2C, static_cast<uint32_t>(ownNumber));
    for (ByteSpan attribute : Attributes(Span(record))) {
        if (LoadU32(attribute, AttributeHeader::Type) != FILE_NAME) continue;
        const ByteSpan value = ResidentValueOf(attribute);
        const size_t name = static_cast<size_t>(value.data - record.data()) + FileNameValue::Name;
        if (value.size > FileNameValue::Name) record[name] = 'Q';
    }
    ProtectAgain(record);
    return record;
}

Bytes StaleCopy(const Volume& volume, uint64_t number, int delta, uint64_t ownNumber)
{
    return Altered(volume.Record(number), delta, ownNumber);
}

struct StaleVolume {
    const char* name;
    unsigned sizeMiB;
    unsigned clusterBytes;
};

void PrintTo(const StaleVolume& volume, std::ostream* out) { *out << volume.name; }

class RebuiltMft : public testing::TestWithParam<StaleVolume> {};

TEST_P(RebuiltMft, ListsEveryNameOfTheIntactVolumeWhateverStaleCopiesLieAround)
{
    const StaleVolume& kind = GetParam();
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(image, {kind.sizeMiB, kind.clusterBytes, 512, "fragmented-mft"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    Volume volume = LoadVolume(image);
    ASSERT_GE(volume.mftRuns.size(), 3u);
    const Listing intact = ListImage(image);
    ASSERT_EQ(intact.status, 0);
    const std::string expected = WithRecordLost(intact.out, "$MFT");

    const Layout layout = ReadLayout(image);
    const Bytes record0 = volume.Record(0);
    std::fill_n(volume.image.begin() + static_cast<ptrdiff_t>(layout.mftOffset), kRecordBytes, 0);
    std::fill_n(volume.image.begin() + static_cast<ptrdiff_t>(layout.mirrorOffset), kRecordBytes, 0);
    WriteFile(image, volume.image);
    const Listing lost = ListImage(image);
    EXPECT_EQ(lost.status, 0);
    EXPECT_EQ(lost.err.rfind(kRebuiltNote, 0), 0u) << lost.err;
    EXPECT_TRUE(lost.out == expected) << FirstDifference(expected, lost.out);

    // Copies of whole units (a cluster, or a record where records span
    // clusters) of the runs past the first, on their own or two in a row,
    // older (sequence numbers lower) or claiming to be newer (higher), with
    // other names; a record at a slot its number does not fit; and one
    // numbered past the $MFT's end.
    const uint64_t unitBytes = std::max<uint64_t>(kind.clusterBytes, kRecordBytes);
    const uint64_t perUnit = unitBytes / kRecordBytes, unitClusters = unitBytes / kind.clusterBytes;
    const std::vector<uint64_t> free = FreeClusters(volume);
    const uint64_t first = FreeStretch(free, 40 * unitClusters);
    ASSERT_NE(first, 0u);
    auto unitOf = [&](size_t run) { return volume.mftRuns[run].vcn / unitClusters; };
    auto plant = [&](uint64_t slotOnVolume, uint64_t number, int delta, uint64_t ownNumber) {
        const Bytes copy = StaleCopy(volume, number, delta, ownNumber);
        const uint64_t at = (first + slotOnVolume * unitClusters) * kind.clusterBytes;
        std::copy(copy.begin(), copy.end(), volume.image.begin() + static_cast<ptrdiff_t>(at));
    };
    auto plantUnit = [&](uint64_t where, uint64_t unit, int delta) {
        for (uint64_t slot = 0; slot < perUnit; ++slot) {
            const uint64_t number = unit * perUnit + slot;
            const Bytes copy = StaleCopy(volume, number, delta, number);
            const uint64_t at = (first + where * unitClusters) * kind.clusterBytes + slot * kRecordBytes;
            std::copy(copy.begin(), copy.end(), volume.image.begin() + static_cast<ptrdiff_t>(at));
        }
    };
    plantUnit(0, unitOf(1), -1);
    plantUnit(6, unitOf(2), 3);
    plantUnit(13, unitOf(3), 5);
    plantUnit(14, unitOf(3) + 1, 5);
    if (perUnit > 1) {
        // Record 4u in the second slot of a cluster: no $MFT puts it there.
        const Bytes copy = StaleCopy(volume, unitOf(1) * perUnit, 7, unitOf(1) * perUnit);
        const uint64_t at = (first + 20 * unitClusters) * kind.clusterBytes + kRecordBytes;
        std::copy(copy.begin(), copy.end(), volume.image.begin() + static_cast<ptrdiff_t>(at));
    }
    plant(27, unitOf(1) * perUnit + 1, 0, volume.mftBytes / kRecordBytes + 2 * perUnit);
    WriteFile(image, volume.image);
    const Listing stale = ListImage(image);
    EXPECT_EQ(stale.status, 0);
    EXPECT_EQ(stale.err, lost.err);
    EXPECT_TRUE(stale.out == expected) << FirstDifference(expected, stale.out);

    // A copy of the whole $MFT, record 0 too, as an image of the volume kept
    // in a file holds it: in clusters in use, one stretch longer than any
    // fragment, its records claiming to be newer.
    const uint64_t units = volume.mftBytes / unitBytes;
    const std::vector<uint64_t> later(std::upper_bound(free.begin(), free.end(), first + 40 * unitClusters), free.end());
    const uint64_t copyAt = FreeStretch(later, units * unitClusters);
    ASSERT_NE(copyAt, 0u);
    for (uint64_t number = 0; number < units * perUnit; ++number) {
        const Bytes record = number == 0 ? record0 : volume.Record(number);
        if (LoadU32(Span(record), 0) != FILE_RECORD_SIGNATURE) continue;
        const Bytes copy = Altered(record, 5, number);
        const uint64_t at = copyAt * kind.clusterBytes + number * kRecordBytes;
        std::copy(copy.begin(), copy.end(), volume.image.begin() + static_cast<ptrdiff_t>(at));
    }
    MarkInUse(volume, copyAt, units * unitClusters);
    WriteFile(image, volume.image);
    const Listing imaged = ListImage(image);
    EXPECT_EQ(imaged.status, 0);
    EXPECT_EQ(imaged.err, lost.err);
    EXPECT_TRUE(imaged.out == expected) << FirstDifference(expected, imaged.out);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RebuiltMft,
                         testing::Values(StaleVolume{"clusters4096", 96, 4096}, StaleVolume{"clusters512", 96, 512},
                                         StaleVolume{"clusters65536", 256, 65536}),
                         [](const testing::TestParamInfo<StaleVolume>& info) { return info.param.name; });

}  // namespace
