#include "disk/partition_table.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <iterator>
#include <set>

#include "media/byte_span.h"
#include "media/platform/visible_text.h"
#include "ntfs/ntfs_layout.h"

namespace {

constexpr uint32_t kMbrSectorBytes = 512;  // an MBR and its EBRs count in 512-byte sectors

// ---------------------------------------------------------------------------
// MBR, and each EBR of an extended partition's chain: 512 bytes at the first
// sector of the disk (or of the EBR), four 16-byte entries from byte 446,
// 0x55 0xAA at byte 510. In an EBR, entry 0 is a logical partition counted
// from the EBR's own sector, entry 1 the next EBR counted from the extended
// partition's first sector.

namespace Mbr {
inline constexpr size_t FirstEntry = 0x1BE;
inline constexpr size_t EntryBytes = 16;
inline constexpr unsigned EntryCount = 4;
inline constexpr size_t EndSignature = 0x1FE;  // u16, as a boot sector's
}  // namespace Mbr

namespace MbrEntry {
inline constexpr size_t Status = 0x00;      // u8: 0x80 bootable, 0x00 not; anything else: no MBR
inline constexpr size_t Type = 0x04;        // u8
inline constexpr size_t FirstSector = 0x08;  // u32, LBA
inline constexpr size_t SectorCount = 0x0C;  // u32
}  // namespace MbrEntry

constexpr uint8_t kTypeEmpty = 0x00;
constexpr uint8_t kTypeGptProtective = 0xEE;

bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct MbrSlot {
    uint8_t status;
    uint8_t type;
    uint64_t firstSector;
    uint64_t sectorCount;
    bool empty() const { return type == kTypeEmpty || sectorCount == 0; }
};

MbrSlot ReadMbrSlot(ByteSpan sector, unsigned index)
{
    const ByteSpan entry = SubSpan(sector, Mbr::FirstEntry + index * Mbr::EntryBytes, Mbr::EntryBytes);
    return {LoadU8(entry, MbrEntry::Status), LoadU8(entry, MbrEntry::Type), LoadU32(entry, MbrEntry::FirstSector),
            LoadU32(entry, MbrEntry::SectorCount)};
}

bool HasMbrSignature(ByteSpan sector) { return LoadU16(sector, Mbr::EndSignature) == BOOT_SECTOR_SIGNATURE; }

// A sector that holds an MBR: the end signature, each entry's status 0x00 or
// 0x80, at least one entry in use, and not a volume's own boot sector (whose
// boot code lies where an MBR's entries would).
bool IsMbr(ByteSpan sector)
{
    if (!HasMbrSignature(sector)) return false;
    if (std::memcmp(sector.data + BootSector::OemId, NTFS_OEM_ID, sizeof NTFS_OEM_ID) == 0) return false;
    bool used = false;
    for (unsigned i = 0; i < Mbr::EntryCount; ++i) {
        const MbrSlot slot = ReadMbrSlot(sector, i);
        if (slot.status != 0x00 && slot.status != 0x80) return false;
        used = used || !slot.empty();
    }
    return used;
}

std::string MbrTypeName(uint8_t type)
{
    static const std::map<uint8_t, const char*> kNames = {
        {0x01, "FAT12"},          {0x04, "FAT16 under 32 MiB"}, {0x05, "extended"},
        {0x06, "FAT16"},          {0x07, "NTFS, exFAT or HPFS"}, {0x0B, "FAT32"},
        {0x0C, "FAT32 LBA"},      {0x0E, "FAT16 LBA"},          {0x0F, "extended LBA"},
        {0x17, "hidden NTFS"},    {0x1B, "hidden FAT32"},       {0x1C, "hidden FAT32 LBA"},
        {0x27, "Windows recovery"}, {0x42, "Windows dynamic disk"}, {0x82, "Linux swap"},
        {0x83, "Linux"},          {0x85, "Linux extended"},     {0x8E, "Linux LVM"},
        {0xA5, "FreeBSD"},        {0xA6, "OpenBSD"},            {0xA9, "NetBSD"},
        {0xAF, "HFS or HFS+"},    {0xEE, "GPT protective"},     {0xEF, "EFI system"},
        {0xFD, "Linux RAID"},
    };
    char text[16];
    std::snprintf(text, sizeof text, "type 0x%02x", type);
    const auto known = kNames.find(type);
    return known == kNames.end() ? text : std::string(text) + " (" + known->second + ")";
}

// ---------------------------------------------------------------------------
// GPT header: at LBA 1 (the primary) and at the disk's last LBA (the backup).
// Its CRC32 covers HeaderSize bytes with its own field taken as zero.

namespace GptHeader {
inline constexpr uint8_t Signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};  // at 0
inline constexpr size_t HeaderSize = 0x0C;         // u32, 92 in every revision so far
inline constexpr size_t HeaderCrc = 0x10;          // u32
inline constexpr size_t MyLba = 0x18;              // u64, where this copy lies
inline constexpr size_t EntryArrayLba = 0x48;      // u64
inline constexpr size_t EntryCount = 0x50;         // u32
inline constexpr size_t EntryBytes = 0x54;         // u32, 128 x 2^n
inline constexpr size_t EntryArrayCrc = 0x58;      // u32, over EntryCount x EntryBytes
inline constexpr uint32_t MinimumSize = 92;
}  // namespace GptHeader

