// EnCase evidence files (E01, E02, ...) as media, read through libewf.
// Built only with RAWTREE_EWF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/media.h"

struct PlatformFile;

// "EVF", 0x09, 0x0D, 0x0A, 0xFF, 0x00: the first bytes of every segment file.
inline constexpr uint8_t EWF_SIGNATURE[8] = {'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};

// Opens the image whose segment file path names, finding the other segments
// next to it. Says on standard error that it is an EWF image. An image whose
// last segments are missing, or whose segments end in one cut short, is read
// for the chunks the segments before hold: the rest read as bad sectors
// (errno EIO), and standard error names the segment and the bytes lost. An
// image that cannot be read (a segment missing before others, which libewf
// does not open, or a file libewf refuses) is said on standard error and
// nullptr returned, with error set to the system error code that the open
// failure reports.
// A chunk that fails its checksum or does not decompress fails its bytes'
// reads as a bad sector does (errno EIO). When closed, says on standard error
// how many chunks failed, if any did.
std::unique_ptr<Media> OpenEwfMedia(const char* path, int& error);

// The name of the segment that follows name in EWF naming: .E01 to .E99,
// then .EAA to .EZZ, .FAA and on (the letters' case kept).
std::string EwfNextSegmentName(const std::string& name);

// Whether a segment file, as the chain of its sections shows, is whole, and
// whether another segment follows it. chunks, when given, is set to the
// number of chunks its "table" sections list, counting only the tables wholly
// in the file: what libewf reads of a segment cut short.
// tables, when given, has each such table appended, its chunks numbered on
// from firstChunk, as segment's; and entries, when given, each such table's
// entries as read and checked here, as far as mostEntries allows a table
// whole (the table's heldAt says where its own begin).
enum class EwfSegmentEnd { Last, More, Truncated };
struct EwfChunkTable {
    uint64_t firstChunk = 0;  // the set's number of its first chunk
    uint64_t entriesAt = 0;   // where its entries lie in the segment file
    uint64_t base = 0;        // what the entries' offsets count from
    uint64_t end = 0;         // where its last chunk ends
    uint32_t count = 0;       // entries
    uint32_t segment = 0;
    uint64_t heldAt = UINT64_MAX;  // where its entries begin among those held, if they are
};
EwfSegmentEnd EwfCheckSegment(PlatformFile* segmentFile, uint64_t fileBytes, uint64_t* chunks = nullptr,
                              std::vector<EwfChunkTable>* tables = nullptr, uint32_t segment = 0,
                              uint64_t firstChunk = 0, std::vector<uint32_t>* entries = nullptr,
                              size_t mostEntries = 0);

// The place of an EWF segment name in its set (.E01 is 1, .EAA is 100), or 0
// when name is not one; first is the set's first letter (E, e, s, L...).
uint64_t EwfSegmentOrdinal(const std::string& name, char first);

