// Media data stored in chunks that can only be unpacked whole, such as an EWF
// image's, read at any offset from any thread. Each chunk a read needs is
// unpacked when the read comes, and the last chunks unpacked are kept: the
// passes read the $MFT and then the index blocks in volume order, several
// reads to a chunk, so each chunk is unpacked about once. With helper
// threads, a read that misses while reading on in order has the chunks after
// it unpacked ahead, in parallel, while it unpacks its own; and the chunks of
// ranges announced ahead (WillRead) are unpacked in parallel before they are
// read, which serves the index pass's reads that skip forward. Reads that
// need no unpacking of their own (ReadAtIfCached) take what the helpers
// unpacked, or unpack a chunk still queued themselves, on any thread.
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
#include <unordered_set>
#include <vector>

class ChunkedMedia {
public:
    // Unpacks a chunk's media bytes into out (resized as needed); false when
    // the chunk is damaged. Fewer bytes than the chunk holds: those read, and
    // the rest fail as a damaged chunk's. Called from several threads at once.
    using Unpack = std::function<bool(uint64_t chunk, std::vector<uint8_t>& out)>;

    // cacheBytes bounds the chunks kept (0: 32 MiB, and at most 1,024 chunks;
    // one chunk at least). What the media holds at most is that, a chunk for
    // each thread unpacking one, and 4 MiB of evicted chunks' rooms.
    ChunkedMedia(uint64_t mediaBytes, uint64_t chunkBytes, Unpack unpack, unsigned helperThreads = 0,
                 uint64_t cacheBytes = 0);
    ~ChunkedMedia();
    // Ends the helpers, each after the chunk it is unpacking: after it no
    // unpack runs, so the form may take apart what unpacking reads.
    void StopHelpers();
    ChunkedMedia(const ChunkedMedia&) = delete;
    ChunkedMedia& operator=(const ChunkedMedia&) = delete;

    // Reads up to size bytes at offset: fewer at the end of the media, and
    // none from the first damaged chunk in the range on, which fails the read
    // as a bad sector does (errno EIO).
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size);

    // As ReadAt, for a form whose media is this cache alone: the last error
    // stays as it was on a whole read and tells a read failure on a short one.
    size_t ReadAtAsMedia(uint64_t offset, uint8_t* buffer, size_t size);

    // As ReadAt, but only from chunks unpacked, being unpacked (waited for)
    // or queued to be (unpacked here): fewer at the first chunk none of them
    // holds, or a damaged one, which is left to ReadAt to find and count.
    // Leaves errno as it was.
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size);

    // Whether every chunk of [offset, offset + size) is unpacked and kept.
    bool IsKept(uint64_t offset, uint64_t size) const;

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
        uint64_t kept = 0;    // the slot's keeping, told apart from its earlier ones
    };
    using SlotKept = std::pair<size_t, uint64_t>;  // a slot and its keeping
    // The chunk's bytes, unpacked here or by a helper; null when damaged.
    Bytes Chunk(uint64_t chunk);
    // The bytes of the chunks from first on that are kept, in flight or
    // queued, up to the first that is none of them: those queued are
    // unpacked here, those in flight waited for.
    void Ready(uint64_t first, std::vector<Bytes>& chunks);
    // Takes chunk from the queue ahead; false when it is not there. Under lock_.
    bool Unqueue(uint64_t chunk);
    Bytes Cached(uint64_t chunk);               // under lock_
    void Keep(uint64_t chunk, Bytes bytes, bool ahead);  // under lock_
    void Queue(uint64_t chunk);                 // under lock_
    // Queues chunks [first, last] for the helpers, as far as the cache has
    // room; announced: for a read announced (WillRead), not one under way.
    void QueueChunks(uint64_t first, uint64_t last, bool announced);
    // How many idle helpers to wake for the chunks queued, under lock_; and
    // their waking, without it.
    size_t Wake();
    void Notify(size_t helpers);
    Bytes UnpackNow(uint64_t chunk);            // without lock_
    // Rooms of chunks no longer held, reused for the next chunks unpacked;
    // shared with the bytes handed out, which give their room back when the
    // last holder lets go.
    struct Spares {
        std::mutex lock;
        std::vector<std::vector<uint8_t>*> free;
        size_t most = 1;
        size_t largest = 0;  // the largest room kept, in bytes
        std::vector<uint8_t>* Take();
        void Give(std::vector<uint8_t>* bytes);
        Spares() = default;
        Spares(const Spares&) = delete;
        Spares& operator=(const Spares&) = delete;
        ~Spares();
    };
    std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
    // Copies what bytes, chunk at's, hold from at on into buffer, up to the chunk's end.
    size_t CopyOut(const std::vector<uint8_t>& bytes, uint64_t at, uint8_t* buffer, size_t size) const;
    size_t ReadAhead(uint64_t at);              // under lock_; the helpers to wake
    void Help();

    uint64_t mediaBytes_, chunkBytes_;
    uint64_t window_ = 0;  // chunks unpacked ahead of reads in order
    size_t takenAtOnce_ = 1;  // chunks a helper takes at once, at most
    Unpack unpack_;
    mutable std::mutex lock_;
    // A read waiting for a chunk in flight, woken when it is kept or found
    // damaged, and only then.
    struct Waiter {
        uint64_t chunk;
        std::condition_variable settled;
    };
    std::vector<Waiter*> waiters_;
    void WaitFor(std::unique_lock<std::mutex>& hold, uint64_t chunk);
    std::condition_variable work_;   // work for the helpers, or their end
    std::vector<Slot> slots_;
    std::unordered_map<uint64_t, size_t> where_;  // a kept chunk's slot
    // Slots read, in the clock's order; slots of chunks unpacked ahead and
    // not yet read, the oldest first; and those that hold nothing. Entries of
    // an earlier keeping, or of a chunk read since, are passed over.
    std::deque<SlotKept> readRing_, unread_;
    std::vector<size_t> free_;
    uint64_t keepings_ = 0;
    size_t Victim();  // under lock_
    size_t idle_ = 0;       // helpers waiting for work
    size_t aheadHeld_ = 0;  // chunks queued or unpacking ahead
    std::unordered_set<uint64_t> damaged_;  // found damaged, read or unpacked ahead
    std::set<uint64_t> failedReads_;        // damaged, and asked for by a read
    std::unordered_set<uint64_t> inFlight_;  // queued or being unpacked
    std::unordered_set<uint64_t> queued_;    // queued, and not yet taken
    // queued_ in the order queued; a chunk a read took since is passed over.
    std::deque<uint64_t> ahead_;
    uint64_t lastAt_ = UINT64_MAX;  // the chunk the last read asked for
    uint64_t aheadTo_ = 0;          // chunks before it are kept, unpacking or queued
    size_t unpacked_ = 0;
    bool stopping_ = false;
    bool announced_ = false;  // a read was announced (WillRead)
    std::atomic<bool> readAhead_{true};
    unsigned helperCount_ = 0;
    std::vector<std::thread> helpers_;  // started when first needed, under lock_
};
