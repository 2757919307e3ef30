// The partition table of a whole disk: an MBR with its chain of extended boot
// records, or a GPT (its primary header, or its backup when that is
// damaged), on logical sectors of 512 or 4096 bytes. Every read stays inside
// the disk, and the memory a table takes is bounded whatever it claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/volume.h"

enum class PartitionScheme { Mbr, Gpt };

// "MBR" or "GPT".
const char* SchemeName(PartitionScheme scheme);

struct Partition {
    // MBR: 1 to 4 for the primary entries, by slot, then 5, 6, ... for the
    // logical partitions in the order of their chain. GPT: the entry's index
    // in the entry array, plus one.
    unsigned number = 0;
    uint64_t firstByte = 0;
    uint64_t byteCount = 0;
    std::string type;     // what the table says it is: "type 0x07 (NTFS, exFAT or HPFS)", "Microsoft basic data"
    std::string problem;  // why the table's own bounds rule it out ("starts past the end of the disk"), or empty
    // How far it runs past the end of the image or device (an acquisition cut
    // short): those bytes read as bad sectors, and the rest is listed.
    uint64_t missingBytes = 0;
};

struct PartitionTable {
    PartitionScheme scheme = PartitionScheme::Mbr;
    uint32_t sectorBytes = 512;
    std::vector<Partition> partitions;  // in table order; empty entries left out
    std::vector<std::string> notes;     // about the table itself: a backup header in use, a chain cut short
};

// Bounds on what a table may claim.
inline constexpr unsigned MAX_EXTENDED_BOOT_RECORDS = 256;          // the chain ends after this many
inline constexpr uint64_t MAX_GPT_ENTRY_ARRAY_BYTES = uint64_t{1} << 20;  // larger: the header is unsound
inline constexpr uint32_t MAX_GPT_ENTRY_BYTES = 4096;

// The table at the start of disk (diskBytes long), when it has one. A GPT
// needs the protective MBR's 0xEE entry, or no MBR at all.
std::optional<PartitionTable> ReadPartitionTable(const VolumeHandle& disk, uint64_t diskBytes);

// CRC-32 as GPT uses it (IEEE 802.3, reflected, initial and final XOR ~0).
uint32_t Crc32(const uint8_t* bytes, size_t size);
