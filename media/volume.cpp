#include "media/volume.h"

#include <algorithm>

#include "media/media.h"
#include "media/platform.h"

bool OpenVolume(const char* path, VolumeHandle& volume)
{
    volume = VolumeHandle{OpenMedia(path).release(), 0, std::nullopt};
    return volume.media != nullptr;
}

void CloseVolume(VolumeHandle& volume)
{
    delete volume.media;
    volume.media = nullptr;
}

int VolumeLastError() { return PlatformLastError(); }

VolumeHandle VolumeWindow(const VolumeHandle& volume, uint64_t start, uint64_t byteCount)
{
    // A window inside a window stays inside both.
    uint64_t count = byteCount;
    if (volume.byteCount) count = start >= *volume.byteCount ? 0 : std::min(count, *volume.byteCount - start);
    return VolumeHandle{volume.media, volume.start + start, count};
}

std::optional<uint64_t> VolumeSize(const VolumeHandle& volume)
{
    if (volume.byteCount) return volume.byteCount;
    if (volume.media == nullptr) return std::nullopt;
    return volume.media->Size();
}

namespace {

// How many of size bytes at offset lie inside the window; 0 for none.
uint64_t InWindow(const VolumeHandle& volume, int64_t offset, uint64_t size)
{
    if (offset < 0 || volume.media == nullptr) return 0;
    const uint64_t at = static_cast<uint64_t>(offset);
    if (!volume.byteCount) return size;
    return at >= *volume.byteCount ? 0 : std::min(size, *volume.byteCount - at);
}

}  // namespace

size_t ReadVolumeInto(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size)
{
    const uint64_t inside = InWindow(volume, offset, size);
    if (inside == 0) return 0;
    return volume.media->ReadAt(volume.start + static_cast<uint64_t>(offset), buffer, static_cast<size_t>(inside));
}

std::vector<uint8_t> ReadVolume(const VolumeHandle& volume, int64_t offset, size_t size)
{
    std::vector<uint8_t> buffer(size);
    ReadVolumeInto(volume, offset, buffer.data(), size);
    return buffer;
}
