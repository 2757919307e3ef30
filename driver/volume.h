// The raw volume: opened once, read by absolute offset, closed once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct PlatformFile;

struct VolumeHandle {
    PlatformFile* file = nullptr;
};

// The volume's fixed name: drive H unless the build names another
// (RAWTREE_VOLUME_DRIVE in CMake). Off Windows it is a file of this literal
// name in the working directory, usually a link to an image or a device.
#ifndef RAWTREE_VOLUME_DRIVE
#define RAWTREE_VOLUME_DRIVE "H"
#endif
inline constexpr const char* VOLUME_PATH = "\\\\.\\" RAWTREE_VOLUME_DRIVE ":";

bool OpenVolume(const char* path, VolumeHandle& volume);
void CloseVolume(VolumeHandle& volume);
int VolumeLastError();

// The size of the image or device, when the system can tell it.
std::optional<uint64_t> VolumeSize(const VolumeHandle& volume);

// A fresh zeroed buffer of size bytes filled from offset. Whatever cannot be
// read (a negative offset, the end of the volume, a read error) stays zero.
std::vector<uint8_t> ReadVolume(const VolumeHandle& volume, int64_t offset, size_t size);

// Fills buffer from offset, leaving unread bytes as they are. Returns the
// number of bytes read.
size_t ReadVolumeInto(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size);
