/*
 * Reads a volume as a window onto a Media object, adding the window's start to each offset.
 * OpenVolume creates the media, VolumeWindow makes narrower handles that share its pointer, and
 * CloseVolume deletes it, which ends the use of those windows too. Reads go through PlaceRead,
 * which clips them to the window and finds where the media's bytes end. The media's size is taken
 * once, at opening, and copied into each window.
 */
#include "media/volume.h"

#include <algorithm>

#include "media/media.h"
#include "media/platform/platform.h"

bool OpenVolume(const char* path, VolumeHandle& volume, bool* refusedByItsForm)
{
    // The handle takes ownership as a plain pointer, and nothing deletes the media until
    // CloseVolume.
    volume = VolumeHandle{OpenMedia(path, refusedByItsForm).release(), 0, std::nullopt, std::nullopt};
    if (volume.media == nullptr) return false;
    volume.mediaBytes = volume.media->Size();
    return true;
}

void CloseVolume(VolumeHandle& volume)
{
    delete volume.media;
    // Later reads through this handle find null and return nothing, but windows made from it still
    // hold the old pointer.
    volume.media = nullptr;
}

int VolumeLastError() { return PlatformLastError(); }

VolumeHandle VolumeWindow(const VolumeHandle& volume, uint64_t start, uint64_t byteCount)
{
    // A window inside a window stays inside both.
    uint64_t count = byteCount;
    // In a window of 1000 bytes, 300 bytes at 900 become 100, and a start at 1000 or later gives
    // an empty window.
    if (volume.byteCount) count = start >= *volume.byteCount ? 0 : std::min(count, *volume.byteCount - start);
    return VolumeHandle{volume.media, volume.start + start, count, volume.mediaBytes};
}

std::optional<uint64_t> VolumeSize(const VolumeHandle& volume)
{
    if (volume.byteCount) return volume.byteCount;
    if (volume.media == nullptr) return std::nullopt;
    return volume.media->Size();
}

uint64_t VolumeMissingBytes(const VolumeHandle& volume)
{
    if (!volume.byteCount || !volume.mediaBytes) return 0;
    // With media of 1000 bytes, a window of 500 at 800 holds 200 and misses 300.
    const uint64_t held = volume.start >= *volume.mediaBytes ? 0 : *volume.mediaBytes - volume.start;
    return *volume.byteCount > held ? *volume.byteCount - held : 0;
}

std::optional<uint64_t> VolumeHeldBytes(const VolumeHandle& volume)
{
    const std::optional<uint64_t> size = VolumeSize(volume);
    if (!size) return size;
    // Cannot wrap: the missing bytes are at most the window's count, and 0 when it has none.
    return *size - VolumeMissingBytes(volume);
}

namespace {

// How many of size bytes at offset lie inside the window; 0 for none.
uint64_t InWindow(const VolumeHandle& volume, int64_t offset, uint64_t size)
{
    // Null media counts as nothing inside, which lets the callers use volume.media without a test
    // of their own once the result is above 0.
    if (offset < 0 || volume.media == nullptr) return 0;
    const uint64_t at = static_cast<uint64_t>(offset);
    if (!volume.byteCount) return size;
    return at >= *volume.byteCount ? 0 : std::min(size, *volume.byteCount - at);
}

}  // namespace

namespace {

// Where a read falls in the window: its offset, how many of its bytes lie
// inside, and where the image's bytes end (the rest is missing).
struct WindowRead {
    uint64_t at = 0, inside = 0, held = 0;
};

WindowRead PlaceRead(const VolumeHandle& volume, int64_t offset, size_t size)
{
    WindowRead read;
    read.inside = InWindow(volume, offset, size);
    if (read.inside == 0) return read;
    read.at = static_cast<uint64_t>(offset);
    const uint64_t missing = VolumeMissingBytes(volume);
    // The largest value stands for no known end, so comparisons with held let the read through.
    // The count is present whenever missing is not 0.
    read.held = missing == 0 ? UINT64_MAX : *volume.byteCount - missing;
    return read;
}

}  // namespace

size_t ReadVolumeInto(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size)
{
    const auto [at, inside, held] = PlaceRead(volume, offset, size);
    if (inside == 0) return 0;
    if (at + inside <= held)
        return volume.media->ReadAt(volume.start + at, buffer, static_cast<size_t>(inside));
    // The image ends inside the window: what it holds, then a bad sector.
    const size_t present = at >= held ? 0 : static_cast<size_t>(held - at);
    // With held at 200, a read of 100 bytes at 150 asks the media for 50.
    const size_t got = present == 0 ? 0 : volume.media->ReadAt(volume.start + at, buffer, present);
    // Set only when all the present bytes arrived; after a shorter read, whatever error the media
    // left is kept.
    if (got == present) PlatformSetLastError(PlatformBadSectorError());
    return got;
}

std::vector<uint8_t> ReadVolume(const VolumeHandle& volume, int64_t offset, size_t size)
{
    std::vector<uint8_t> buffer(size);
    ReadVolumeInto(volume, offset, buffer.data(), size);
    return buffer;
}

size_t ReadVolumeIfCached(const VolumeHandle& volume, int64_t offset, uint8_t* buffer, size_t size)
{
    const auto [at, inside, held] = PlaceRead(volume, offset, size);
    // Once this test passes, held - at below cannot wrap.
    if (inside == 0 || at >= held) return 0;
    // The missing bytes are the ordered reader's, to fail as bad sectors.
    const size_t present = static_cast<size_t>(std::min(inside, held - at));
    return volume.media->ReadAtIfCached(volume.start + at, buffer, present);
}

bool VolumeEndIsCached(const VolumeHandle& volume, int64_t offset, uint64_t size)
{
    const size_t length = static_cast<size_t>(std::min<uint64_t>(size, 4096));
    if (length == 0) return false;
    // Only the tail is placed: for 10000 bytes at 0, that is 4096 bytes at 5904.
    const auto [at, inside, held] = PlaceRead(volume, offset + static_cast<int64_t>(size - length), length);
    // The whole tail must lie inside the window and before the media's end; a tail cut by either
    // answers false.
    return inside == length && at < held && held - at >= length && volume.media->IsInMemory(volume.start + at, length);
}

void HintVolumeRead(const VolumeHandle& volume, int64_t offset, uint64_t size)
{
    // Clipped to the window but not to the media's end, so a hint may reach into the missing
    // bytes.
    const uint64_t inside = InWindow(volume, offset, size);
    if (inside == 0) return;
    volume.media->WillRead(volume.start + static_cast<uint64_t>(offset), inside);
}

void HintVolumeReadLater(const VolumeHandle& volume, int64_t offset, uint64_t size)
{
    const uint64_t inside = InWindow(volume, offset, size);
    if (inside == 0) return;
    volume.media->WillReadLater(volume.start + static_cast<uint64_t>(offset), inside);
}
