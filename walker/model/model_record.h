// One file record as the listing prints it, in final form: its header
// fields, then an item for each attribute the listing handles, in the order
// it handles them (record order, or its $ATTRIBUTE_LIST's). Names are kept
// as the text the listing prints, converted once. A directory's index root
// entries are kept inline; each index allocation extent refers to an
// IndexExtent, whose entries the index pass fills in.
//
// Record:  u16 sequence number, u8 kind bits (in use, directory, extension),
//          [u48 base record when an extension record], count of items, items.
// Items:   u8 ItemKind, then
//   Name             parent's record number as a count, u16 its sequence
//                    number, u32 name hash, text
//   IndexRoot        count of entry bytes, entries
//   IndexAllocation  u32 extent number, count of bytes, ExtentBlocks
//   others           nothing
// Entry:   u48 record number, u8 form: 0 and u32 name hash and text, or
//          k + 1 for the k-th Name item of that record, whose name it bears.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "walker/model/encoding.h"
#include "ntfs/volume_reader.h"

enum class ItemKind : uint8_t {
    Name,                  // "File Name" and the name line
    Nameless,              // "File Name" alone: a DOS name, or no name to print
    IndexRoot,             // "Index Root", and the entries of a file-name index
    IndexRootOther,        // "Index Root" alone
    IndexAllocation,       // "Index Allocation", and the extent's blocks
    IndexAllocationOther,  // "Index Allocation" alone
};

// The kind bits keep the header's in-use and directory flags where they are.
inline constexpr uint8_t RECORD_KIND_EXTENSION = 0x80;
// The record had an index allocation: what has not, nearly every record, the
// index pass passes over without reading its items.
inline constexpr uint8_t RECORD_KIND_INDEX_ALLOCATION = 0x40;
inline constexpr uint8_t RECORD_KIND_FLAGS = FILE_RECORD_IN_USE | FILE_RECORD_IS_DIRECTORY;

inline constexpr uint8_t ENTRY_OWN_NAME = 0;
// Entries name the k-th Name item of their record for k below this.
inline constexpr unsigned ENTRY_NAME_REFERENCES = 255;

// Where the $I30 blocks of one index allocation extent lie, and which are in use.
struct ExtentBlocks {
    std::vector<ClusterRun> runs;
    uint64_t firstBlock = 0;  // [firstBlock, endBlock): this extent's blocks
    uint64_t endBlock = 0;
    // Which blocks are in use: every one when the directory has no $I30
    // bitmap; else bitmap, once its bytes are known (pendingBitmap: still to be
    // read, pendingBitmapBytes of the stream that bitmapRuns lay out).
    bool hasBitmap = false;
    std::vector<uint8_t> bitmap;
    bool pendingBitmap = false;
    std::vector<ClusterRun> bitmapRuns;
    uint64_t pendingBitmapBytes = 0;
};

// The first block at or after block that the bitmap marks in use; UINT64_MAX
// when none does.
uint64_t NextBlockInUse(const ExtentBlocks& extent, uint64_t block);

// ExtentBlocks as kept in its record's IndexAllocation item: its block
// range, its runs, then its bitmap's bytes or where the bitmap lies.
void WriteExtentBlocks(ByteWriter& out, const ExtentBlocks& blocks);
ExtentBlocks ReadExtentBlocks(const uint8_t* bytes);

// What the index pass made of one index allocation extent's blocks.
struct IndexExtent {
    // Set by the index pass: the entries of its blocks in use, block after
    // block in stream order, up to the first block without its signature.
    const uint8_t* entries = nullptr;
    uint32_t entryBytes = 0;
    bool indexed = false;
    bool endsWithRunError = false;
};

struct RecordHeader {
    uint16_t sequenceNumber = 0;
    uint16_t flags = 0;
    uint8_t kind = 0;
    uint64_t baseRecord = 0;  // extension records only
    uint64_t itemCount = 0;
};

inline RecordHeader ReadRecordHeader(ByteReader& in)
{
    RecordHeader header;
    header.sequenceNumber = static_cast<uint16_t>(in.Fixed(2));
    header.kind = in.U8();
    header.flags = header.kind & RECORD_KIND_FLAGS;
    if (header.kind & RECORD_KIND_EXTENSION) header.baseRecord = in.Fixed(6);
    header.itemCount = in.Count();
    return header;
}

// One item as read back.
struct RecordItem {
    ItemKind kind = ItemKind::Nameless;
    uint64_t parentReference = 0;  // Name
    uint32_t nameHash = 0;         // Name
    std::string_view text;         // Name
    const uint8_t* entries = nullptr;  // IndexRoot
    uint64_t entryBytes = 0;           // IndexRoot
    uint32_t extent = 0;               // IndexAllocation
    const uint8_t* extentBlocks = nullptr;  // IndexAllocation, for ReadExtentBlocks
};

inline RecordItem ReadRecordItem(ByteReader& in)
{
    RecordItem item;
    item.kind = static_cast<ItemKind>(in.U8());
    switch (item.kind) {
    case ItemKind::Name:
        item.parentReference = in.Count() & FileReference::RecordNumberMask;
        item.parentReference |= in.Fixed(2) << FileReference::SequenceNumberShift;
        item.nameHash = static_cast<uint32_t>(in.Fixed(4));
        item.text = in.Text();
        break;
    case ItemKind::IndexRoot:
        item.entryBytes = in.Count();
        item.entries = in.Position();
        in.Skip(static_cast<size_t>(item.entryBytes));
        break;
    case ItemKind::IndexAllocation: {
        item.extent = static_cast<uint32_t>(in.Fixed(4));
        const size_t bytes = static_cast<size_t>(in.Count());
        item.extentBlocks = in.Position();
        in.Skip(bytes);
        break;
    }
    default:
        break;
    }
    return item;
}

// Calls visit(item) for each item of the record at bytes, in order.
template <typename Visit>
void ForEachRecordItem(const uint8_t* bytes, Visit visit)
{
    ByteReader in(bytes);
    const RecordHeader header = ReadRecordHeader(in);
    for (uint64_t i = 0; i < header.itemCount; ++i) visit(ReadRecordItem(in));
}

// The k-th Name item of a record, counted among Name items.
std::optional<RecordItem> NthNameItem(const uint8_t* record, unsigned ordinal);

// An index entry as stored: its record, and either its own name or the
// ordinal of its record's Name item that it bears.
struct StoredEntry {
    uint64_t record;
    bool ownName;
    unsigned nameOrdinal;
    uint32_t nameHash;
    std::string_view text;
};

inline StoredEntry ReadStoredEntry(ByteReader& in)
{
    StoredEntry entry{in.Fixed(6), false, 0, 0, {}};
    const uint8_t form = in.U8();
    if (form == ENTRY_OWN_NAME) {
        entry.ownName = true;
        entry.nameHash = static_cast<uint32_t>(in.Fixed(4));
        entry.text = in.Text();
    } else {
        entry.nameOrdinal = form - 1u;
    }
    return entry;
}

inline void WriteOwnEntry(ByteWriter& out, uint64_t record, uint32_t nameHash, std::string_view text)
{
    out.Fixed(record, 6);
    out.U8(ENTRY_OWN_NAME);
    out.Fixed(nameHash, 4);
    out.Text(text);
}

inline void WriteNamedEntry(ByteWriter& out, uint64_t record, unsigned nameOrdinal)
{
    out.Fixed(record, 6);
    out.U8(static_cast<uint8_t>(nameOrdinal + 1));
}
