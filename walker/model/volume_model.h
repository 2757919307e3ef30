// The model of the volume that the listing prints from: of every record in
// use, its model record (model_record.h); of every directory, the entries of
// its index; and, by directory, the names that records in use give it, which
// Recovered Entries and the orphans need. The $MFT pass and the index pass
// (walker/passes/) build it; what they could not hold, the listing has read
// through the fallback, a record or a block at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "walker/model/model_record.h"

// The most memory the model takes, by default 1 GiB: about ten million
// records. Records past it are read from the volume as the listing needs them.
#ifndef RAWTREE_MODEL_BUDGET_MIB
#define RAWTREE_MODEL_BUDGET_MIB 1024
#endif
inline constexpr size_t MODEL_BUDGET_BYTES = size_t{RAWTREE_MODEL_BUDGET_MIB} << 20;

// Room for encoded bytes, in chunks, addressed by 32-bit numbers.
class Arena {
public:
    static constexpr size_t kChunkBytes = size_t{256} << 10;  // more than any record the model holds

    // Room for bytes (at most kChunkBytes); its address goes to address.
    uint8_t* Allocate(size_t bytes, uint32_t& address);
    // A copy of bytes; its address.
    uint32_t CopyIn(const uint8_t* bytes, size_t size);
    const uint8_t* At(uint32_t address) const
    {
        return chunks_[address / kChunkBytes].get() + address % kChunkBytes;
    }
    uint8_t* At(uint32_t address) { return chunks_[address / kChunkBytes].get() + address % kChunkBytes; }
    size_t Bytes() const { return chunks_.size() * kChunkBytes; }
    // Where bytes would go next, and the chunks past end given back.
    size_t End() const { return chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunkBytes + usedInLast_; }
    void Truncate(size_t end);
    std::unique_ptr<uint8_t[]> Swap(size_t chunk, std::unique_ptr<uint8_t[]> bytes)
    {
        chunks_[chunk].swap(bytes);
        return bytes;
    }

private:
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    size_t usedInLast_ = kChunkBytes;
};

// A $FILE_NAME of a record in use naming the directory it lies in, DOS names
// left out.
// The record that holds the $FILE_NAME is the file's own but for names in
// extension records, which the model keeps apart (VolumeModel::Holder): in
// 8 bytes a link, not 12.
struct ParentLink {
    uint32_t record;          // the file: the holder's base record
    uint16_t parentSequence;  // the directory's sequence number it names
    uint16_t nameOrdinal;     // which $FILE_NAME of the holder, counted in record order
};

class VolumeModel {
public:
    static constexpr uint32_t kNotHeld = UINT32_MAX;            // read as the listing needs it
    static constexpr uint32_t kNotFileRecord = UINT32_MAX - 1;  // no FILE signature
    static constexpr uint32_t kToAssemble = UINT32_MAX - 2;     // an $ATTRIBUTE_LIST to follow first
    static constexpr uint32_t kNotInUse = UINT32_MAX - 3;       // read as the listing needs it, if ever

    // An empty model with slots for records [0, recordCount) that takes at
    // most budgetBytes; fewer slots when they alone would take a quarter of it.
    void Reset(uint64_t recordCount, size_t budgetBytes);

    uint64_t RecordSlots() const { return slots_.size(); }
    uint32_t Slot(uint64_t record) const
    {
        return record < slots_.size() ? slots_[static_cast<size_t>(record)] : kNotHeld;
    }
    bool IsHeld(uint64_t record) const { return Slot(record) < kNotInUse; }
    // The records the $MFT holds, held or not.
    uint64_t MftRecords() const { return mftRecords_; }
    const uint8_t* Record(uint64_t record) const { return arena_.At(Slot(record)); }
    void SetSlot(uint64_t record, uint32_t slot) { slots_[static_cast<size_t>(record)] = slot; }

    // Memory: what is taken, and room for more; false when it would pass the budget.
    size_t BytesUsed() const
    {
        return slots_.capacity() * sizeof(uint32_t) + arena_.Bytes() + indexArena_.Bytes() + largeBytes_ + otherBytes_;
    }
    bool Reserve(size_t bytes);
    void Release(size_t bytes) { otherBytes_ -= bytes; }
    size_t BudgetBytes() const { return budgetBytes_; }

    Arena& Bytes() { return arena_; }
    const Arena& Bytes() const { return arena_; }
    // The index pass's entries, apart from the records, which its workers read meanwhile.
    Arena& IndexBytes() { return indexArena_; }
    // Room for an extent's entries joined, however large they are.
    uint8_t* AllocateEntries(size_t bytes);
    std::vector<IndexExtent>& Extents() { return extents_; }
    const std::vector<IndexExtent>& Extents() const { return extents_; }

    // Records kept as read, fixed up, in AppendKeptRecord's form: extension
    // records and files with an $ATTRIBUTE_LIST, which their files are put
    // together from. Kept in record order.
    void KeepRawRecord(uint64_t record, uint32_t address)
    {
        rawRecords_.emplace_back(record, address);
        if (record >= kMostRawBits) return;
        const size_t word = static_cast<size_t>(record / 64);
        if (word >= rawBits_.size()) rawBits_.resize(word + 1);
        rawBits_[word] |= uint64_t{1} << (record % 64);
    }
    std::optional<ByteSpan> RawRecord(uint64_t record) const;
    ByteSpan RawRecordAt(uint32_t address) const;
    const std::vector<std::pair<uint64_t, uint32_t>>& RawRecords() const { return rawRecords_; }

