// From the bytes of the volume to the model: a file record's attributes into
// its model record, and a directory index node into its stored entries. The
// $MFT pass, the index pass and the reads the listing makes on its own all
// parse through here, so every record and block is parsed the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "walker/model/model_record.h"
#include "ntfs/ntfs_layout.h"

// Which Name item of the record an entry's name equals, if the record is in
// the model: the entry then refers to it instead of holding the name again.
// The records lie anywhere in memory, each look a wait for it: prefetch, when
// given, is told a node's records before they are matched one by one, to ask
// for them all at once.
struct NameMatcher {
    std::function<std::optional<unsigned>(uint64_t record, uint32_t nameHash, std::string_view text)> match;
    std::function<void(const uint64_t* records, size_t count)> prefetch;
};

// Appends the model record of a file to out. record holds the header fields;
// attributes are the file's, in listing order. Each index allocation extent
// the listing walks is appended to extents, and its item refers to it by
// extentBase + its place there; extentFields gets the offsets in out of those
// references, for a caller that moves the extents elsewhere.
struct EncodedRecordSink {
    std::vector<uint8_t>& out;
    std::vector<IndexExtent>& extents;
    uint32_t extentBase = 0;
    std::vector<size_t>* extentFields = nullptr;
};
void EncodeRecord(ByteSpan record, const std::vector<ByteSpan>& attributes, uint32_t clusterBytes,
                  EncodedRecordSink sink);

// Appends a record kept as read, but only its header and its attributes of
// the types the listing reads, in record order: what an $ATTRIBUTE_LIST
// names is looked up there. A u32 length comes first.
void AppendKeptRecord(ByteSpan record, const std::vector<ByteSpan>& attributes, std::vector<uint8_t>& out);

// Appends the entries the listing prints of the index node whose IndexHeader
// lies at headerOffset: those before the first malformed one or the last,
// DOS names left out. Returns their count.
uint64_t EncodeIndexEntries(ByteSpan node, uint64_t headerOffset, const NameMatcher* match, ByteWriter& out);

// A fixed-up index block: false when it lacks its signature; else its
// entries are appended to out.
bool EncodeIndexBlock(ByteSpan block, const NameMatcher* match, ByteWriter& out);

// The number of index blocks that begin before stream byte offset.
inline uint64_t BlocksBefore(uint64_t offset)
{
    return offset / INDEX_BLOCK_SIZE + (offset % INDEX_BLOCK_SIZE != 0);
}
