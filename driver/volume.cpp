/*
 * Puts the platform's file calls behind a VolumeHandle whose null file means closed. ReadVolume
 * goes through ReadVolumeInto, which answers a negative offset, a closed volume or an empty
 * request with 0 itself.
 */
#include "driver/volume.h"

#include "driver/platform.h"

bool OpenVolume(const char* path, VolumeHandle& volume)
{
    volume.file = PlatformOpenForReading(path);
    return volume.file != nullptr;
}

void CloseVolume(VolumeHandle& volume)
{
    if (volume.file != nullptr) PlatformClose(volume.file);
    // With the pointer cleared, a second close does nothing instead of freeing the file twice.
    volume.file = nullptr;
}

int VolumeLastError() { return PlatformLastError(); }

std::optional<uint64_t> VolumeSize(const VolumeHandle& volume)
{
    uint64_t bytes = 0;
    if (volume.file == nullptr || !PlatformVolumeSize(volume.file, bytes)) return std::nullopt;
    return bytes;
}

size_t ReadVolumeInto(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size)
{
    if (offset < 0 || volume.file == nullptr || size == 0) return 0;
    return PlatformReadAt(volume.file, static_cast<uint64_t>(offset), buffer, size);
}

std::vector<uint8_t> ReadVolume(const VolumeHandle& volume, int64_t offset, size_t size)
{
    std::vector<uint8_t> buffer(size);
    // The byte count is dropped here, so a short read shows only as trailing zeros.
    ReadVolumeInto(volume, offset, buffer.data(), size);
    return buffer;
}
