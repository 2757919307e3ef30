/*
 * Holds the encoded records, raw copies, index entries and parent links of a volume within a
 * memory budget. Records and raw copies lie in arena_ and are found by 32-bit address, through
 * slots_ and rawRecords_; entries from the index pass are kept by pointer. SetParentLinks builds
 * the tables that LinksTo and Holder search. To shrink the arena, FindRootNames looks up the names
 * of root entries, RewriteRoots replaces them with references, and PlanPack and PackChunk close
 * the gaps. That sequence depends on the address order MayReferRootEntries checks.
 */
#include "walker/model/volume_model.h"

#include <algorithm>
#include <functional>
#include <cstring>

// Hands out bytes from the last chunk, or from a new one when they do not fit, leaving the old
// chunk's tail unused. A request must not exceed kChunkBytes. Chunks stay where they are when more
// are added, so earlier pointers remain valid.
uint8_t* Arena::Allocate(size_t bytes, uint32_t& address)
{
    if (usedInLast_ + bytes > kChunkBytes) {
        // Not cleared: every byte handed out is written before it is read.
        chunks_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kChunkBytes]));
        usedInLast_ = 0;
    }
    // The chunk's index times kChunkBytes plus the offset in it: offset 100 in the third chunk is
    // 2 * kChunkBytes + 100.
    address = static_cast<uint32_t>((chunks_.size() - 1) * kChunkBytes + usedInLast_);
    uint8_t* out = chunks_.back().get() + usedInLast_;
    usedInLast_ += bytes;
    return out;
}

uint32_t Arena::CopyIn(const uint8_t* bytes, size_t size)
{
    uint32_t address;
    std::memcpy(Allocate(size, address), bytes, size);
    return address;
}

void Arena::Truncate(size_t end)
{
    const size_t chunks = (end + kChunkBytes - 1) / kChunkBytes;
    // When end lies in the last chunk nothing changes, and usedInLast_ keeps its value.
    if (chunks >= chunks_.size()) return;
    chunks_.resize(chunks);
    chunks_.shrink_to_fit();
    // An end of kChunkBytes + 100 keeps two chunks with 100 bytes used in the second. With no
    // chunk left the value reads as full, so that the next Allocate opens one.
    usedInLast_ = chunks == 0 ? kChunkBytes : end - (chunks - 1) * kChunkBytes;
}

namespace {

// The most the arena's addresses reach; past that the model is full.
constexpr size_t kAddressableBytes = size_t{3} << 30;

}  // namespace

void VolumeModel::Reset(uint64_t recordCount, size_t budgetBytes)
{
    budgetBytes_ = std::min(budgetBytes, kAddressableBytes);
    otherBytes_ = 0;
    mftRecords_ = recordCount;
    // The slot table may take a quarter of the budget at most: 1 GiB allows 67,108,864 slots.
    // Records past the table have no slot, though mftRecords_ keeps the full count.
    const uint64_t slotLimit = budgetBytes_ / 4 / sizeof(uint32_t);
    // Gives the old table's memory back before the new one is allocated; assign alone would keep a
    // larger capacity.
    slots_ = std::vector<uint32_t>();
    slots_.assign(static_cast<size_t>(std::min(recordCount, slotLimit)), kNotHeld);
    arena_ = Arena();
    indexArena_ = Arena();
    largeEntries_.clear();
    largeBytes_ = 0;
    extents_.clear();
    rawRecords_.clear();
    rawBits_.clear();
    linkedDirectories_.clear();
    linkStarts_.clear();
    linkBuckets_.clear();
    links_.clear();
    otherHolders_.clear();
}

bool VolumeModel::Reserve(size_t bytes)
{
    // Compared by subtraction, because adding bytes to BytesUsed() could wrap. The first test
    // keeps the subtraction from going below zero. A refusal changes nothing.
    if (bytes > budgetBytes_ || BytesUsed() > budgetBytes_ - bytes) return false;
    otherBytes_ += bytes;
    return true;
}

