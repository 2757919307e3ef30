#include "media/pooled_media.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "media/form_media.h"
#include "media/platform/platform.h"
#include "media/platform/visible_text.h"

namespace {

// A failed read is retried a sector at a time, so that it costs its own
// sectors and no more, as a bad sector does.
constexpr size_t kSectorBytes = 512;
// What the slices read ahead may hold at most, and the most slices ahead.
constexpr size_t kAheadBytes = size_t{64} << 20;
constexpr size_t kMostAhead = 8;
// Announced units held at once: the index pass announces two batches of 64
// blocks, each in a unit of its own at worst. 256 units of 64 KiB take 16 MiB.
constexpr size_t kMostHinted = 256;
// Where reads are announced, the least a read that goes on where the last
// ended must take to have the slices after it read ahead: the $MFT pass reads
// batches of 256 KiB, the index pass blocks of 4 KiB, joined where they touch.
constexpr size_t kLeastSequential = size_t{128} << 10;
// A queued number that is a hinted unit's, not a slice's.
constexpr uint64_t kUnitMark = uint64_t{1} << 63;


}  // namespace

PooledMedia::PooledMedia(uint64_t mediaBytes, std::unique_ptr<FormReader> first, Open open, size_t most,
                         std::string form, size_t sliceBytes, uint64_t forwardGap, size_t hintBytes)
    : mediaBytes_(mediaBytes), open_(std::move(open)), most_(std::max<size_t>(most, 1)), form_(std::move(form)),
      sliceBytes_(sliceBytes), forwardGap_(forwardGap),
      ahead_(sliceBytes == 0 ? 0 : std::clamp<size_t>(kAheadBytes / sliceBytes, 1, std::min(kMostAhead, most_))),
      hintBytes_(hintBytes)
{
    idle_.push_back(std::move(first));
}

PooledMedia::~PooledMedia()
{
    {
        const std::lock_guard<std::mutex> held(lock_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    if (failedReads_ == 0) return;
    std::fprintf(stderr, "rawtree: %s read%s of %s failed (%s); the sectors read as bad sectors\n",
                 GroupedNumber(failedReads_).c_str(), failedReads_ == 1 ? "" : "s", VisibleText(form_).c_str(),
                 VisibleText(firstFailure_).c_str());
}

std::unique_ptr<FormReader> PooledMedia::Borrow()
{
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        if (!idle_.empty()) {
            std::unique_ptr<FormReader> reader = std::move(idle_.back());
            idle_.pop_back();
            return reader;
        }
        if (made_ < most_ && !cannotMakeMore_) {
            ++made_;
            held.unlock();
            const int saved = PlatformLastError();
            std::unique_ptr<FormReader> reader = open_();
            PlatformSetLastError(saved);
            if (reader != nullptr) return reader;
            held.lock();
            --made_;
            cannotMakeMore_ = true;  // the ones there are serve
            continue;
        }
        returned_.wait(held);
    }
}

void PooledMedia::Return(std::unique_ptr<FormReader> reader)
{
    {
        const std::lock_guard<std::mutex> held(lock_);
        idle_.push_back(std::move(reader));
    }
    returned_.notify_one();
}

size_t PooledMedia::ReadDirect(uint64_t offset, uint8_t* buffer, size_t size)
{
    std::unique_ptr<FormReader> reader = Borrow();
    std::string why;
    const int64_t got = reader->Read(offset, buffer, size, why);
    size_t done = 0;
    if (got >= 0 && static_cast<uint64_t>(got) == size) {
        done = size;
    } else {
        // Fewer bytes than asked inside the media, or more: the library
        // erred. Sector by sector, up to the first that fails.
        why.clear();
        while (done < size) {
            const size_t piece =
                std::min(kSectorBytes - static_cast<size_t>((offset + done) % kSectorBytes), size - done);
            const int64_t part = reader->Read(offset + done, buffer + done, piece, why);
            if (part < 0 || static_cast<uint64_t>(part) != piece) {
                const std::string gave = part < 0 ? std::to_string(part) : GroupedNumber(static_cast<uint64_t>(part));
                if (why.empty()) why = "the library gave " + gave + " bytes for " + GroupedNumber(piece);
                break;
            }
            done += piece;
        }
    }
    Return(std::move(reader));
    if (done < size) {
        const std::lock_guard<std::mutex> held(lock_);
        ++failedReads_;
        if (firstFailure_.empty()) firstFailure_ = why;
    }
    return done;
}

void PooledMedia::ReadAhead(uint64_t first, uint64_t current)
{
    const uint64_t slices = (mediaBytes_ + sliceBytes_ - 1) / sliceBytes_;
    // Those behind the read go, and those far ahead, so that what is held
    // stays bounded; slices still being read stay.
    for (auto it = slices_.begin(); it != slices_.end();) {
        const bool behind = it->first < current;
        const bool far = it->first > first + ahead_;
        if ((behind || far) && !it->second->pending)
            it = slices_.erase(it);
        else
            ++it;
    }
    std::vector<uint64_t> wanted;
    for (uint64_t slice = first; slice < slices && slice <= first + ahead_; ++slice)
        if (slices_.count(slice) == 0) {
            slices_.emplace(slice, std::make_shared<Slice>());
            wanted.push_back(slice);
        }
    if (wanted.empty()) return;
    // The queue is read from its end: the nearest first.
    queue_.insert(queue_.begin(), wanted.rbegin(), wanted.rend());
    StartWorkers();
    queued_.notify_all();
}

void PooledMedia::StartWorkers()
{
    const size_t wanted = std::max<size_t>(ahead_, hintBytes_ > 0 ? std::min(kMostAhead, most_) : 0);
    while (workers_.size() < wanted) workers_.emplace_back([this] { Work(); });
}

void PooledMedia::WillRead(uint64_t offset, uint64_t size)
{
    if (hintBytes_ == 0 || size == 0 || offset >= mediaBytes_) return;
    const uint64_t last = (offset + std::min(size, mediaBytes_ - offset) - 1) / hintBytes_;
    size_t queued = 0;
    {
        const std::lock_guard<std::mutex> held(lock_);
        for (uint64_t unit = offset / hintBytes_; unit <= last; ++unit) {
            if (hinted_.count(unit) != 0) continue;
            // Bytes a slice read ahead holds, or will, are not read twice.
            if (sliceBytes_ > 0) {
                const uint64_t first = unit * hintBytes_ / sliceBytes_;
                const uint64_t end = (std::min(mediaBytes_, (unit + 1) * hintBytes_) - 1) / sliceBytes_;
                if (slices_.count(first) != 0 && slices_.count(end) != 0) continue;
            }
            // The oldest make room, once read; while it is still being read
            // no more are queued.
            if (hinted_.size() >= kMostHinted) {
                const auto oldest = hinted_.find(hintOrder_.front());
                if (oldest->second->pending) break;
                hinted_.erase(oldest);
                hintOrder_.pop_front();
            }
            hinted_.emplace(unit, std::make_shared<Slice>());
            hintOrder_.push_back(unit);
            queue_.insert(queue_.begin(), unit | kUnitMark);
            ++queued;
        }
        if (queued > 0) StartWorkers();
    }
    if (queued >= workers_.size()) queued_.notify_all();
    else for (size_t i = 0; i < queued; ++i) queued_.notify_one();
}

bool PooledMedia::Held(std::unique_lock<std::mutex>& hold, const std::map<uint64_t, std::shared_ptr<Slice>>& held,
                       uint64_t unitBytes, uint64_t at, size_t piece, uint8_t* buffer)
{
    const auto found = held.find(at / unitBytes);
    if (found == held.end()) return false;
    const std::shared_ptr<Slice> slice = found->second;
    filled_.wait(hold, [&slice] { return !slice->pending; });
    const size_t within = static_cast<size_t>(at % unitBytes);
    if (!slice->sound || slice->bytes.size() < within + piece) return false;
    std::memcpy(buffer, slice->bytes.data() + within, piece);
    return true;
}

void PooledMedia::Work()
{
    for (;;) {
        uint64_t number = 0;
        bool unit = false;
        std::shared_ptr<Slice> slice;
        {
            std::unique_lock<std::mutex> held(lock_);
            queued_.wait(held, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            number = queue_.back();
            queue_.pop_back();
            unit = (number & kUnitMark) != 0;
            number &= ~kUnitMark;
            slice = unit ? hinted_.at(number) : slices_.at(number);
        }
        const uint64_t unitBytes = unit ? hintBytes_ : sliceBytes_;
        const uint64_t start = number * unitBytes;
        std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(unitBytes, mediaBytes_ - start)));
        std::unique_ptr<FormReader> reader = Borrow();
        std::string why;
        const int64_t got = reader->Read(start, bytes.data(), bytes.size(), why);
        Return(std::move(reader));
        {
            const std::lock_guard<std::mutex> held(lock_);
            slice->sound = got >= 0 && static_cast<uint64_t>(got) == bytes.size();
            slice->bytes = std::move(bytes);
            slice->pending = false;
        }
        filled_.notify_all();
    }
}

