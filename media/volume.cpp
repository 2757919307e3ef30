#include "media/volume.h"

#include <algorithm>

#include "media/platform.h"

bool OpenVolume(const char* path, VolumeHandle& volume)
{
    volume = VolumeHandle{PlatformOpenForReading(path), 0, std::nullopt};
    return volume.file != nullptr;
}

void CloseVolume(VolumeHandle& volume)
{
    if (volume.file != nullptr) PlatformClose(volume.file);
    volume.file = nullptr;
}

int VolumeLastError() { return PlatformLastError(); }

VolumeHandle VolumeWindow(const VolumeHandle& volume, uint64_t start, uint64_t byteCount)
{
    // A window inside a window stays inside both.
    uint64_t count = byteCount;
    if (volume.byteCount) count = start >= *volume.byteCount ? 0 : std::min(count, *volume.byteCount - start);
    return VolumeHandle{volume.file, volume.start + start, count};
}

std::optional<uint64_t> VolumeSize(const VolumeHandle& volume)
{
    if (volume.byteCount) return volume.byteCount;
    uint64_t bytes = 0;
    if (volume.file == nullptr || !PlatformVolumeSize(volume.file, bytes)) return std::nullopt;
    return bytes;
}

namespace {

// How many of size bytes at offset lie inside the window; 0 for none.
uint64_t InWindow(const VolumeHandle& volume, int64_t offset, uint64_t size)
{
    if (offset < 0 || volume.file == nullptr) return 0;
    const uint64_t at = static_cast<uint64_t>(offset);
    if (!volume.byteCount) return size;
    return at >= *volume.byteCount ? 0 : std::min(size, *volume.byteCount - at);
}

}  // namespace

size_t ReadVolumeInto(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size)
{
    const uint64_t inside = InWindow(volume, offset, size);
    if (inside == 0) return 0;
    return PlatformReadAt(volume.file, volume.start + static_cast<uint64_t>(offset), buffer,
                          static_cast<size_t>(inside));
}

std::vector<uint8_t> ReadVolume(const VolumeHandle& volume, int64_t offset, size_t size)
{
    std::vector<uint8_t> buffer(size);
    ReadVolumeInto(volume, offset, buffer.data(), size);
    return buffer;
}