uint8_t* VolumeModel::AllocateEntries(size_t bytes)
{
    // Since an arena request is at most a quarter of a chunk, the tail lost when one does not fit
    // is smaller than that too. Larger blocks get their own allocation.
    if (bytes <= Arena::kChunkBytes / 4) {
        uint32_t address;
        return indexArena_.Allocate(bytes, address);
    }
    largeEntries_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[bytes]));
    largeBytes_ += bytes;
    return largeEntries_.back().get();
}

std::optional<ByteSpan> VolumeModel::RawRecord(uint64_t record) const
{
    if (record < kMostRawBits) {
        const size_t word = static_cast<size_t>(record / 64);
        // The bitmap answers for most lookups without a search: record 130 is bit 2 of word 2.
        // Words past its end count as clear.
        if (word >= rawBits_.size() || (rawBits_[word] >> (record % 64) & 1) == 0) return std::nullopt;
    }
    // Needs rawRecords_ sorted by record number. Paired with address 0, the key sorts at or before
    // every pair of that record.
    auto found = std::lower_bound(rawRecords_.begin(), rawRecords_.end(), std::make_pair(record, uint32_t{0}));
    if (found == rawRecords_.end() || found->first != record) return std::nullopt;
    return RawRecordAt(found->second);
}

ByteSpan VolumeModel::RawRecordAt(uint32_t address) const
{
    // The span points into the arena, behind the length, so it must not be kept across packing.
    const uint8_t* at = arena_.At(address);
    uint32_t length;
    std::memcpy(&length, at, 4);
    return {at + 4, length};
}

void VolumeModel::SetParentLinks(uint64_t records, const std::vector<uint32_t>& parents, std::vector<ParentLink> links,
                                 const std::vector<uint32_t>& holders)
{
    size_t others = 0;
    // parents[i] is the directory of links[i], and holders[i] the record that holds it. Only the
    // links whose holder differs are kept, counted first so that the reserve is exact.
    for (size_t i = 0; i < links.size(); ++i) others += holders[i] != links[i].record;
    otherHolders_.clear();
    otherHolders_.reserve(others);
    for (size_t i = 0; i < links.size(); ++i)
        if (holders[i] != links[i].record) otherHolders_.emplace_back(static_cast<uint32_t>(i), holders[i]);
    // Kept for the directories that have links alone: a start for every
    // record took 4 bytes a record, most of them files.
    size_t linked = 0;
    // Equal parents must stand together and in ascending order, as LinksTo searches the
    // directories by halves.
    for (size_t i = 0; i < parents.size(); ++i) linked += i == 0 || parents[i] != parents[i - 1];
    linkedDirectories_.clear();
    linkedDirectories_.reserve(linked);
    linkStarts_.clear();
    linkStarts_.reserve(linked + 1);
    // For parents 5, 5, 9 the directories become 5, 9 and the starts 0, 2, with the closing 3
    // added below.
    for (size_t i = 0; i < parents.size(); ++i) {
        if (i != 0 && parents[i] == parents[i - 1]) continue;
        linkedDirectories_.push_back(parents[i]);
        linkStarts_.push_back(static_cast<uint32_t>(i));
    }
    // Closes the last directory's range, so that linkStarts_[k + 1] exists for every k.
    linkStarts_.push_back(static_cast<uint32_t>(links.size()));
    // One bucket more than the records need, because LinksTo reads the following bucket as its
    // end.
    linkBuckets_.assign(static_cast<size_t>(records / kLinkBucketRecords + 2), 0);
    size_t next = 0;
    // Each bucket gets the index of the first linked directory at or past its first record number.
    // One pass is enough, since next only moves forward.
    for (size_t b = 0; b < linkBuckets_.size(); ++b) {
        while (next < linkedDirectories_.size() && linkedDirectories_[next] < b * kLinkBucketRecords) ++next;
        linkBuckets_[b] = static_cast<uint32_t>(next);
    }
    const size_t kept = (linkedDirectories_.capacity() + linkStarts_.capacity() + linkBuckets_.capacity()) *
                            sizeof(uint32_t) +
                        otherHolders_.capacity() * sizeof(otherHolders_[0]);
    const size_t reserved = (parents.size() + holders.size()) * sizeof(uint32_t) + LinkTableBytes(records);
    // Gives back the part of the reservation the finished tables do not use, parents and holders
    // among it. The minimum keeps otherBytes_ from going below zero.
    if (kept < reserved) Release(std::min(otherBytes_, reserved - kept));
    links_ = std::move(links);
}

