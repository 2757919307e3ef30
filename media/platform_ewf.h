// EnCase evidence files (E01, E02, ...) as a volume source, read through
// libewf. Only the platform layer uses this: to everything above it an EWF
// image is a volume like any other. Built only with RAWTREE_EWF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct EwfImage;

// "EVF", 0x09, 0x0D, 0x0A, 0xFF, 0x00: the first bytes of every segment file.
inline constexpr uint8_t EWF_SIGNATURE[8] = {'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};

// Opens the image whose segment file path names, finding the other segments
// next to it. Says on standard error that it is an EWF image, or, when it
// cannot be read whole (a missing or truncated segment, a file libewf
// refuses), why not. nullptr then, with error set to the system error code
// that the open failure reports.
EwfImage* EwfOpen(const char* path, int& error);

// Reads up to size bytes of media data at offset. Returns the number of bytes
// read: fewer at the end of the media, and before the first chunk in the
// range that fails its checksum or does not decompress, which fails the read
// as a bad sector does (errno EIO).
size_t EwfReadAt(EwfImage* image, uint64_t offset, uint8_t* buffer, size_t size);

uint64_t EwfMediaSize(const EwfImage* image);

// Says on standard error how many chunks failed, if any did, and closes.
void EwfClose(EwfImage* image);

// The name of the segment that follows name in EWF naming: .E01 to .E99,
// then .EAA to .EZZ, .FAA and on (the letters' case kept).
std::string EwfNextSegmentName(const std::string& name);

// Whether a segment file, as the chain of its sections shows, is whole, and
// whether another segment follows it.
enum class EwfSegmentEnd { Last, More, Truncated };
EwfSegmentEnd EwfCheckSegment(int descriptor, uint64_t fileBytes);