    // Once every record is held: the parent links, by directory (parents
    // gives each link's directory, in order), of records [0, records).
    // Links of one directory are ordered by sequence number, file, holder
    // and name. holders gives each link's holder. The room it takes is
    // reserved with the parents and holders, and LinkTableBytes(records).
    void SetParentLinks(uint64_t records, const std::vector<uint32_t>& parents, std::vector<ParentLink> links,
                        const std::vector<uint32_t>& holders);
    static size_t LinkTableBytes(uint64_t records)
    {
        return static_cast<size_t>(records / kLinkBucketRecords + 2) * sizeof(uint32_t);
    }
    std::span<const ParentLink> LinksTo(uint64_t directory, uint16_t sequenceNumber) const;
    // The record that holds the name of a link that LinksTo gave.
    uint32_t Holder(const ParentLink& link) const;

    // Once every record of the $MFT is in: the entries of the index roots
    // that bear their record's own name refer to it instead, as the index
    // pass's entries do. Where the records do not lie in the arena in record
    // order (only a hostile volume), none do. FindRootNames looks the names
    // up for records [first, end), reading any record and writing none;
    // RewriteRoots then rewrites the records it found in place, touching no
    // other, and gives the bytes saved, which the pack below takes back.
    struct RootNames {
        std::vector<uint32_t> records;  // the records holding an index root
        std::vector<uint8_t> ordinals;  // each of their own-name entries' Name item, or kNoName
    };
    static constexpr uint8_t kNoName = ENTRY_NAME_REFERENCES;
    bool MayReferRootEntries() const;
    // sizes, one a record, gets the bytes of each held record of [first, end)
    // below kLargeRecord (kLargeRecord: walk it again).
    static constexpr uint16_t kLargeRecord = UINT16_MAX;
    void FindRootNames(uint64_t first, uint64_t end, RootNames& found, std::vector<uint16_t>& sizes) const;
    size_t RewriteRoots(const RootNames& found, std::vector<uint8_t>& scratch, std::vector<uint16_t>& sizes);

    // The records and raw copies moved down over the bytes saved, in steps
    // that let several threads make the arena's chunks: PlanPack finds the
    // first record and raw copy of each packed chunk (sizes as RewriteRoots
    // left them); PackChunk makes chunk k in fresh room from the records
    // where they lie, none of which lies below chunk k, and gives them their
    // new places; PutChunk puts it in place of chunk k once chunks [0, k] are
    // made, so that no record there is still to be read, and gives back the
    // old one; EndPack lets the chunks past the records go.
    struct Pack {
        std::vector<std::pair<size_t, size_t>> starts;  // each chunk's first record and raw copy, then the ends
        size_t end = 0;
        size_t Chunks() const { return starts.empty() ? 0 : starts.size() - 1; }
    };
    Pack PlanPack(const std::vector<uint16_t>& sizes) const;
    void PackChunk(const Pack& pack, const std::vector<uint16_t>& sizes, size_t chunk, uint8_t* out);
    std::unique_ptr<uint8_t[]> PutChunk(size_t chunk, std::unique_ptr<uint8_t[]> bytes)
    {
        return arena_.Swap(chunk, std::move(bytes));
    }
    void EndPack(const Pack& pack) { arena_.Truncate(pack.end); }

    // Which Name item of a held record bears this name.
    std::optional<unsigned> MatchName(uint64_t record, uint32_t nameHash, std::string_view text) const;

private:
    size_t budgetBytes_ = 0;
    size_t otherBytes_ = 0;
    uint64_t mftRecords_ = 0;
    size_t largeBytes_ = 0;
    std::vector<uint32_t> slots_;
    Arena arena_;
    Arena indexArena_;
    std::vector<std::unique_ptr<uint8_t[]>> largeEntries_;
    std::vector<IndexExtent> extents_;
    std::vector<std::pair<uint64_t, uint32_t>> rawRecords_;
    // Which records below kMostRawBits are kept as read: most that the
    // listing asks about are not, and one load says so.
    static constexpr uint64_t kMostRawBits = uint64_t{1} << 24;
    std::vector<uint64_t> rawBits_;
    std::vector<uint32_t> linkedDirectories_;  // the records that links name, in order
    std::vector<uint32_t> linkStarts_;         // where their links begin, and one past the last
    // For every kLinkBucketRecords records, where the first of linkedDirectories_
    // at or past them lies: a lookup searches a few, not all.
    static constexpr uint64_t kLinkBucketRecords = 64;
    std::vector<uint32_t> linkBuckets_;
    std::vector<ParentLink> links_;
    // The links whose holder is not their file's record, by their place in links_.
    std::vector<std::pair<uint32_t, uint32_t>> otherHolders_;
};

// What the listing reads itself when the model does not hold it: records
// past the budget or not in use, and the blocks of extents the index pass
// did not read.
struct FetchedRecord {
    std::vector<uint8_t> bytes;        // a model record; empty when no file record
    std::vector<IndexExtent> extents;  // its items' extents
};
struct ListingFallback {
    std::function<FetchedRecord(uint64_t record)> fetchRecord;
    // Calls entries(blob) for each block in use of the extent that
    // extentBlocks describes (ReadExtentBlocks), in stream order, until one
    // lacks its signature; then runError().
    std::function<void(const uint8_t* extentBlocks, const std::function<void(ByteSpan entries)>& entries,
                       const std::function<void()>& runError)>
        readBlocks;
};
