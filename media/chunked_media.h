// Media data stored in chunks that can only be unpacked whole, such as an EWF
// image's, read at any offset from any thread. Each chunk a read needs is
// unpacked when the read comes, and the last chunks unpacked are kept: the
// passes read the $MFT and then the index blocks in volume order, several
// reads to a chunk, so each chunk is unpacked about once. With helper
// threads, a read that misses while reading on in order has the chunks after
// it unpacked ahead, in parallel, while it unpacks its own; and the chunks of
// ranges announced ahead (WillRead) are unpacked in parallel before they are
// read, which serves the index pass's reads that skip forward.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

class ChunkedMedia {
public:
    // Unpacks a chunk's media bytes into out (resized as needed); false when
    // the chunk is damaged. Called from several threads at once when the
    // media has helper threads.
    using Unpack = std::function<bool(uint64_t chunk, std::vector<uint8_t>& out)>;

    // cacheBytes bounds the chunks kept (0: 8 MiB, and at most 256 chunks;
    // one chunk at least).
    ChunkedMedia(uint64_t mediaBytes, uint64_t chunkBytes, Unpack unpack, unsigned helperThreads = 0,
                 uint64_t cacheBytes = 0);
    ~ChunkedMedia();
    ChunkedMedia(const ChunkedMedia&) = delete;
    ChunkedMedia& operator=(const ChunkedMedia&) = delete;

    // Reads up to size bytes at offset: fewer at the end of the media, and
    // none from the first damaged chunk in the range on, which fails the read
    // as a bad sector does (errno EIO).
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size);

    // Bytes that will be read soon: their chunks are unpacked by the
    // helpers, as far as the cache has room for chunks not yet read (and
    // while unpacking ahead pays, as SetReadAhead says).
    void WillRead(uint64_t offset, uint64_t size);

    // The damaged chunks that reads asked for (not those only unpacked ahead).
    size_t DamagedChunks() const;
    size_t ChunksUnpacked() const;

    // Whether unpacking ahead pays: not for chunks that cost only their read,
    // which one thread does as fast as several. On until said otherwise.
    void SetReadAhead(bool useful) { readAhead_.store(useful, std::memory_order_relaxed); }

private:
    using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
    struct Slot {
        uint64_t chunk = UINT64_MAX;
        bool used = false;  // read since the clock's hand last passed
        Bytes bytes;
        bool unread = false;  // unpacked ahead, and no read has had it yet
        size_t keptAt = 0;    // chunks unpacked before it was kept
    };
    // The chunk's bytes, unpacked here or by a helper; null when damaged.
    Bytes Chunk(uint64_t chunk);
    Bytes Cached(uint64_t chunk);               // under lock_
    void Keep(uint64_t chunk, Bytes bytes, bool ahead);  // under lock_
    void Queue(uint64_t chunk);                 // under lock_
    void Wake();                                // helpers, for the chunks queued; under lock_
    Bytes UnpackNow(uint64_t chunk);            // without lock_
    void ReadAhead(uint64_t at);                // under lock_
    void Help();

    uint64_t mediaBytes_, chunkBytes_;
    uint64_t window_ = 0;  // chunks unpacked ahead of reads in order
    size_t takenAtOnce_ = 1;  // chunks a helper takes at once, at most
    Unpack unpack_;
    mutable std::mutex lock_;
    std::condition_variable settled_;  // a chunk in flight is kept or found damaged
    std::condition_variable queued_;   // work for the helpers, or their end
    std::vector<Slot> slots_;
    std::unordered_map<uint64_t, size_t> where_;  // a kept chunk's slot
    size_t hand_ = 0;  // the slot the clock looks at next
    size_t waiting_ = 0;    // reads waiting for a chunk in flight
    size_t idle_ = 0;       // helpers waiting for work
    size_t aheadHeld_ = 0;  // chunks queued or unpacking ahead
    std::set<uint64_t> damaged_;      // found damaged, read or unpacked ahead
    std::set<uint64_t> failedReads_;  // damaged, and asked for by a read
    std::set<uint64_t> inFlight_;
    std::deque<uint64_t> ahead_;
    uint64_t lastAt_ = UINT64_MAX;  // the chunk the last read asked for
    uint64_t aheadTo_ = 0;          // chunks before it are kept, unpacking or queued
    size_t unpacked_ = 0;
    bool stopping_ = false;
    std::atomic<bool> readAhead_{true};
    std::vector<std::thread> helpers_;
};
