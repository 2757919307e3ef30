#include "walker/listing/tree_listing.h"

#include "walker/listing/recovered_entries.h"
#include "walker/listing/listing_output.h"

bool TreeListing::ListRoot()
{
    depth_ = 1;
    return ListRecord(ROOT_RECORD_NUMBER);
}

bool TreeListing::ListRecord(uint64_t record)
{
    if (walkedRecords_ == limits_.walkedRecordLimit) throw WalkedRecordLimitReached{};
    ++walkedRecords_;
    entered_.Insert(record);
    const uint32_t slot = model_.Slot(record);
    if (slot == VolumeModel::kNotFileRecord) {
        WriteLine(out_, "invalid file record!");
        return false;
    }
    if (model_.IsHeld(record)) {
        ListItems(record, model_.Record(record), model_.Extents());
        return true;
    }
    const FetchedRecord fetched = fallback_.fetchRecord(record);
    if (fetched.bytes.empty()) {
        WriteLine(out_, "invalid file record!");
        return false;
    }
    ListItems(record, fetched.bytes.data(), fetched.extents);
    return true;
}

void TreeListing::ListItems(uint64_t record, const uint8_t* bytes, const std::vector<IndexExtent>& extents)
{
    ByteReader in(bytes);
    const RecordHeader header = ReadRecordHeader(in);
    RecoveredEntries recovered(*this, record, header);
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const RecordItem item = ReadRecordItem(in);
        switch (item.kind) {
        case ItemKind::Name:
            WriteLine(out_, "File Name");
            WriteNameLine(out_, item.text);
            break;
        case ItemKind::Nameless:
            WriteLine(out_, "File Name");
            break;
        case ItemKind::IndexRoot:
            WriteLine(out_, "Index Root");
            walkedDirectories_.Insert(record);
            ListEntries(item.entries, item.entryBytes);
            break;
        case ItemKind::IndexRootOther:
            WriteLine(out_, "Index Root");
            break;
        case ItemKind::IndexAllocation:
            WriteLine(out_, "Index Allocation");
            walkedDirectories_.Insert(record);
            ListExtent(extents[item.extent], item.extentBlocks);
            break;
        case ItemKind::IndexAllocationOther:
            WriteLine(out_, "Index Allocation");
            break;
        }
    }
    recovered.List();
}

void TreeListing::ListExtent(const IndexExtent& extent, const uint8_t* extentBlocks)
{
    if (!extent.indexed) {
        fallback_.readBlocks(
            extentBlocks, [this](ByteSpan entries) { ListEntries(entries.data, entries.size); },
            [this] { WriteLine(out_, "Analyse Run Error!"); });
        return;
    }
    if (extent.entryBytes > 0) ListEntries(extent.entries, extent.entryBytes);
    if (extent.endsWithRunError) WriteLine(out_, "Analyse Run Error!");
}

void TreeListing::ListEntries(const uint8_t* entries, uint64_t bytes)
{
    ByteReader in(entries);
    while (in.Position() < entries + bytes) {
        const StoredEntry entry = ReadStoredEntry(in);
        std::string_view text = entry.text;
        uint32_t hash = entry.nameHash;
        if (!entry.ownName) {
            // The index pass named it after the record, which the model holds.
            const std::optional<RecordItem> name = NthNameItem(model_.Record(entry.record), entry.nameOrdinal);
            text = name->text;
            hash = name->nameHash;
        }
        RecoveredEntries::NoteListed(*this, entry.record, hash);
        PrintEntry(entry.record, text);
    }
}

void TreeListing::PrintEntry(uint64_t record, std::string_view text)
{
    WriteNameLine(out_, text);
    printedEntries_.Insert(record);
    FollowEntry(record);
}

void TreeListing::FollowEntry(uint64_t record)
{
    // A directory already being listed, or listed elsewhere, is not entered
    // again: that ends cycles, and keeps a hostile index from multiplying work.
    if (walkedDirectories_.Contains(record) || depth_ >= MAX_DIRECTORY_DEPTH) return;
    ++depth_;
    ListRecord(record);
    --depth_;
}