size_t PooledMedia::ReadAt(uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset >= mediaBytes_ || size == 0) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, mediaBytes_ - offset));
    const int saved = PlatformLastError();
    bool sequential = false;
    if (sliceBytes_ > 0) {
        const std::lock_guard<std::mutex> held(lock_);
        // A read that starts where the last ended, or up to forwardGap_
        // slices past it, goes on through the media: the slices after it are
        // read ahead. Any other read is served from what is held, or read
        // where it is, and reads nothing ahead. Where reads are announced,
        // only a large one that starts where the last ended goes on: the $MFT
        // pass's; the index pass's skip forward, and are read ahead as
        // announced (slices read ahead for them unpacked what it skips).
        sequential = lastEnd_ != UINT64_MAX && offset >= lastEnd_ &&
                     (hintBytes_ > 0 ? offset == lastEnd_ && want >= kLeastSequential
                                     : (offset - lastEnd_) / sliceBytes_ <= forwardGap_);
        lastEnd_ = offset + want;
        if (sequential) ReadAhead(offset / sliceBytes_ + 1, (offset + want - 1) / sliceBytes_);
    }

    size_t done = 0;
    while (done < want) {
        const uint64_t at = offset + done;
        size_t piece = want - done;
        // Within one slice and one unit, so that either may hold it all.
        if (sliceBytes_ > 0) piece = std::min<size_t>(piece, sliceBytes_ - static_cast<size_t>(at % sliceBytes_));
        if (hintBytes_ > 0) piece = std::min<size_t>(piece, hintBytes_ - static_cast<size_t>(at % hintBytes_));
        if (sliceBytes_ > 0 || hintBytes_ > 0) {
            std::unique_lock<std::mutex> held(lock_);
            if ((hintBytes_ > 0 && Held(held, hinted_, hintBytes_, at, piece, buffer + done)) ||
                (sliceBytes_ > 0 && Held(held, slices_, sliceBytes_, at, piece, buffer + done))) {
                done += piece;
                continue;
            }
        }
        // Not read ahead, or its slice failed: read here, sector by sector
        // past a failure.
        const size_t got = ReadDirect(at, buffer + done, piece);
        done += got;
        if (got < piece) {
            PlatformSetLastError(PlatformReadFailure());
            return done;
        }
    }
    PlatformSetLastError(saved);
    return done;
}
