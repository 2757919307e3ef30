/*
 * Walks one file record: it checks the signature, collects the attributes of the wanted types and
 * hands each to its handler in order. The handlers receive the whole FileAttributes, so an index
 * allocation can look up its bitmap and sibling extents through the Find functions.
 */
#include "walker/file_record.h"

#include "walker/attribute.h"
#include "walker/file_name.h"
#include "walker/index_allocation.h"
#include "walker/index_entries.h"
#include "walker/listing_output.h"
#include "walker/recovered_entries.h"

void AnalyseFileRecord(WalkContext& walk, uint64_t recordNumber, ByteSpan record)
{
    // Checked before counting, so exactly walkedRecordLimit records are walked; those with a bad
    // signature count too.
    if (walk.walkedRecords == walk.walkedRecordLimit) throw WalkedRecordLimitReached{};
    ++walk.walkedRecords;
    if (!HasFileRecordSignature(record)) {
        WriteLine(walk.out, "invalid file record!");
        return;
    }
    RecoveredEntries recovered(walk, recordNumber, record);
    FileAttributes file = CollectFileAttributes(walk, recordNumber, record, IsWalkedType);
    for (ByteSpan attribute : file.inOrder) AnalyseAttribute(walk, file, attribute);
    // Must follow the loop, since the attributes may be spans into the records given back here.
    ReleaseFileAttributes(walk, file);
    recovered.List();
}

bool IsWalkedType(uint32_t type)
{
    // BITMAP has no case in AnalyseAttribute but must be collected, because the index allocation's
    // handler looks it up to learn which blocks are in use.
    return type == FILE_NAME || type == INDEX_ROOT || type == INDEX_ALLOCATION || type == BITMAP;
}

void AnalyseAttribute(WalkContext& walk, const FileAttributes& file, ByteSpan attribute)
{
    switch (AttributeType(attribute)) {
    case FILE_NAME:
        AnalyseFileName(walk, attribute);
        break;
    case INDEX_ROOT:
        AnalyseIndexRoot(walk, file, attribute);
        break;
    case INDEX_ALLOCATION:
        AnalyseIndexAllocation(walk, file, attribute);
        break;
    default:
        break;
    }
}

namespace {

// Keeps the order of inOrder, so several extents of one attribute come back in record or list
// order.
template <typename NameTest>
std::vector<ByteSpan> FindAttributes(const FileAttributes& file, uint32_t type, NameTest hasName)
{
    std::vector<ByteSpan> found;
    for (ByteSpan attribute : file.inOrder) {
        if (AttributeType(attribute) == type && hasName(attribute)) found.push_back(attribute);
    }
    return found;
}

}  // namespace

std::vector<ByteSpan> FindI30Attributes(const FileAttributes& file, uint32_t type)
{
    return FindAttributes(file, type, IsNamedI30);
}

std::vector<ByteSpan> FindUnnamedAttributes(const FileAttributes& file, uint32_t type)
{
    return FindAttributes(file, type, IsUnnamed);
}