std::span<const ParentLink> VolumeModel::LinksTo(uint64_t directory, uint16_t sequenceNumber) const
{
    const uint64_t bucket = directory / kLinkBucketRecords;
    // A directory beyond the table has no links here.
    if (bucket + 1 >= linkBuckets_.size()) return {};
    const auto from = linkedDirectories_.begin() + linkBuckets_[static_cast<size_t>(bucket)];
    const auto to = linkedDirectories_.begin() + linkBuckets_[static_cast<size_t>(bucket) + 1];
    const auto at = std::lower_bound(from, to, directory);
    if (at == to || *at != directory) return {};
    const size_t k = static_cast<size_t>(at - linkedDirectories_.begin());
    const ParentLink* first = links_.data() + linkStarts_[k];
    const ParentLink* last = links_.data() + linkStarts_[k + 1];
    auto bySequence = [](const ParentLink& link, uint16_t sequence) { return link.parentSequence < sequence; };
    // Within a directory the links must be sorted by parent sequence, so those that match lie side
    // by side.
    first = std::lower_bound(first, last, sequenceNumber, bySequence);
    const ParentLink* end = first;
    while (end != last && end->parentSequence == sequenceNumber) ++end;
    return {first, end};
}

uint32_t VolumeModel::Holder(const ParentLink& link) const
{
    // std::less orders unrelated pointers too, where a plain comparison is unspecified.
    const std::less<const ParentLink*> before;
    if (links_.empty() || before(&link, links_.data()) || !before(&link, links_.data() + links_.size()))
        return link.record;
    // The link's place in links_ is the key, so link must refer to the element itself; a copy gets
    // its own record as the answer.
    const auto place = static_cast<uint32_t>(&link - links_.data());
    // Sorted by place already, as SetParentLinks appends in that order.
    const auto found = std::lower_bound(otherHolders_.begin(), otherHolders_.end(), std::make_pair(place, uint32_t{0}));
    return found != otherHolders_.end() && found->first == place ? found->second : link.record;
}

std::optional<unsigned> VolumeModel::MatchName(uint64_t record, uint32_t nameHash, std::string_view text) const
{
    if (!IsHeld(record)) return std::nullopt;
    ByteReader in(Record(record));
    const RecordHeader header = ReadRecordHeader(in);
    unsigned ordinal = 0;
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const RecordItem item = ReadRecordItem(in);
        if (item.kind != ItemKind::Name) continue;
        // The hash is compared first and spares most text comparisons. When a name occurs twice,
        // the first ordinal is returned.
        if (item.nameHash == nameHash && item.text == text) return ordinal;
        ++ordinal;
    }
    return std::nullopt;
}

namespace {

// The bytes of a model record.
size_t RecordSize(const uint8_t* bytes)
{
    ByteReader in(bytes);
    const RecordHeader header = ReadRecordHeader(in);
    // No size is stored with a record, so its items are read merely to reach its end.
    for (uint64_t i = 0; i < header.itemCount; ++i) ReadRecordItem(in);
    return static_cast<size_t>(in.Position() - bytes);
}

size_t HeldSize(uint16_t size, const uint8_t* bytes)
{
    // Sizes are kept in 16 bits and capped at kLargeRecord, so that value means "this or more" and
    // the record is measured again.
    return size < VolumeModel::kLargeRecord ? size : RecordSize(bytes);
}

// A raw copy's bytes, its length before them.
size_t RawSize(const uint8_t* bytes)
{
    uint32_t length;
    // Copied out because the length may lie at an unaligned address.
    std::memcpy(&length, bytes, 4);
    return 4 + size_t{length};
}

}  // namespace

bool VolumeModel::MayReferRootEntries() const
{
    // The records and the raw copies lie in the arena in record order each,
    // as the $MFT pass packed them; merged by address, each moves down to
    // the first place that holds it, never past its own.
    uint32_t last = 0;
    // Address 0 is a valid place, so last cannot say by itself that no record came before.
    bool first = true;
    for (uint32_t slot : slots_) {
        // Values from kNotInUse up are markers, not addresses.
        if (slot >= kNotInUse) continue;
        if (!first && slot <= last) return false;
        last = slot;
        first = false;
    }
    for (size_t i = 1; i < rawRecords_.size(); ++i)
        if (rawRecords_[i].second <= rawRecords_[i - 1].second) return false;
    return true;
}

