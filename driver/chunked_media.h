// Media data stored in chunks that can only be unpacked whole, such as an EWF
// image's, read at any offset. Each chunk a read needs is unpacked when the
// read comes, and what the reads ahead will want of it is kept: the index
// blocks that the walk announces (WillRead) lie several to a chunk, and the
// walk reads them in its own order, not the volume's, so without this most
// chunks would be unpacked again and again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

class ChunkedMedia {
public:
    // Unpacks a chunk's media bytes into out (resized as needed); false when
    // the chunk is damaged.
    using Unpack = std::function<bool(uint64_t chunk, std::vector<uint8_t>& out)>;

    // Announced bytes unpacked ahead of their read. 300,000 names need about
    // 8 MiB of them; past the budget, chunks are unpacked again instead.
    static constexpr uint64_t KEPT_BYTES = uint64_t{32} << 20;

    ChunkedMedia(uint64_t mediaBytes, uint64_t chunkBytes, Unpack unpack, uint64_t keptBytes = KEPT_BYTES);

    // Reads up to size bytes at offset: fewer at the end of the media, and
    // none from the first damaged chunk in the range on, which fails the read
    // as a bad sector does (errno EIO).
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size);

    // The range will be read, once; a hint that may be ignored. Ranges come
    // in ascending order.
    void WillRead(uint64_t offset, uint64_t size);

    size_t DamagedChunks() const { return damaged_.size(); }
    size_t ChunksUnpacked() const { return unpacked_; }

private:
    struct Slot {
        uint64_t chunk = UINT64_MAX;
        uint64_t lastUse = 0;
        std::vector<uint8_t> bytes;
    };
    // Bytes unpacked ahead of their read, by 4 KiB unit of the media; mask
    // holds the unit's 512-byte sectors still to be read.
    struct Unit {
        uint8_t mask = 0;
        std::unique_ptr<uint8_t[]> bytes;
    };
    struct Announced {
        uint64_t start, end;  // sector-aligned
        uint64_t firstBit;    // in unread_
    };

    const Slot* Chunk(uint64_t chunk);
    void KeepAnnounced(const Slot& slot);
    size_t FromKept(uint64_t offset, uint8_t* buffer, size_t size);
    void MarkRead(uint64_t offset, size_t size);

    uint64_t mediaBytes_, chunkBytes_;
    size_t mostKeptUnits_;
    Unpack unpack_;
    std::vector<Slot> slots_;
    uint64_t uses_ = 0;
    std::set<uint64_t> damaged_;
    size_t unpacked_ = 0;
    std::vector<Announced> announced_;
    std::vector<uint64_t> unread_;  // a bit for each announced sector not read yet
    uint64_t announcedSectors_ = 0;
    std::unordered_map<uint64_t, Unit> kept_;
};
