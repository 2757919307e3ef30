// Media read through a library that keeps state in its handle (a file
// position, a cache, a table in memory): a small pool of handles, one per
// reader at a time, so that several threads read and unpack at once. Reads
// that go forward through the media are read ahead, a slice at a time, by
// worker threads with handles of their own, for the forms that unpack, so
// that even one reading thread has several slices unpacked at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media.h"

// One open library handle (or chain of handles, a child and its parents).
class FormReader {
public:
    virtual ~FormReader() = default;
    // Reads size bytes at offset, all inside the media. The bytes read, or -1
    // with why set to the library's reason.
    virtual int64_t Read(uint64_t offset, uint8_t* buffer, size_t size, std::string& why) = 0;
};

// How many readers a pooled image keeps: one per reading thread, at most.
inline constexpr size_t kReadersPerImage = 8;

class PooledMedia final : public Media {
public:
    using Open = std::function<std::unique_ptr<FormReader>()>;

    // first is a reader already open; open makes more, up to most in all.
    // form names the image in the line its failed reads end with.
    // sliceBytes is how much a read ahead takes at once (the form's unit of
    // unpacking or more); 0 reads nothing ahead. A read that starts up to
    // forwardGap slices past where the last ended still goes forward (the
    // index blocks are read in volume order, with gaps between them).
    // hintBytes is the unit in which announced reads (WillRead) are read
    // ahead, by the same workers; 0 reads nothing ahead for them.
    PooledMedia(uint64_t mediaBytes, std::unique_ptr<FormReader> first, Open open, size_t most, std::string form,
                size_t sliceBytes, uint64_t forwardGap = 0, size_t hintBytes = 0);
    ~PooledMedia() override;
    PooledMedia(const PooledMedia&) = delete;
    PooledMedia& operator=(const PooledMedia&) = delete;

    std::optional<uint64_t> Size() const override { return mediaBytes_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override;
    // The units of the range that no slice read ahead holds are queued for
    // the workers, up to kMostHinted units held at once.
    void WillRead(uint64_t offset, uint64_t size) override;

private:
    struct Slice {
        bool pending = true;
        bool sound = false;
        std::vector<uint8_t> bytes;
    };

    std::unique_ptr<FormReader> Borrow();
    void Return(std::unique_ptr<FormReader> reader);
    // Through a reader of the pool, a failed read retried a sector at a time
    // and counted; fewer bytes from the first that cannot be read.
    size_t ReadDirect(uint64_t offset, uint8_t* buffer, size_t size);
    // Queues the slices from first on that are not held yet, and lets go of
    // those before current; lock_ held.
    void ReadAhead(uint64_t first, uint64_t current);
    void StartWorkers();  // lock_ held
    void Work();
    // The held bytes of [at, at + piece) into buffer, from a slice or unit
    // read ahead; false when none holds them. lock_ held by hold.
    bool Held(std::unique_lock<std::mutex>& hold, const std::map<uint64_t, std::shared_ptr<Slice>>& held,
              uint64_t unitBytes, uint64_t at, size_t piece, uint8_t* buffer);

    const uint64_t mediaBytes_;
    const Open open_;
    const size_t most_;
    const std::string form_;
    const size_t sliceBytes_;
    const uint64_t forwardGap_;
    const size_t ahead_;  // slices read ahead of the one a read is in

    std::mutex lock_;
    std::condition_variable returned_, queued_, filled_;
    std::vector<std::unique_ptr<FormReader>> idle_;
    size_t made_ = 1;
    bool cannotMakeMore_ = false;
    uint64_t failedReads_ = 0;
    std::string firstFailure_;

    std::map<uint64_t, std::shared_ptr<Slice>> slices_;  // by slice number
    std::map<uint64_t, std::shared_ptr<Slice>> hinted_;  // by unit number, of hintBytes_
    std::deque<uint64_t> hintOrder_;                     // hinted_'s units, the oldest first
    const size_t hintBytes_;
    // Slices (and units, marked by kUnitMark) to read, nearest last.
    std::vector<uint64_t> queue_;
    uint64_t lastEnd_ = UINT64_MAX;                      // where the last read ended
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};
