// The walk of one file record: its signature, its attributes, and the
// dispatch of each attribute to its handler.
#pragma once

#include <cstdint>
#include <vector>

#include "walker/ntfs_layout.h"
#include "walker/walk_context.h"

// The attributes of one file in the order the walk hands them on: record
// order, or the order of its $ATTRIBUTE_LIST, whose attributes may lie in
// extension records. Holds those records while the attributes are in use.
struct FileAttributes {
    uint64_t recordNumber = 0;
    std::vector<ByteSpan> inOrder;
    std::vector<std::vector<uint8_t>> extensionRecords;
};

// Attributes of other types named by a list are left out, so that no
// extension record is read only for them (a large fragmented file keeps
// hundreds of $DATA extents there).
using AttributeTypeFilter = bool (*)(uint32_t type);
FileAttributes CollectFileAttributes(WalkContext& walk, uint64_t recordNumber, ByteSpan record,
                                     AttributeTypeFilter wanted);
// Gives the extension records back to the walk's budget.
void ReleaseFileAttributes(WalkContext& walk, FileAttributes& file);

// The types the directory walk looks at.
bool IsWalkedType(uint32_t type);

// The file's attributes of one type, named $I30 or unnamed.
std::vector<ByteSpan> FindI30Attributes(const FileAttributes& file, uint32_t type);
std::vector<ByteSpan> FindUnnamedAttributes(const FileAttributes& file, uint32_t type);

// Thrown when the walk has walked walkedRecordLimit records; the driver's
// catch-all ends the walk.
struct WalkedRecordLimitReached {};

void AnalyseFileRecord(WalkContext& walk, uint64_t recordNumber, ByteSpan record);
void AnalyseAttribute(WalkContext& walk, const FileAttributes& file, ByteSpan attribute);
