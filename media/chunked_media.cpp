#include "media/chunked_media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "media/platform/platform.h"

namespace {

// Unpacked chunks kept whole for reads that come back to them: the $MFT
// pass's pieces cross chunk boundaries, and index blocks lie several to a
// chunk. Half of them may be chunks unpacked ahead and not yet read: the
// $MFT pass announces a batch of 1 MiB for each of its threads and one more,
// the index pass two batches of 64 blocks, each block in a chunk of its own
// at worst. 1,024 chunks of 32 KiB take 32 MiB.
constexpr size_t kMostSlots = 1024;
constexpr uint64_t kSlotBytes = uint64_t{32} << 20;
// Chunks unpacked ahead of a read that reads on in order, per helper: enough
// to keep them busy, few enough that the cache keeps them until they are read.
constexpr uint64_t kAheadPerHelper = 8;
// What a helper takes from the queue at once, at most: 8 chunks of 32 KiB,
// one of 256 KiB or more.
constexpr uint64_t kTakenBytes = uint64_t{256} << 10;
constexpr size_t kTakenAtOnce = 8;
// Rooms of evicted chunks kept for the next ones unpacked: 4 MiB at most.
constexpr uint64_t kSpareBytes = uint64_t{4} << 20;
constexpr uint64_t kMostSpares = 256;
// How far ahead the passes announce their reads, about: a few batches of 1 MiB.
constexpr uint64_t kAnnouncedReach = uint64_t{1} << 20;

// Takes the lock, trying a little while before sleeping for it: it is held
// for a few lookups at a time, and twenty threads asleep and woken for it
// cost more than the inflating they wait to hand over.
void Take(std::unique_lock<std::mutex>& hold)
{
    constexpr int kTries = 1024;
    for (int i = 0; i < kTries; ++i) {
        if (hold.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    hold.lock();
}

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
    for (size_t slot = slots_.size(); slot > 0; --slot) free_.push_back(slot - 1);
    helperCount_ = helperThreads;
    // Rooms for the chunks being unpacked at once, about: one take a helper
    // and one for each reading thread.
    spares_->most = static_cast<size_t>(std::clamp<uint64_t>(kSpareBytes / chunkBytes_, 1, kMostSpares));
    // A room grown past a chunk and a little (a damaged image's stored chunk
    // read into it) is not kept.
    spares_->largest = static_cast<size_t>(std::min<uint64_t>(chunkBytes_ + (chunkBytes_ >> 3) + 4096, SIZE_MAX));
}

ChunkedMedia::~ChunkedMedia() { StopHelpers(); }

void ChunkedMedia::StopHelpers()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& helper : helpers_)
        if (helper.joinable()) helper.join();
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

size_t ChunkedMedia::ReadAtAsMedia(uint64_t offset, uint8_t* buffer, size_t size)
{
    const int saved = PlatformLastError();
    const size_t want =
        offset >= mediaBytes_ ? 0 : static_cast<size_t>(std::min<uint64_t>(size, mediaBytes_ - offset));
    const size_t got = ReadAt(offset, buffer, want);
    PlatformSetLastError(got < want ? PlatformReadFailure() : saved);
    return got;
}

size_t ChunkedMedia::ReadAt(uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset >= mediaBytes_) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, mediaBytes_ - offset));
    // The unpacking may leave errno changed even when it succeeds; the last
    // error stays the caller's own unless a chunk fails.
    const int saved = errno;
    // The chunks after the first are the helpers' while this thread unpacks
    // the first, rather than a window that grows a chunk at each read: the
    // search for a disk's backup boot sector reads 64 MiB from its end in
    // pieces of 4 MiB, going back (a fast E01's: 15 ms, now 14).
    if (size > 0 && (offset + size - 1) / chunkBytes_ > offset / chunkBytes_)
        QueueChunks(offset / chunkBytes_ + 1, (offset + size - 1) / chunkBytes_, false);
    size_t done = 0;
    while (done < size) {
        const uint64_t at = offset + done;
        const uint64_t chunk = at / chunkBytes_;
        const Bytes bytes = Chunk(chunk);
        const size_t got = bytes == nullptr ? 0 : CopyOut(*bytes, at, buffer + done, size - done);
        done += got;
        if (got < std::min<uint64_t>(size - done + got, (chunk + 1) * chunkBytes_ - at)) {
            // Damaged, or unpacked only in part: what it gave, then a bad sector.
            if (bytes != nullptr) {
                const std::lock_guard<std::mutex> hold(lock_);
                failedReads_.insert(chunk);
            }
            errno = EIO;
            return done;
        }
    }
    errno = saved;
    return done;
}