// GPT partition entry, one of the entry array's EntryCount.
namespace GptEntry {
inline constexpr size_t TypeGuid = 0x00;      // 16 bytes; all zero: the entry is unused
inline constexpr size_t FirstLba = 0x20;      // u64
inline constexpr size_t LastLba = 0x28;       // u64, inclusive
inline constexpr size_t MinimumBytes = 128;
}  // namespace GptEntry

constexpr uint32_t kGptSectorSizes[] = {512, 4096};

struct GuidName {
    std::array<uint8_t, 16> bytes;  // as on disk: the first three fields little-endian
    const char* name;
};

// Bytes on disk of the GUID written AABBCCDD-EEFF-GGHH-IIJJ-KKLLMMNNOOPP.
constexpr std::array<uint8_t, 16> Guid(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t e)
{
    return {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
            static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
            static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(d >> 8),
            static_cast<uint8_t>(d), static_cast<uint8_t>(e >> 40), static_cast<uint8_t>(e >> 32),
            static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16), static_cast<uint8_t>(e >> 8),
            static_cast<uint8_t>(e)};
}

const GuidName kGptTypes[] = {
    {Guid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C0, 0x68B6B72699C7), "Microsoft basic data"},
    {Guid(0xE3C9E316, 0x0B5C, 0x4DB8, 0x817D, 0xF92DF00215AE), "Microsoft reserved"},
    {Guid(0xDE94BBA4, 0x06D1, 0x4D40, 0xA16A, 0xBFD50179D6AC), "Windows recovery"},
    {Guid(0x5808C8AA, 0x7E8F, 0x42E0, 0x85D2, 0xE1E90434CFB3), "Windows LDM metadata"},
    {Guid(0xAF9B60A0, 0x1431, 0x4F62, 0xBC68, 0x3311714A69AD), "Windows LDM data"},
    {Guid(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B, 0x00A0C93EC93B), "EFI system"},
    {Guid(0x21686148, 0x6449, 0x6E6F, 0x744E, 0x656564454649), "BIOS boot"},
    {Guid(0x0FC63DAF, 0x8483, 0x4772, 0x8E79, 0x3D69D8477DE4), "Linux filesystem"},
    {Guid(0x0657FD6D, 0xA4AB, 0x43C4, 0x84E5, 0x0933C84B4F4F), "Linux swap"},
    {Guid(0xE6D6D379, 0xF507, 0x44C2, 0xA23C, 0x238F2A3DF928), "Linux LVM"},
    {Guid(0xA19D880F, 0x05FC, 0x4D3B, 0xA006, 0x743F0F84911E), "Linux RAID"},
    {Guid(0x48465300, 0x0000, 0x11AA, 0xAA11, 0x00306543ECAC), "Apple HFS+"},
    {Guid(0x7C3457EF, 0x0000, 0x11AA, 0xAA11, 0x00306543ECAC), "Apple APFS"},
};

