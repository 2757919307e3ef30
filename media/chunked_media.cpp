#include "media/chunked_media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Unpacked chunks kept whole for reads that come back to them: the $MFT
// pass's pieces cross chunk boundaries, and index blocks lie several to a
// chunk. 128 chunks of 32 KiB take 4 MiB.
constexpr size_t kMostSlots = 128;
constexpr uint64_t kSlotBytes = uint64_t{4} << 20;

}  // namespace

ChunkedMedia::ChunkedMedia(uint64_t mediaBytes, uint64_t chunkBytes, Unpack unpack)
    : mediaBytes_(mediaBytes), chunkBytes_(std::max<uint64_t>(chunkBytes, 1)), unpack_(std::move(unpack)),
      slots_(static_cast<size_t>(std::clamp<uint64_t>(kSlotBytes / chunkBytes_, 1, kMostSlots)))
{
}

size_t ChunkedMedia::ReadAt(uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset >= mediaBytes_) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, mediaBytes_ - offset));
    // The unpacking may leave errno changed even when it succeeds; the last
    // error stays the caller's own unless a chunk fails.
    const int saved = errno;
    size_t done = 0;
    while (done < size) {
        const uint64_t at = offset + done;
        const Slot* slot = Chunk(at / chunkBytes_);
        if (slot == nullptr) {
            errno = EIO;
            return done;
        }
        const uint64_t within = at - slot->chunk * chunkBytes_;
        const size_t got = static_cast<size_t>(std::min<uint64_t>(size - done, chunkBytes_ - within));
        std::memcpy(buffer + done, slot->bytes.data() + within, got);
        done += got;
    }
    errno = saved;
    return done;
}

const ChunkedMedia::Slot* ChunkedMedia::Chunk(uint64_t chunk)
{
    ++uses_;
    Slot* oldest = &slots_[0];
    for (Slot& slot : slots_) {
        if (slot.chunk == chunk) {
            slot.lastUse = uses_;
            return &slot;
        }
        if (slot.lastUse < oldest->lastUse) oldest = &slot;
    }
    if (damaged_.count(chunk) != 0) return nullptr;
    oldest->chunk = UINT64_MAX;
    const uint64_t start = chunk * chunkBytes_;
    const uint64_t wanted = std::min(chunkBytes_, mediaBytes_ - start);
    if (!unpack_(chunk, oldest->bytes) || oldest->bytes.size() < wanted) {
        damaged_.insert(chunk);
        return nullptr;
    }
    ++unpacked_;
    oldest->chunk = chunk;
    oldest->lastUse = uses_;
    return oldest;
}