size_t ChunkedMedia::CopyOut(const std::vector<uint8_t>& bytes, uint64_t at, uint8_t* buffer, size_t size) const
{
    const uint64_t within = at % chunkBytes_;
    if (within >= bytes.size()) return 0;
    const size_t got = static_cast<size_t>(std::min<uint64_t>({size, chunkBytes_ - within, bytes.size() - within}));
    std::memcpy(buffer, bytes.data() + within, got);
    return got;
}

size_t ChunkedMedia::ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset >= mediaBytes_ || size == 0) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, mediaBytes_ - offset));
    const int saved = errno;
    // The chunks' bytes are taken under one lock for the whole read, and
    // copied without it.
    thread_local std::vector<Bytes> chunks;
    chunks.assign(static_cast<size_t>((offset + size - 1) / chunkBytes_ - offset / chunkBytes_ + 1), nullptr);
    Ready(offset / chunkBytes_, chunks);
    size_t done = 0;
    for (const Bytes& bytes : chunks) {
        const uint64_t at = offset + done;
        const size_t got = bytes == nullptr ? 0 : CopyOut(*bytes, at, buffer + done, size - done);
        done += got;
        if (got < std::min<uint64_t>(size - done + got, (at / chunkBytes_ + 1) * chunkBytes_ - at)) break;
    }
    chunks.clear();
    errno = saved;
    return done;
}

bool ChunkedMedia::Unqueue(uint64_t chunk)
{
    if (queued_.erase(chunk) == 0) return false;
    --aheadHeld_;
    return true;
}

void ChunkedMedia::Ready(uint64_t first, std::vector<Bytes>& chunks)
{
    std::vector<size_t> mine, theirs;  // of chunks, to unpack here and to wait for
    std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
    Take(hold);
    size_t count = 0;
    for (; count < chunks.size(); ++count) {
        const uint64_t chunk = first + count;
        if ((chunks[count] = Cached(chunk)) != nullptr) continue;
        if (damaged_.count(chunk) != 0 || inFlight_.count(chunk) == 0) break;
        // Queued and not yet taken: unpacked here rather than waited for.
        (Unqueue(chunk) ? mine : theirs).push_back(count);
    }
    chunks.resize(count);
    if (!mine.empty()) {
        hold.unlock();
        for (const size_t i : mine) chunks[i] = UnpackNow(first + i);
        Take(hold);
        for (const size_t i : mine) Keep(first + i, chunks[i], false);
    }
    for (const size_t i : theirs) {
        WaitFor(hold, first + i);
        chunks[i] = Cached(first + i);
    }
}

ChunkedMedia::Bytes ChunkedMedia::Cached(uint64_t chunk)
{
    const auto found = where_.find(chunk);
    if (found == where_.end()) return nullptr;
    Slot& slot = slots_[found->second];
    slot.used = true;
    if (slot.unread) {
        slot.unread = false;
        readRing_.emplace_back(found->second, slot.kept);
    }
    return slot.bytes;
}

size_t ChunkedMedia::Victim()
{
    if (!free_.empty()) {
        const size_t slot = free_.back();
        free_.pop_back();
        return slot;
    }
    const auto live = [this](const SlotKept& entry, bool unread) {
        const Slot& slot = slots_[entry.first];
        return slot.kept == entry.second && slot.unread == unread;
    };
    while (!unread_.empty() && !live(unread_.front(), true)) unread_.pop_front();
    // One unpacked ahead and not yet read is spared for as long as a read
    // could still come for it (the reads it was unpacked for may not all
    // come); the clock's hand goes round the others: one read since the hand
    // last passed is spared once more.
    if (!unread_.empty() && unpacked_ - slots_[unread_.front().first].keptAt >= slots_.size()) {
        const size_t slot = unread_.front().first;
        unread_.pop_front();
        return slot;
    }
    while (!readRing_.empty()) {
        const SlotKept entry = readRing_.front();
        readRing_.pop_front();
        if (!live(entry, false)) continue;
        Slot& slot = slots_[entry.first];
        if (!slot.used) return entry.first;
        slot.used = false;
        readRing_.push_back(entry);
    }
    // Every slot holds a chunk not yet read: the oldest goes.
    const size_t slot = unread_.front().first;
    unread_.pop_front();
    return slot;
}

