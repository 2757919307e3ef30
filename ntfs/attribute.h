// Readers of file records and their attribute headers.
#pragma once

#include <optional>
#include <vector>

#include "ntfs/ntfs_layout.h"
#include "ntfs/volume_reader.h"

bool HasFileRecordSignature(ByteSpan record);

// The attributes of one record in record order, each bounded by its Length.
// Stops at the end marker, or where an attribute would leave the record.
std::vector<ByteSpan> RecordAttributes(ByteSpan record);
// The same into attributes, which it clears first.
void RecordAttributes(ByteSpan record, std::vector<ByteSpan>& attributes);

uint32_t AttributeType(ByteSpan attribute);
bool IsResident(ByteSpan attribute);

// The attribute's name in UTF-16LE bytes; nullopt when it leaves the attribute.
std::optional<ByteSpan> AttributeName(ByteSpan attribute);
bool IsUnnamed(ByteSpan attribute);
bool IsNamedI30(ByteSpan attribute);

// The data size of a non-resident attribute, held by its extent whose lowest
// VCN is 0; nullopt when no extent holds it.
std::optional<uint64_t> DataSizeOfExtents(const std::vector<ByteSpan>& extents);
std::optional<uint64_t> InitializedSizeOfExtents(const std::vector<ByteSpan>& extents);

// A resident value, from ValueOffset to the end of the attribute.
std::optional<ByteSpan> ResidentValue(ByteSpan attribute);

// The value of a resident or non-resident attribute, at most limit bytes.
std::vector<uint8_t> ReadAttributeValue(const VolumeReader& reader, ByteSpan attribute, size_t limit);
