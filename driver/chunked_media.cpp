/*
 * Serves flat byte reads from a medium stored in chunks that must be unpacked whole, and tries not
 * to unpack a chunk twice. WillRead records ranges to be read later, with one bit per sector still
 * unread. When ReadAt needs a chunk, Chunk unpacks it into a slot and KeepAnnounced copies its
 * announced, unread sectors into 4 KiB units that outlive the slot. MarkRead clears the bits as
 * sectors are delivered and frees emptied units. An announcement helps only if it precedes the
 * unpacking, but reads work without one.
 */
#include "driver/chunked_media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t kSectorBytes = 512;
// A unit's mask is cast to uint8_t with one bit per sector, so a unit can hold at most 8 sectors.
constexpr uint64_t kUnitBytes = 4096;
constexpr uint64_t kUnitSectors = kUnitBytes / kSectorBytes;
// Unpacked chunks kept whole for reads that come back to them: the $MFT
// pass's 64 KiB pieces cross chunk boundaries, and the walk's few reads that
// are not announced (attribute lists) fall into chunks unpacked before.
// 128 chunks of 32 KiB take 4 MiB; more gained little at 300,000 names.
constexpr size_t kMostSlots = 128;
constexpr uint64_t kSlotBytes = uint64_t{4} << 20;
// What is remembered of the announcements: the walk announces at most 1 GiB.
constexpr uint64_t kMostAnnouncedSectors = (uint64_t{1} << 30) / kSectorBytes;
constexpr size_t kMostAnnouncedRanges = size_t{1} << 18;

}  // namespace

// A chunk size of 0 becomes 1 so that the divisions hold. Chunks of 1 MiB get 4 slots, 4 KiB
// chunks stop at 128, and 8 MiB chunks still get one.
ChunkedMedia::ChunkedMedia(uint64_t mediaBytes, uint64_t chunkBytes, Unpack unpack, uint64_t keptBytes)
    : mediaBytes_(mediaBytes), chunkBytes_(std::max<uint64_t>(chunkBytes, 1)),
      mostKeptUnits_(static_cast<size_t>(keptBytes / kUnitBytes)), unpack_(std::move(unpack)),
      slots_(static_cast<size_t>(std::clamp<uint64_t>(kSlotBytes / chunkBytes_, 1, kMostSlots)))
{
}

// Returns fewer bytes than asked at the end of the medium, with errno untouched, or before a chunk
// that fails, with errno set to EIO.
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
        size_t got = FromKept(at, buffer + done, size - done);
        if (got == 0) {
            const Slot* slot = Chunk(at / chunkBytes_);
            if (slot == nullptr) {
                errno = EIO;
                return done;
            }
            // Chunk may just have put these sectors into units; taking them from there releases
            // them. Sectors that were not announced, or found no room, come from the slot below.
            got = FromKept(at, buffer + done, size - done);
            if (got == 0) {
                const uint64_t within = at - slot->chunk * chunkBytes_;
                got = static_cast<size_t>(std::min<uint64_t>(size - done, chunkBytes_ - within));
                std::memcpy(buffer + done, slot->bytes.data() + within, got);
                MarkRead(at, got);
            }
        }
        done += got;
    }
    errno = saved;
    return done;
}

// Finds the chunk in a slot or unpacks it over the least recently used one. The pointer holds only
// until the next call, which may reuse the slot.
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
    // Unpacking overwrites the buffer, so the slot gives up its old chunk first; after a failure
    // it must not match either chunk.
    oldest->chunk = UINT64_MAX;
    const uint64_t start = chunk * chunkBytes_;
    const uint64_t wanted = std::min(chunkBytes_, mediaBytes_ - start);
    if (!unpack_(chunk, oldest->bytes) || oldest->bytes.size() < wanted) {
        // A chunk that failed or came out short is remembered and not unpacked again.
        damaged_.insert(chunk);
        return nullptr;
    }
    ++unpacked_;
    oldest->chunk = chunk;
    oldest->lastUse = uses_;
    KeepAnnounced(*oldest);
    return oldest;
}