void ChunkedMedia::Keep(uint64_t chunk, Bytes bytes, bool ahead)
{
    inFlight_.erase(chunk);
    if (ahead) --aheadHeld_;
    if (bytes == nullptr) {
        damaged_.insert(chunk);
    } else {
        ++unpacked_;
        const size_t victim = Victim();
        Slot& slot = slots_[victim];
        if (slot.chunk != UINT64_MAX) where_.erase(slot.chunk);
        slot = Slot{chunk, false, std::move(bytes), ahead, unpacked_, ++keepings_};
        where_[chunk] = victim;
        (ahead ? unread_ : readRing_).emplace_back(victim, slot.kept);
    }
    for (Waiter* waiter : waiters_)
        if (waiter->chunk == chunk) waiter->settled.notify_one();
}

void ChunkedMedia::WaitFor(std::unique_lock<std::mutex>& hold, uint64_t chunk)
{
    Waiter waiter{chunk, {}};
    waiters_.push_back(&waiter);
    waiter.settled.wait(hold, [&] { return inFlight_.count(chunk) == 0; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
}

bool ChunkedMedia::IsKept(uint64_t offset, uint64_t size) const
{
    if (size == 0 || offset >= mediaBytes_ || size > mediaBytes_ - offset) return false;
    const std::lock_guard<std::mutex> hold(lock_);
    for (uint64_t chunk = offset / chunkBytes_; chunk <= (offset + size - 1) / chunkBytes_; ++chunk)
        if (where_.count(chunk) == 0) return false;
    return true;
}

size_t ChunkedMedia::Wake()
{
    // An idle helper is woken for each full take queued, not for each
    // chunk: a wake-up costs about as much as unpacking a chunk that is only
    // checked, helpers at work take on the queue as they finish, and a read
    // that finds its chunk still queued unpacks it itself.
    // Started at the first chunk queued: an image whose chunks are not worth
    // unpacking ahead has none.
    if (helpers_.size() < helperCount_) PlatformAllowHeapArenas(helperCount_ + 1);
    while (helpers_.size() < helperCount_) helpers_.emplace_back([this] { Help(); });
    // Fewer than a take wakes one only when none is at work to find them.
    size_t takes = std::min(idle_, queued_.size() / takenAtOnce_);
    if (takes == 0 && idle_ == helpers_.size() && !queued_.empty()) takes = 1;
    return takes;
}

void ChunkedMedia::Notify(size_t helpers)
{
    // Without lock_: a helper woken while it is held would sleep again on it.
    for (size_t woken = 0; woken < helpers; ++woken) work_.notify_one();
}

void ChunkedMedia::Queue(uint64_t chunk)
{
    inFlight_.insert(chunk);
    queued_.insert(chunk);
    ahead_.push_back(chunk);
    ++aheadHeld_;
}

void ChunkedMedia::WillRead(uint64_t offset, uint64_t size)
{
    if (size == 0 || offset >= mediaBytes_) return;
    QueueChunks(offset / chunkBytes_, (offset + std::min(size, mediaBytes_ - offset) - 1) / chunkBytes_, true);
}

void ChunkedMedia::QueueChunks(uint64_t first, uint64_t last, bool announced)
{
    if (helperCount_ == 0 || !readAhead_.load(std::memory_order_relaxed)) return;
    size_t queued = 0, wakes = 0;
    {
        std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
        Take(hold);
        if (announced) announced_ = true;
        for (uint64_t chunk = first; chunk <= last && aheadHeld_ < slots_.size() / 2; ++chunk) {
            if (where_.count(chunk) != 0 || inFlight_.count(chunk) != 0 || damaged_.count(chunk) != 0) continue;
            Queue(chunk);
            ++queued;
        }
        if (queued > 0) wakes = Wake();
    }
    Notify(wakes);
}

std::vector<uint8_t>* ChunkedMedia::Spares::Take()
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!free.empty()) {
            std::vector<uint8_t>* const bytes = free.back();
            free.pop_back();
            return bytes;
        }
    }
    return new std::vector<uint8_t>();
}

