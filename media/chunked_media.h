// Media data stored in chunks that can only be unpacked whole, such as an EWF
// image's, read at any offset. Each chunk a read needs is unpacked when the
// read comes, and the last chunks unpacked are kept: the passes read the
// $MFT and then the index blocks in volume order, several reads to a chunk,
// so each chunk is unpacked about once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

class ChunkedMedia {
public:
    // Unpacks a chunk's media bytes into out (resized as needed); false when
    // the chunk is damaged.
    using Unpack = std::function<bool(uint64_t chunk, std::vector<uint8_t>& out)>;

    ChunkedMedia(uint64_t mediaBytes, uint64_t chunkBytes, Unpack unpack);

    // Reads up to size bytes at offset: fewer at the end of the media, and
    // none from the first damaged chunk in the range on, which fails the read
    // as a bad sector does (errno EIO).
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size);

    size_t DamagedChunks() const { return damaged_.size(); }
    size_t ChunksUnpacked() const { return unpacked_; }

private:
    struct Slot {
        uint64_t chunk = UINT64_MAX;
        uint64_t lastUse = 0;
        std::vector<uint8_t> bytes;
    };
    const Slot* Chunk(uint64_t chunk);

    uint64_t mediaBytes_, chunkBytes_;
    Unpack unpack_;
    std::vector<Slot> slots_;
    uint64_t uses_ = 0;
    std::set<uint64_t> damaged_;
    size_t unpacked_ = 0;
};
