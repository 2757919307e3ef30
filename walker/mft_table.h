// The $MFT's records in use, held in memory in compact form: of each record
// only what the walk reads. ReadFileRecord rebuilds a record from it that the
// walk walks exactly as the record read from the volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "walker/ntfs_layout.h"

// The most memory the table takes, by default 1 GiB: about ten million
// records. Records past it are read from the volume one at a time.
#ifndef RAWTREE_MFT_TABLE_BUDGET_MIB
#define RAWTREE_MFT_TABLE_BUDGET_MIB 1024
#endif
inline constexpr size_t MFT_TABLE_BUDGET_BYTES = size_t{RAWTREE_MFT_TABLE_BUDGET_MIB} << 20;

// A $FILE_NAME of a record in use naming the directory it lies in, DOS names
// left out: how a name that a damaged index has lost is found again.
struct ParentLink {
    uint32_t parentRecord;
    uint16_t parentSequence;
    uint16_t nameOrdinal;  // which $FILE_NAME of the holder, counted in record order
    uint32_t record;       // the file: the holder's base record
    uint32_t holder;       // the record that holds the $FILE_NAME
    uint32_t nameHash;     // FileNameHash of its value
};
using ParentLinks = std::vector<ParentLink>;

class MftTable {
public:
    // An empty table with room for records [0, recordCount) whose slots and
    // contents together stay within budgetBytes; fewer records when their
    // slots alone would take more than a quarter of it.
    void Reset(uint64_t recordCount, size_t budgetBytes);

    uint64_t RecordCount() const { return slots_.size(); }
    size_t BytesUsed() const
    {
        return slots_.capacity() * sizeof(uint32_t) + chunks_.size() * kChunkBytes +
               links_.capacity() * sizeof(ParentLink);
    }

    // Takes in what the walk needs of a fixed-up record. A record that is not
    // in use is left to be read from the volume. False when the record does
    // not fit in the budget: it is left out too, and so should later ones be.
    bool Keep(uint64_t recordNumber, ByteSpan record);

    // The attributes of the record Keep last took in, of the types it keeps.
    const std::vector<ByteSpan>& KeptAttributes() const { return kept_; }

    // True when ReadFileRecord can take record N from the table.
    bool Holds(uint64_t recordNumber) const
    {
        return recordNumber < slots_.size() && slots_[static_cast<size_t>(recordNumber)] != kNotHeld;
    }

    // Writes record N into record, which is zeroed and of the volume's record size.
    void Rebuild(uint64_t recordNumber, std::vector<uint8_t>& record) const;

    // Once every record is kept: orders the links by directory, then by file.
    void SortParentLinks();
    // The links that name the directory with this record and sequence number.
    std::pair<ParentLinks::const_iterator, ParentLinks::const_iterator> LinksToDirectory(
        uint64_t recordNumber, uint16_t sequenceNumber) const;

private:
    static constexpr uint32_t kNotHeld = UINT32_MAX;
    static constexpr uint32_t kNotFileRecord = UINT32_MAX - 1;  // rebuilt as zeros
    static constexpr size_t kChunkBytes = size_t{256} << 10;    // more than any encoded record

    // Room for bytes; nullptr when a new chunk would pass the budget.
    uint8_t* Allocate(size_t bytes, uint32_t& address);
    // Room for more links; the growth counts against the budget while both copies live.
    bool MakeRoomForLinks(size_t more);
    const uint8_t* At(uint32_t address) const
    {
        return chunks_[address / kChunkBytes].get() + address % kChunkBytes;
    }

    size_t budgetBytes_ = 0;
    std::vector<uint32_t> slots_;  // per record: kNotHeld, kNotFileRecord or its address
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    size_t usedInLastChunk_ = kChunkBytes;
    ParentLinks links_;
    std::vector<ByteSpan> kept_;           // for Keep, reused
    std::vector<ParentLink> recordLinks_;  // likewise
};