void VolumeModel::FindRootNames(uint64_t first, uint64_t end, RootNames& found, std::vector<uint16_t>& sizes) const
{
    for (uint64_t record = first; record < end && record < slots_.size(); ++record) {
        if (!IsHeld(record)) continue;
        const uint8_t* bytes = Record(record);
        ByteReader in(bytes);
        const RecordHeader header = ReadRecordHeader(in);
        bool hasRoot = false;
        for (uint64_t i = 0; i < header.itemCount; ++i) {
            const RecordItem item = ReadRecordItem(in);
            if (item.kind != ItemKind::IndexRoot) continue;
            // Once a record, even if it has several index roots, as RewriteRoots handles the whole
            // record at one go.
            if (!hasRoot) found.records.push_back(static_cast<uint32_t>(record));
            hasRoot = true;
            ByteReader entryIn(item.entries);
            while (entryIn.Position() < item.entries + item.entryBytes) {
                const StoredEntry entry = ReadStoredEntry(entryIn);
                if (!entry.ownName) continue;
                // The entry's record may lie anywhere, also outside this range. No record may
                // therefore be rewritten while a search still runs, since a rewrite shifts the
                // items it reads.
                const std::optional<unsigned> ordinal = MatchName(entry.record, entry.nameHash, entry.text);
                // One ordinal for each entry with its own name, misses included: RewriteRoots
                // takes them by position alone.
                found.ordinals.push_back(ordinal && *ordinal < kNoName ? static_cast<uint8_t>(*ordinal) : kNoName);
            }
        }
        // Capped to fit 16 bits; HeldSize measures the large ones again. sizes must already have a
        // place for every record in the range.
        sizes[static_cast<size_t>(record)] =
            static_cast<uint16_t>(std::min<size_t>(kLargeRecord, static_cast<size_t>(in.Position() - bytes)));
    }
}

size_t VolumeModel::RewriteRoots(const RootNames& found, std::vector<uint8_t>& scratch, std::vector<uint16_t>& sizes)
{
    size_t saved = 0;
    size_t next = 0;  // in found.ordinals
    std::vector<uint8_t> entries;
    for (uint32_t record : found.records) {
        const uint8_t* bytes = arena_.At(Slot(record));
        scratch.clear();
        ByteWriter out(scratch);
        ByteReader in(bytes);
        const RecordHeader header = ReadRecordHeader(in);
        // The header is copied as it stands, because the number of items does not change.
        scratch.insert(scratch.end(), bytes, in.Position());
        for (uint64_t i = 0; i < header.itemCount; ++i) {
            const uint8_t* itemStart = in.Position();
            const RecordItem item = ReadRecordItem(in);
            if (item.kind != ItemKind::IndexRoot) {
                scratch.insert(scratch.end(), itemStart, in.Position());
                continue;
            }
            entries.clear();
            ByteWriter entryOut(entries);
            ByteReader entryIn(item.entries);
            while (entryIn.Position() < item.entries + item.entryBytes) {
                const StoredEntry entry = ReadStoredEntry(entryIn);
                // Entries that are references already took no ordinal in FindRootNames, so none is
                // used up here. An own entry with 8 bytes of text takes 6 + 1 + 4 + 1 + 8 = 20
                // bytes, a reference 7.
                if (!entry.ownName)
                    WriteNamedEntry(entryOut, entry.record, entry.nameOrdinal);
                else if (const uint8_t ordinal = found.ordinals[next++]; ordinal != kNoName)
                    WriteNamedEntry(entryOut, entry.record, ordinal);
                else
                    WriteOwnEntry(entryOut, entry.record, entry.nameHash, entry.text);
            }
            out.U8(static_cast<uint8_t>(ItemKind::IndexRoot));
            out.Count(entries.size());
            out.Bytes(entries.data(), entries.size());
        }
        // Never longer: a reference takes less than the name it stands for.
        const size_t size = static_cast<size_t>(in.Position() - bytes);
        // A record left as it was has still used up its ordinals, so next stays in step for the
        // records after it.
        if (scratch.size() > size) continue;
        // Written back only now that scratch is complete, since item and entry text pointed into
        // these bytes. The record keeps its address; the bytes saved stay a gap until packing.
        std::memcpy(arena_.At(Slot(record)), scratch.data(), scratch.size());
        saved += size - scratch.size();
        sizes[record] = static_cast<uint16_t>(std::min<size_t>(kLargeRecord, scratch.size()));
    }
    return saved;
}

