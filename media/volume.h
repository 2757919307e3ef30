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
};

// The volume's fixed name: drive H unless the build names another
// (RAWTREE_VOLUME_DRIVE in CMake). Off Windows it is a file of this literal
// name in the working directory, usually a link to an image or a device.
#ifndef RAWTREE_VOLUME_DRIVE
#define RAWTREE_VOLUME_DRIVE "H"
#endif
inline constexpr const char* VOLUME_PATH = "\\\\.\\" RAWTREE_VOLUME_DRIVE ":";

// Opens the media path names, in whatever form it is (media/media.h).
bool OpenVolume(const char* path, VolumeHandle& volume);
// Closes the media; not for a window made by VolumeWindow.
void CloseVolume(VolumeHandle& volume);
int VolumeLastError();

// Bytes [start, start + byteCount) of volume, as a volume: the same file, read
// at the window's offsets, and never past its end. It needs no closing; it
// may be used while volume stays open.
VolumeHandle VolumeWindow(const VolumeHandle& volume, uint64_t start, uint64_t byteCount);

// The window's size, or that of the image or device when the system can tell it.
std::optional<uint64_t> VolumeSize(const VolumeHandle& volume);

// A fresh zeroed buffer of size bytes filled from offset. Whatever cannot be
// read (a negative offset, the end of the volume, a read error) stays zero.
std::vector<uint8_t> ReadVolume(const VolumeHandle& volume, int64_t offset, size_t size);

// Fills buffer from offset, leaving unread bytes as they are. Returns the
// number of bytes read.
size_t ReadVolumeInto(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size);