std::string GptTypeName(ByteSpan guid)
{
    for (const GuidName& known : kGptTypes)
        if (std::memcmp(guid.data, known.bytes.data(), known.bytes.size()) == 0) return known.name;
    // As GUIDs are written: the first three fields from their little-endian bytes.
    char text[48];
    const uint8_t* g = guid.data;
    std::snprintf(text, sizeof text, "type %02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

// ---------------------------------------------------------------------------

struct Crc32Table {
    uint32_t entries[256];
    constexpr Crc32Table() : entries()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
            entries[i] = value;
        }
    }
};
constexpr Crc32Table kCrc32Table;

// Partitions in table order, each checked against the disk and against the
// partitions accepted before it.
class PartitionList {
public:
    explicit PartitionList(uint64_t diskBytes) : diskBytes_(diskBytes) {}

    // firstSector and sectorCount in units of sectorBytes. A partition with a
    // problem already known is passed over as it is.
    void Add(unsigned number, uint64_t firstSector, uint64_t sectorCount, uint32_t sectorBytes, std::string type,
             std::string problem = {})
    {
        Partition partition{number, SaturatingMultiply(firstSector, sectorBytes),
                            SaturatingMultiply(sectorCount, sectorBytes), std::move(type), std::move(problem)};
        if (partition.problem.empty()) partition.problem = ProblemOf(partition);
        if (partition.problem.empty() && partition.byteCount > diskBytes_ - partition.firstByte)
            partition.missingBytes = partition.byteCount - (diskBytes_ - partition.firstByte);
        if (partition.problem.empty())
            accepted_[partition.firstByte] = {partition.firstByte + partition.byteCount, number};
        partitions_.push_back(std::move(partition));
    }
    std::vector<Partition> Take() { return std::move(partitions_); }

private:
    std::string ProblemOf(const Partition& partition) const
    {
        if (partition.firstByte >= diskBytes_) return "starts past the end of the disk";
        const uint64_t end = partition.firstByte + partition.byteCount;
        // The accepted partitions do not overlap, so only the neighbours can.
        const auto next = accepted_.lower_bound(partition.firstByte);
        if (next != accepted_.end() && next->first < end)
            return "overlaps partition " + std::to_string(next->second.number);
        if (next != accepted_.begin() && std::prev(next)->second.end > partition.firstByte)
            return "overlaps partition " + std::to_string(std::prev(next)->second.number);
        return {};
    }

    struct Accepted {
        uint64_t end;
        unsigned number;
    };
    uint64_t diskBytes_;
    std::vector<Partition> partitions_;
    std::map<uint64_t, Accepted> accepted_;  // by first byte
};

std::vector<uint8_t> ReadSector(const VolumeHandle& disk, uint64_t diskBytes, uint64_t offset, uint32_t bytes)
{
    if (offset > diskBytes || bytes > diskBytes - offset) return {};
    std::vector<uint8_t> sector(bytes);
    if (ReadVolumeInto(disk, static_cast<int64_t>(offset), sector.data(), bytes) != bytes) return {};
    return sector;
}

