#include "media/chunked_media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Unpacked chunks kept whole for reads that come back to them: the $MFT
// pass's pieces cross chunk boundaries, and index blocks lie several to a
// chunk. Half of them may be chunks unpacked ahead and not yet read: the
// index pass announces two batches of 64 blocks ahead, each block in a chunk
// of its own at worst. 256 chunks of 32 KiB take 8 MiB.
constexpr size_t kMostSlots = 256;
constexpr uint64_t kSlotBytes = uint64_t{8} << 20;
// Chunks unpacked ahead of a read that reads on in order, per helper: enough
// to keep them busy, few enough that the cache keeps them until they are read.
constexpr uint64_t kAheadPerHelper = 8;
// What a helper takes from the queue at once, at most: 8 chunks of 32 KiB,
// one of 256 KiB or more.
constexpr uint64_t kTakenBytes = uint64_t{256} << 10;
constexpr size_t kTakenAtOnce = 8;

}  // namespace

ChunkedMedia::ChunkedMedia(uint64_t mediaBytes, uint64_t chunkBytes, Unpack unpack, unsigned helperThreads,
                           uint64_t cacheBytes)
    : mediaBytes_(mediaBytes), chunkBytes_(std::max<uint64_t>(chunkBytes, 1)), unpack_(std::move(unpack)),
      slots_(static_cast<size_t>(
          std::clamp<uint64_t>((cacheBytes == 0 ? kSlotBytes : cacheBytes) / chunkBytes_, 1, kMostSlots)))
{
    // The read-ahead must fit in half the cache, or it would evict what it
    // unpacked: large chunks have fewer ahead per helper, and fewer helpers.
    window_ = std::min<uint64_t>(kAheadPerHelper * helperThreads, slots_.size() / 2);
    takenAtOnce_ = static_cast<size_t>(std::clamp<uint64_t>(kTakenBytes / chunkBytes_, 1, kTakenAtOnce));
    helperThreads = static_cast<unsigned>(std::min<uint64_t>(helperThreads, window_));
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
    const auto found = where_.find(chunk);
    if (found == where_.end()) return nullptr;
    Slot& slot = slots_[found->second];
    slot.used = true;
    slot.unread = false;
    return slot.bytes;
}

void ChunkedMedia::Keep(uint64_t chunk, Bytes bytes, bool ahead)
{
    inFlight_.erase(chunk);
    if (ahead) --aheadHeld_;
    if (bytes == nullptr) {
        damaged_.insert(chunk);
    } else {
        ++unpacked_;
        // A clock's hand goes round the slots: one read since the hand last
        // passed is spared once more, and so is one unpacked ahead and not
        // yet read, for as long as a read could still come for it (the reads
        // it was unpacked for may not all come). Twice round, any goes.
        const auto spared = [this](const Slot& slot) { return slot.unread && unpacked_ - slot.keptAt < slots_.size(); };
        size_t victim = hand_;
        for (size_t tries = 0; tries < 2 * slots_.size(); ++tries) {
            victim = hand_;
            hand_ = (hand_ + 1) % slots_.size();
            Slot& slot = slots_[victim];
            if (slot.chunk == UINT64_MAX) break;
            if (spared(slot)) continue;
            if (!slot.used) break;
            slot.used = false;
        }
        Slot& slot = slots_[victim];
        if (slot.chunk != UINT64_MAX) where_.erase(slot.chunk);
        slot = Slot{chunk, false, std::move(bytes), ahead, unpacked_};
        where_[chunk] = victim;
    }
    if (waiting_ > 0) settled_.notify_all();
}

void ChunkedMedia::Wake()
{
    // An idle helper is woken for each full take queued, not for each
    // chunk: a wake-up costs about as much as unpacking a chunk that is only
    // checked, helpers at work take on the queue as they finish, and a read
    // that finds its chunk still queued unpacks it itself.
    const size_t takes = std::min(idle_, ahead_.size() / takenAtOnce_);
    for (size_t woken = 0; woken < takes; ++woken) queued_.notify_one();
}

void ChunkedMedia::Queue(uint64_t chunk)
{
    inFlight_.insert(chunk);
    ahead_.push_back(chunk);
    ++aheadHeld_;
}

void ChunkedMedia::WillRead(uint64_t offset, uint64_t size)
{
    if (helpers_.empty() || !readAhead_.load(std::memory_order_relaxed) || size == 0 || offset >= mediaBytes_) return;
    const uint64_t last = (offset + std::min(size, mediaBytes_ - offset) - 1) / chunkBytes_;
    size_t queued = 0;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (uint64_t chunk = offset / chunkBytes_; chunk <= last && aheadHeld_ < slots_.size() / 2; ++chunk) {
            if (where_.count(chunk) != 0 || inFlight_.count(chunk) != 0 || damaged_.count(chunk) != 0) continue;
            Queue(chunk);
            ++queued;
        }
        if (queued > 0) Wake();
    }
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
            --aheadHeld_;
            break;
        }
        ++waiting_;
        settled_.wait(hold);
        --waiting_;
    }
    hold.unlock();
    Bytes bytes = UnpackNow(chunk);
    hold.lock();
    Keep(chunk, bytes, false);
    if (bytes == nullptr) failedReads_.insert(chunk);
    return bytes;
}

void ChunkedMedia::ReadAhead(uint64_t at)
{
    // Reads that go on in order keep the helpers a window ahead of them; a
    // read elsewhere starts the window anew.
    const uint64_t window = window_;
    const bool inOrder = lastAt_ != UINT64_MAX && at >= lastAt_ && at - lastAt_ <= window;
    lastAt_ = at;
    if (!inOrder || aheadTo_ <= at) aheadTo_ = at + 1;
    if (!inOrder) return;
    const uint64_t chunks = (mediaBytes_ + chunkBytes_ - 1) / chunkBytes_;
    const uint64_t end = std::min(chunks, at + 1 + window);
    size_t queued = 0;
    uint64_t next = aheadTo_;
    for (; next < end && aheadHeld_ < slots_.size() / 2; ++next) {
        if (inFlight_.count(next) != 0 || damaged_.count(next) != 0 || where_.count(next) != 0) continue;
        Queue(next);
        ++queued;
    }
    aheadTo_ = std::max(aheadTo_, next);
    if (queued > 0) Wake();
}

void ChunkedMedia::Help()
{
    std::vector<uint64_t> taken;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (ahead_.empty() && !stopping_) {
            ++idle_;
            queued_.wait(hold, [this] { return stopping_ || !ahead_.empty(); });
            --idle_;
        }
        if (stopping_) return;
        // A few chunks at a time when there are many, so that the helpers
        // take the lock less often than they unpack.
        const size_t share = std::clamp<size_t>(ahead_.size() / (helpers_.size() - idle_), 1, takenAtOnce_);
        taken.clear();
        while (taken.size() < share && !ahead_.empty()) {
            taken.push_back(ahead_.front());
            ahead_.pop_front();
        }
        // Each kept as soon as it is unpacked: a read may be waiting for it.
        for (const uint64_t chunk : taken) {
            hold.unlock();
            Bytes bytes = UnpackNow(chunk);
            hold.lock();
            Keep(chunk, std::move(bytes), true);
        }
    }
}