void ChunkedMedia::Spares::Give(std::vector<uint8_t>* bytes)
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (free.size() < most && bytes->capacity() <= largest) {
            free.push_back(bytes);
            return;
        }
    }
    delete bytes;
}

ChunkedMedia::Spares::~Spares()
{
    for (std::vector<uint8_t>* const bytes : free) delete bytes;
}

ChunkedMedia::Bytes ChunkedMedia::UnpackNow(uint64_t chunk)
{
    // Into the room of a chunk evicted before: a chunk's room taken anew from
    // the heap waits on its lock (two arenas for every thread) and is
    // cleared before it is filled.
    std::unique_ptr<std::vector<uint8_t>> out(spares_->Take());
    if (!unpack_(chunk, *out) || out->empty()) {
        spares_->Give(out.release());
        return nullptr;
    }
    const std::shared_ptr<Spares> spares = spares_;
    return Bytes(out.release(), [spares](const std::vector<uint8_t>* bytes) {
        spares->Give(const_cast<std::vector<uint8_t>*>(bytes));
    });
}

ChunkedMedia::Bytes ChunkedMedia::Chunk(uint64_t chunk)
{
    std::unique_lock<std::mutex> hold(lock_);
    // Where reads are announced, only what they announce is unpacked ahead,
    // unless the chunks are so large (an AFF image's pages) that what is
    // announced (the $MFT pass's next batches of 1 MiB) lies in the next.
    const bool reach = !announced_ || chunkBytes_ > kAnnouncedReach;
    size_t wakes = 0;
    if (helperCount_ > 0 && reach && readAhead_.load(std::memory_order_relaxed)) wakes = ReadAhead(chunk);
    for (;;) {
        Bytes bytes = Cached(chunk);
        const bool damaged = bytes == nullptr && damaged_.count(chunk) != 0;
        if (damaged) failedReads_.insert(chunk);
        if (bytes != nullptr || damaged) {
            hold.unlock();
            Notify(wakes);
            return bytes;
        }
        if (inFlight_.count(chunk) == 0) {
            inFlight_.insert(chunk);
            break;
        }
        // Queued ahead but not yet taken by a helper: this read unpacks it
        // itself rather than wait behind the queue.
        if (Unqueue(chunk)) break;
        if (wakes > 0) {
            // Woken before this read sleeps, and without lock_; what was
            // settled meanwhile is seen again.
            hold.unlock();
            Notify(std::exchange(wakes, 0));
            hold.lock();
            continue;
        }
        WaitFor(hold, chunk);
    }
    hold.unlock();
    Notify(wakes);
    Bytes bytes = UnpackNow(chunk);
    hold.lock();
    Keep(chunk, bytes, false);
    if (bytes == nullptr) failedReads_.insert(chunk);
    return bytes;
}

size_t ChunkedMedia::ReadAhead(uint64_t at)
{
    // Reads that go on in order keep the helpers a window ahead of them; a
    // read elsewhere starts the window anew.
    const uint64_t window = window_;
    const bool inOrder = lastAt_ != UINT64_MAX && at >= lastAt_ && at - lastAt_ <= window;
    lastAt_ = at;
    if (!inOrder || aheadTo_ <= at) aheadTo_ = at + 1;
    if (!inOrder) return 0;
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
    return queued > 0 ? Wake() : 0;
}

void ChunkedMedia::Help()
{
    std::vector<uint64_t> taken;
    std::vector<Bytes> unpacked;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (queued_.empty() && !stopping_) {
            ++idle_;
            work_.wait(hold, [this] { return stopping_ || !queued_.empty(); });
            --idle_;
        }
        if (stopping_) return;
        // A few chunks at a time when there are many, so that the helpers
        // take the lock less often than they unpack.
        const size_t share = std::clamp<size_t>(queued_.size() / (helpers_.size() - idle_), 1, takenAtOnce_);
        taken.clear();
        while (taken.size() < share && !ahead_.empty()) {
            const uint64_t chunk = ahead_.front();
            ahead_.pop_front();
            if (queued_.erase(chunk) != 0) taken.push_back(chunk);
        }
        // Kept together once unpacked: the lock is taken once for them.
        hold.unlock();
        unpacked.clear();
        for (const uint64_t chunk : taken) unpacked.push_back(UnpackNow(chunk));
        Take(hold);
        for (size_t i = 0; i < taken.size(); ++i) Keep(taken[i], std::move(unpacked[i]), true);
    }
}