// Adds the logical partitions that the chain of EBRs from the extended
// partition at extendedFirst (in sectors) holds, numbered from 5.
void ReadExtendedChain(const VolumeHandle& disk, uint64_t diskBytes, uint64_t extendedFirst, PartitionList& list,
                       std::vector<std::string>& notes)
{
    std::set<uint64_t> visited;
    unsigned number = 5;
    for (uint64_t ebr = extendedFirst;;) {
        if (!visited.insert(ebr).second) {
            notes.push_back("its chain of extended boot records loops back to the one at byte " +
                            GroupedNumber(ebr * kMbrSectorBytes) + "; the chain ends there");
            return;
        }
        if (visited.size() > MAX_EXTENDED_BOOT_RECORDS) {
            notes.push_back("its chain of extended boot records is longer than " +
                            std::to_string(MAX_EXTENDED_BOOT_RECORDS) + "; the rest is passed over");
            return;
        }
        // ebr is at most 2^33, so its byte offset cannot overflow.
        const std::vector<uint8_t> bytes = ReadSector(disk, diskBytes, ebr * kMbrSectorBytes, kMbrSectorBytes);
        const ByteSpan sector{bytes.data(), bytes.size()};
        if (bytes.empty() || !HasMbrSignature(sector)) {
            const bool pastEnd = ebr * kMbrSectorBytes + kMbrSectorBytes > diskBytes;
            notes.push_back("its extended boot record at byte " + GroupedNumber(ebr * kMbrSectorBytes) +
                            (!bytes.empty() ? " is unsound"
                             : pastEnd      ? " lies past the end of the disk"
                                            : " cannot be read") +
                            "; the chain ends there");
            return;
        }
        const MbrSlot logical = ReadMbrSlot(sector, 0);
        if (!logical.empty())
            list.Add(number++, ebr + logical.firstSector, logical.sectorCount, kMbrSectorBytes,
                     MbrTypeName(logical.type));
        const MbrSlot link = ReadMbrSlot(sector, 1);
        if (link.empty() || !IsExtendedType(link.type)) return;
        ebr = extendedFirst + link.firstSector;
    }
}

// Primary partitions in slot order, then the logical ones of the first
// extended partition. The extended partition holds the logical ones and is no
// volume itself; any later one is passed over.
PartitionTable ReadMbr(const VolumeHandle& disk, uint64_t diskBytes, ByteSpan sector, bool gptMissing)
{
    PartitionTable table;
    PartitionList list(diskBytes);
    std::optional<uint64_t> extendedFirst;
    for (unsigned i = 0; i < Mbr::EntryCount; ++i) {
        const MbrSlot slot = ReadMbrSlot(sector, i);
        if (slot.empty()) continue;
        std::string problem;
        if (slot.firstSector == 0) {
            problem = "starts in the MBR's own sector";
        } else if (IsExtendedType(slot.type)) {
            if (!extendedFirst) {
                extendedFirst = slot.firstSector;
                continue;
            }
            problem = "a second extended partition, whose chain is not read";
        } else if (slot.type == kTypeGptProtective && gptMissing) {
            problem = "no sound GPT header found";
        }
        list.Add(i + 1, slot.firstSector, slot.sectorCount, kMbrSectorBytes, MbrTypeName(slot.type), problem);
    }
    if (extendedFirst) ReadExtendedChain(disk, diskBytes, *extendedFirst, list, table.notes);
    table.partitions = list.Take();
    return table;
}

// A GPT header at lba that is sound, with the entry array it names.
struct GptCopy {
    uint64_t headerOffset;
    std::vector<uint8_t> entries;
    uint32_t entryCount;
    uint32_t entryBytes;
};

std::optional<GptCopy> ReadGptCopy(const VolumeHandle& disk, uint64_t diskBytes, uint32_t sectorBytes, uint64_t lba)
{
    const uint64_t headerOffset = SaturatingMultiply(lba, sectorBytes);
    std::vector<uint8_t> bytes = ReadSector(disk, diskBytes, headerOffset, sectorBytes);
    if (bytes.empty()) return std::nullopt;
    const ByteSpan header{bytes.data(), bytes.size()};
    if (std::memcmp(header.data, GptHeader::Signature, sizeof GptHeader::Signature) != 0) return std::nullopt;
    const uint32_t headerSize = LoadU32(header, GptHeader::HeaderSize);
    if (headerSize < GptHeader::MinimumSize || headerSize > sectorBytes) return std::nullopt;
    const uint32_t storedCrc = LoadU32(header, GptHeader::HeaderCrc);
    std::memset(bytes.data() + GptHeader::HeaderCrc, 0, 4);
    if (Crc32(bytes.data(), headerSize) != storedCrc) return std::nullopt;
    if (LoadU64(header, GptHeader::MyLba) != lba) return std::nullopt;

    const uint32_t entryCount = LoadU32(header, GptHeader::EntryCount);
    const uint32_t entryBytes = LoadU32(header, GptHeader::EntryBytes);
    if (entryBytes < GptEntry::MinimumBytes || entryBytes > MAX_GPT_ENTRY_BYTES || (entryBytes & (entryBytes - 1)) != 0)
        return std::nullopt;
    const uint64_t arrayBytes = uint64_t{entryCount} * entryBytes;
    if (arrayBytes > MAX_GPT_ENTRY_ARRAY_BYTES) return std::nullopt;
    const uint64_t arrayLba = LoadU64(header, GptHeader::EntryArrayLba);
    const uint64_t arrayOffset = SaturatingMultiply(arrayLba, sectorBytes);
    if (arrayLba == 0 || arrayOffset > diskBytes || arrayBytes > diskBytes - arrayOffset) return std::nullopt;
    GptCopy copy{headerOffset, std::vector<uint8_t>(static_cast<size_t>(arrayBytes)), entryCount, entryBytes};
    if (ReadVolumeInto(disk, static_cast<int64_t>(arrayOffset), copy.entries.data(), copy.entries.size()) !=
        copy.entries.size())
        return std::nullopt;
    if (Crc32(copy.entries.data(), copy.entries.size()) != LoadU32(header, GptHeader::EntryArrayCrc))
        return std::nullopt;
    return copy;
}

