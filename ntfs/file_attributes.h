// The attributes of one file in the order the listing hands them on: record
// order, or the order of its $ATTRIBUTE_LIST, whose attributes may lie in
// extension records.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ntfs/ntfs_layout.h"

struct FileAttributes {
    uint64_t recordNumber = 0;
    std::vector<ByteSpan> inOrder;
    std::vector<std::vector<uint8_t>> extensionRecords;  // what inOrder's spans point into
    std::vector<uint8_t> listValue;
};

// Where the records and values that an $ATTRIBUTE_LIST names come from: a
// fixed-up extension record (empty when it cannot be had), and an attribute's
// value, at most limit bytes.
struct AttributeListSource {
    std::function<std::vector<uint8_t>(uint64_t recordNumber)> extensionRecord;
    std::function<std::vector<uint8_t>(ByteSpan attribute, size_t limit)> value;
};

// Attributes of other types named by a list are left out, so that no
// extension record is read only for them (a large fragmented file keeps
// hundreds of $DATA extents there).
using AttributeTypeFilter = bool (*)(uint32_t type);
FileAttributes CollectFileAttributes(uint64_t recordNumber, ByteSpan record, AttributeTypeFilter wanted,
                                     const AttributeListSource& source);

// The $ATTRIBUTE_LIST attribute of a record, if it has one.
const ByteSpan* FindAttributeList(const std::vector<ByteSpan>& attributes);

// NTFS keeps an attribute list below 256 KiB.
inline constexpr size_t ATTRIBUTE_LIST_LIMIT = 256 << 10;

// The types the listing looks at.
bool IsListedType(uint32_t type);

// The file's attributes of one type, named $I30 or unnamed.
std::vector<ByteSpan> FindI30Attributes(const std::vector<ByteSpan>& attributes, uint32_t type);
std::vector<ByteSpan> FindUnnamedAttributes(const std::vector<ByteSpan>& attributes, uint32_t type);
