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
// Chunks unpacked ahead of a read that reads on in order, per helper: enough
// to keep them busy, few enough that the cache keeps them until they are read.
constexpr uint64_t kAheadPerHelper = 4;

}  // namespace

ChunkedMedia::ChunkedMedia(uint64_t mediaBytes, uint64_t chunkBytes, Unpack unpack, unsigned helperThreads)
    : mediaBytes_(mediaBytes), chunkBytes_(std::max<uint64_t>(chunkBytes, 1)), unpack_(std::move(unpack)),
      slots_(static_cast<size_t>(std::clamp<uint64_t>(kSlotBytes / chunkBytes_, 1, kMostSlots)))
{
    // The read-ahead must fit in half the cache, or it would evict what it unpacked.
    if (slots_.size() < 4 * kAheadPerHelper) helperThreads = 0;
    for (unsigned i = 0; i < helperThreads; ++i) helpers_.emplace_back([this] { Help(); });
}

ChunkedMedia::~ChunkedMedia()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

size_t ChunkedMedia::DamagedChunks() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return failedReads_.size();
}

size_t ChunkedMedia::ChunksUnpacked() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return unpacked_;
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
        const uint64_t chunk = at / chunkBytes_;
        const Bytes bytes = Chunk(chunk);
        if (bytes == nullptr) {
            errno = EIO;
            return done;
        }
        const uint64_t within = at - chunk * chunkBytes_;
        const size_t got = static_cast<size_t>(std::min<uint64_t>(size - done, chunkBytes_ - within));
        std::memcpy(buffer + done, bytes->data() + within, got);
        done += got;
    }
    errno = saved;
    return done;
}

ChunkedMedia::Bytes ChunkedMedia::Cached(uint64_t chunk)
{
    ++uses_;
    for (Slot& slot : slots_) {
        if (slot.chunk == chunk) {
            slot.lastUse = uses_;
            return slot.bytes;
        }
    }
    return nullptr;
}

void ChunkedMedia::Keep(uint64_t chunk, Bytes bytes)
{
    inFlight_.erase(chunk);
    if (bytes == nullptr) {
        damaged_.insert(chunk);
    } else {
        ++unpacked_;
        Slot* oldest = &slots_[0];
        for (Slot& slot : slots_)
            if (slot.lastUse < oldest->lastUse) oldest = &slot;
        *oldest = Slot{chunk, ++uses_, std::move(bytes)};
    }
    settled_.notify_all();
}

ChunkedMedia::Bytes ChunkedMedia::UnpackNow(uint64_t chunk)
{
    auto out = std::make_shared<std::vector<uint8_t>>();
    const uint64_t wanted = std::min(chunkBytes_, mediaBytes_ - chunk * chunkBytes_);
    if (!unpack_(chunk, *out) || out->size() < wanted) return nullptr;
    return out;
}

ChunkedMedia::Bytes ChunkedMedia::Chunk(uint64_t chunk)
{
    std::unique_lock<std::mutex> hold(lock_);
    if (!helpers_.empty() && readAhead_.load(std::memory_order_relaxed)) ReadAhead(chunk);
    for (;;) {
        if (Bytes bytes = Cached(chunk)) return bytes;
        if (damaged_.count(chunk) != 0) {
            failedReads_.insert(chunk);
            return nullptr;
        }
        if (inFlight_.count(chunk) == 0) {
            inFlight_.insert(chunk);
            break;
        }
        // Queued ahead but not yet taken by a helper: this read unpacks it
        // itself rather than wait behind the queue.
        const auto queued = std::find(ahead_.begin(), ahead_.end(), chunk);
        if (queued != ahead_.end()) {
            ahead_.erase(queued);
            break;
        }
        settled_.wait(hold);
    }
    hold.unlock();
    Bytes bytes = UnpackNow(chunk);
    hold.lock();
    Keep(chunk, bytes);
    if (bytes == nullptr) failedReads_.insert(chunk);
    return bytes;
}

void ChunkedMedia::ReadAhead(uint64_t at)
{
    // Reads that go on in order keep the helpers a window ahead of them; a
    // read elsewhere starts the window anew.
    const uint64_t window = kAheadPerHelper * helpers_.size();
    const bool inOrder = lastAt_ != UINT64_MAX && at >= lastAt_ && at - lastAt_ <= window;
    lastAt_ = at;
    if (!inOrder || aheadTo_ <= at) aheadTo_ = at + 1;
    if (!inOrder) return;
    const uint64_t chunks = (mediaBytes_ + chunkBytes_ - 1) / chunkBytes_;
    const uint64_t end = std::min(chunks, at + 1 + window);
    bool queued = false;
    for (uint64_t next = aheadTo_; next < end; ++next) {
        if (inFlight_.count(next) != 0 || damaged_.count(next) != 0) continue;
        bool kept = false;
        for (const Slot& slot : slots_) kept = kept || slot.chunk == next;
        if (kept) continue;
        inFlight_.insert(next);
        ahead_.push_back(next);
        queued = true;
    }
    aheadTo_ = std::max(aheadTo_, end);
    if (queued) queued_.notify_all();
}

void ChunkedMedia::Help()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        queued_.wait(hold, [this] { return stopping_ || !ahead_.empty(); });
        if (stopping_) return;
        const uint64_t chunk = ahead_.front();
        ahead_.pop_front();
        hold.unlock();
        Bytes bytes = UnpackNow(chunk);
        hold.lock();
        Keep(chunk, std::move(bytes));
    }
}