void ChunkedMedia::KeepAnnounced(const Slot& slot)
{
    if (announced_.empty()) return;
    const uint64_t start = slot.chunk * chunkBytes_;
    const uint64_t end = start + std::min(chunkBytes_, mediaBytes_ - start);
    auto range = std::upper_bound(announced_.begin(), announced_.end(), start,
                                  [](uint64_t at, const Announced& r) { return at < r.start; });
    // upper_bound gives the first range starting after the chunk does; the one before it may still
    // reach into the chunk.
    if (range != announced_.begin() && (range - 1)->end > start) --range;
    for (; range != announced_.end() && range->start < end; ++range) {
        const uint64_t from = std::max(range->start, start), to = std::min(range->end, end);
        // Only whole sectors are kept, so a partial one at the end of the medium is read from its
        // slot.
        for (uint64_t sector = from; sector + kSectorBytes <= to; sector += kSectorBytes) {
            const uint64_t bit = range->firstBit + (sector - range->start) / kSectorBytes;
            if (((unread_[bit / 64] >> (bit % 64)) & 1) == 0) continue;
            auto unit = kept_.find(sector / kUnitBytes);
            if (unit == kept_.end()) {
                // With the units full, the chunk's remaining sectors are not kept, and reading
                // them after the slot is reused unpacks the chunk again.
                if (kept_.size() >= mostKeptUnits_) return;
                unit = kept_.emplace(sector / kUnitBytes, Unit{0, std::make_unique<uint8_t[]>(kUnitBytes)}).first;
            }
            const uint64_t within = sector % kUnitBytes;
            std::memcpy(unit->second.bytes.get() + within, slot.bytes.data() + (sector - start), kSectorBytes);
            unit->second.mask = static_cast<uint8_t>(unit->second.mask | (1u << (within / kSectorBytes)));
        }
    }
}

// Copies the run of kept sectors from offset to the first gap or the unit's end; 0 means the first
// sector is not kept.
size_t ChunkedMedia::FromKept(uint64_t offset, uint8_t* buffer, size_t size)
{
    if (kept_.empty()) return 0;
    const auto unit = kept_.find(offset / kUnitBytes);
    if (unit == kept_.end()) return 0;
    const uint64_t within = offset % kUnitBytes;
    uint64_t sector = within / kSectorBytes;
    if (((unit->second.mask >> sector) & 1) == 0) return 0;
    while (sector < kUnitSectors && ((unit->second.mask >> sector) & 1) != 0) ++sector;
    const size_t got = static_cast<size_t>(std::min<uint64_t>(size, sector * kSectorBytes - within));
    std::memcpy(buffer, unit->second.bytes.get() + within, got);
    // This must follow the copy, as it may erase the unit.
    MarkRead(offset, got);
    return got;
}

// A sector read in part counts as read: 100 bytes at offset 1000 clear the sectors at 512 and
// 1024.
void ChunkedMedia::MarkRead(uint64_t offset, size_t size)
{
    if (announced_.empty() || size == 0) return;
    const uint64_t first = offset / kSectorBytes * kSectorBytes, end = offset + size;
    auto range = std::upper_bound(announced_.begin(), announced_.end(), first,
                                  [](uint64_t at, const Announced& r) { return at < r.start; });
    if (range != announced_.begin() && (range - 1)->end > first) --range;
    for (; range != announced_.end() && range->start < end; ++range) {
        const uint64_t from = std::max(range->start, first), to = std::min(range->end, end);
        for (uint64_t sector = from; sector < to; sector += kSectorBytes) {
            const uint64_t bit = range->firstBit + (sector - range->start) / kSectorBytes;
            unread_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
            if (kept_.empty()) continue;
            const auto unit = kept_.find(sector / kUnitBytes);
            if (unit == kept_.end()) continue;
            unit->second.mask =
                static_cast<uint8_t>(unit->second.mask & ~(1u << (sector % kUnitBytes / kSectorBytes)));
            if (unit->second.mask == 0) kept_.erase(unit);
        }
    }
}

void ChunkedMedia::WillRead(uint64_t offset, uint64_t size)
{
    if (offset >= mediaBytes_ || size == 0) return;
    const uint64_t start = offset / kSectorBytes * kSectorBytes;
    // Clipping size before adding keeps offset + size from wrapping.
    const uint64_t last = std::min(mediaBytes_, offset + std::min(size, mediaBytes_ - offset));
    const uint64_t end = (last + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    uint64_t from = start;
    if (!announced_.empty()) {
        Announced& back = announced_.back();
        if (start < back.start) return;  // out of order: not worth remembering
        // Only the part past the last range is new, so sectors already read are not marked unread
        // again.
        if (start <= back.end) from = back.end;
    }
    if (end <= from) return;
    const uint64_t sectors = std::min((end - from) / kSectorBytes, kMostAnnouncedSectors - announcedSectors_);
    if (sectors == 0) return;
    if (!announced_.empty() && from == announced_.back().end) {
        // The last range owns the highest bits, so it can grow without renumbering.
        announced_.back().end += sectors * kSectorBytes;
    } else {
        if (announced_.size() >= kMostAnnouncedRanges) return;
        announced_.push_back({from, from + sectors * kSectorBytes, announcedSectors_});
    }
    announcedSectors_ += sectors;
    unread_.resize((announcedSectors_ + 63) / 64, 0);
    for (uint64_t bit = announcedSectors_ - sectors; bit < announcedSectors_; ++bit)
        unread_[bit / 64] |= uint64_t{1} << (bit % 64);
}
