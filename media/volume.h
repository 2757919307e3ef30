// The volume: media opened once, read by offset, closed once. A window onto
// part of it (a partition of a disk) reads as a volume of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class Media;

// Offsets are from the window's first byte, and nothing past its last byte is
// read. An opened volume is a window onto all of its media.
struct VolumeHandle {
    Media* media = nullptr;
    uint64_t start = 0;                // in the image or device
    std::optional<uint64_t> byteCount;  // none: up to the end of the image or device
    // The media's size as opened. A window that runs past it (a partition of
    // a disk image cut short) reads its missing bytes as bad sectors.
    std::optional<uint64_t> mediaBytes;
};

// The volume's fixed name: drive H unless the build names another
// (RAWTREE_VOLUME_DRIVE in CMake). Off Windows it is a file of this literal
// name in the working directory, usually a link to an image or a device.
#ifndef RAWTREE_VOLUME_DRIVE
#define RAWTREE_VOLUME_DRIVE "H"
#endif
inline constexpr const char* VOLUME_PATH = "\\\\.\\" RAWTREE_VOLUME_DRIVE ":";

// Opens the media path names, in whatever form it is (media/media.h);
// refusedByItsForm as for OpenMedia.
bool OpenVolume(const char* path, VolumeHandle& volume, bool* refusedByItsForm = nullptr);
// Closes the media; not for a window made by VolumeWindow.
void CloseVolume(VolumeHandle& volume);
int VolumeLastError();

// Bytes [start, start + byteCount) of volume, as a volume: the same file, read
// at the window's offsets, and never past its end. It needs no closing; it
// may be used while volume stays open.
VolumeHandle VolumeWindow(const VolumeHandle& volume, uint64_t start, uint64_t byteCount);

// The window's size, or that of the image or device when the system can tell it.
std::optional<uint64_t> VolumeSize(const VolumeHandle& volume);

// How many of the window's bytes lie past the end of its media (none when
// either size is unknown): they read as bad sectors.
uint64_t VolumeMissingBytes(const VolumeHandle& volume);

// The window's bytes that its media holds: VolumeSize less the missing ones.
std::optional<uint64_t> VolumeHeldBytes(const VolumeHandle& volume);

// A fresh zeroed buffer of size bytes filled from offset. Whatever cannot be
// read (a negative offset, the end of the volume, a read error) stays zero.
std::vector<uint8_t> ReadVolume(const VolumeHandle& volume, int64_t offset, size_t size);

// Fills buffer from offset, leaving unread bytes as they are. Returns the
// number of bytes read. A read that reaches a window's missing bytes stops
// there and fails as a bad sector does (EIO).
size_t ReadVolumeInto(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size);

// Fills buffer from offset with the bytes the system holds in memory already
// (Media::ReadAtIfCached), never waiting for the disk; returns how many.
// Nothing of a window's missing bytes or outside it. Leaves the last error
// code as it was.
size_t ReadVolumeIfCached(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size);

// Whether the last bytes (4 KiB at most) of [offset, offset + size) are in
// memory already: then, warm, the rest nearly always are, and a hint for them
// would only cost the system a look through what it holds.
bool VolumeEndIsCached(const VolumeHandle& volume, int64_t offset, uint64_t size);

// Bytes of the volume that will be read soon, for the media to start reading
// (Media::WillRead); what lies outside the window is left out.
void HintVolumeRead(const VolumeHandle& volume, int64_t offset, uint64_t size);

// Bytes of the volume the run will read later (Media::WillReadLater).
void HintVolumeReadLater(const VolumeHandle& volume, int64_t offset, uint64_t size);