VolumeModel::Pack VolumeModel::PlanPack(const std::vector<uint16_t>& sizes) const
{
    Pack pack;
    size_t cursor = 0;
    size_t nextRecord = 0, nextRaw = 0;
    auto nextHeld = [&] {
        while (nextRecord < slots_.size() && slots_[nextRecord] >= kNotInUse) ++nextRecord;
    };
    nextHeld();
    while (nextRecord < slots_.size() || nextRaw < rawRecords_.size()) {
        // Merges the two lists by current address: the lower one comes next, or whichever list is
        // left.
        const bool raw = nextRecord == slots_.size() ||
                         (nextRaw < rawRecords_.size() && rawRecords_[nextRaw].second < slots_[nextRecord]);
        const size_t size = raw ? RawSize(arena_.At(rawRecords_[nextRaw].second))
                                : HeldSize(sizes[nextRecord], arena_.At(slots_[nextRecord]));
        // Room for size bytes at the cursor, within one chunk.
        if (cursor % Arena::kChunkBytes + size > Arena::kChunkBytes) cursor += Arena::kChunkBytes - cursor % Arena::kChunkBytes;
        // Notes the first record and raw copy of a chunk when the cursor enters it. An item fits
        // in one chunk, so no chunk is skipped.
        if (pack.starts.size() <= cursor / Arena::kChunkBytes) pack.starts.emplace_back(nextRecord, nextRaw);
        cursor += size;
        if (raw) {
            ++nextRaw;
        } else {
            ++nextRecord;
            nextHeld();
        }
    }
    // A closing pair, so that PackChunk finds the last chunk's end in starts[chunk + 1].
    if (!pack.starts.empty()) pack.starts.emplace_back(nextRecord, nextRaw);
    pack.end = cursor;
    return pack;
}

// Copies one planned chunk into out, which needs room for kChunkBytes, and enters the new
// addresses. They hold only once out stands in the arena as that chunk. Items move downward, so an
// old chunk may still hold bytes for its own number or lower ones, and may be overwritten only
// when those are packed. sizes must be the same as for PlanPack.
void VolumeModel::PackChunk(const Pack& pack, const std::vector<uint16_t>& sizes, size_t chunk, uint8_t* out)
{
    auto [nextRecord, nextRaw] = pack.starts[chunk];
    const auto [endRecord, endRaw] = pack.starts[chunk + 1];
    size_t cursor = 0;
    // Only this chunk's records and raw copies are read or given places here.
    while (nextRecord < endRecord || nextRaw < endRaw) {
        // The same choice as in PlanPack, or the items would not fill the chunk as planned. An
        // address changes only once its item is copied, so both compared here are still old ones.
        const bool raw =
            nextRecord == endRecord || (nextRaw < endRaw && rawRecords_[nextRaw].second < slots_[nextRecord]);
        uint32_t& address = raw ? rawRecords_[nextRaw].second : slots_[nextRecord];
        const uint8_t* bytes = arena_.At(address);
        const size_t size = raw ? RawSize(bytes) : HeldSize(sizes[nextRecord], bytes);
        std::memcpy(out + cursor, bytes, size);
        // No padding is needed, as PlanPack ended the chunk before an item that would not fit. In
        // chunk 2 at cursor 300 the address is 2 * kChunkBytes + 300.
        address = static_cast<uint32_t>(chunk * Arena::kChunkBytes + cursor);
        cursor += size;
        if (raw) {
            ++nextRaw;
            continue;
        }
        // Passes over marker slots, which keep their value, and stops at this chunk's end.
        ++nextRecord;
        while (nextRecord < endRecord && slots_[nextRecord] >= kNotInUse) ++nextRecord;
    }
}