PartitionTable ReadGptEntries(const GptCopy& copy, uint32_t sectorBytes, uint64_t diskBytes)
{
    PartitionTable table;
    table.scheme = PartitionScheme::Gpt;
    table.sectorBytes = sectorBytes;
    PartitionList list(diskBytes);
    const ByteSpan array{copy.entries.data(), copy.entries.size()};
    static constexpr uint8_t kUnused[16] = {};
    for (uint32_t i = 0; i < copy.entryCount; ++i) {
        const ByteSpan entry = SubSpan(array, uint64_t{i} * copy.entryBytes, copy.entryBytes);
        const ByteSpan type = SubSpan(entry, GptEntry::TypeGuid, 16);
        if (std::memcmp(type.data, kUnused, sizeof kUnused) == 0) continue;
        const uint64_t first = LoadU64(entry, GptEntry::FirstLba);
        const uint64_t last = LoadU64(entry, GptEntry::LastLba);
        if (last < first) {
            list.Add(i + 1, first, 0, sectorBytes, GptTypeName(type), "ends before it starts");
        } else {
            const uint64_t count = last - first == UINT64_MAX ? UINT64_MAX : last - first + 1;
            list.Add(i + 1, first, count, sectorBytes, GptTypeName(type));
        }
    }
    table.partitions = list.Take();
    return table;
}

}  // namespace

const char* SchemeName(PartitionScheme scheme) { return scheme == PartitionScheme::Gpt ? "GPT" : "MBR"; }

uint32_t Crc32(const uint8_t* bytes, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = kCrc32Table.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::optional<PartitionTable> ReadPartitionTable(const VolumeHandle& disk, uint64_t diskBytes)
{
    const std::vector<uint8_t> first = ReadSector(disk, diskBytes, 0, kMbrSectorBytes);
    if (first.empty()) return std::nullopt;
    const ByteSpan sector{first.data(), first.size()};
    const bool mbr = IsMbr(sector);
    bool protective = !HasMbrSignature(sector);
    for (unsigned i = 0; mbr && i < Mbr::EntryCount; ++i)
        protective = protective || ReadMbrSlot(sector, i).type == kTypeGptProtective;
    if (protective) {
        for (const uint32_t sectorBytes : kGptSectorSizes)
            if (std::optional<GptCopy> primary = ReadGptCopy(disk, diskBytes, sectorBytes, 1))
                return ReadGptEntries(*primary, sectorBytes, diskBytes);
        for (const uint32_t sectorBytes : kGptSectorSizes) {
            if (diskBytes / sectorBytes < 3) continue;
            if (std::optional<GptCopy> backup = ReadGptCopy(disk, diskBytes, sectorBytes, diskBytes / sectorBytes - 1)) {
                PartitionTable table = ReadGptEntries(*backup, sectorBytes, diskBytes);
                table.notes.push_back("its primary header is damaged; using the backup header at byte " +
                                      GroupedNumber(backup->headerOffset));
                return table;
            }
        }
    }
    if (!mbr) return std::nullopt;
    return ReadMbr(disk, diskBytes, sector, protective);
}
