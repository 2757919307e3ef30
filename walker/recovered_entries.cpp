/*
 * Finds the links to a directory that the walk of its index did not come across, and lists them
 * afterwards. The constructor looks the links up and makes the object the walk's current one,
 * NoteListed ticks links off while the index is walked, and List prints and follows those left
 * over. Objects nest as the walk descends, linked through outer_, so they must close in the
 * reverse order of their construction.
 */
#include "walker/recovered_entries.h"

#include <algorithm>

#include "walker/attribute.h"
#include "walker/file_name.h"
#include "walker/index_entries.h"
#include "walker/listing_output.h"
#include "walker/mft.h"

namespace {

// The holder's nameOrdinal-th $FILE_NAME value, counted in record order.
std::optional<ByteSpan> NthFileName(ByteSpan record, uint16_t nameOrdinal)
{
    uint16_t ordinal = 0;
    for (ByteSpan attribute : RecordAttributes(record)) {
        if (AttributeType(attribute) != FILE_NAME) continue;
        // A non-resident name counts towards the ordinal too, but yields nothing. The returned
        // span views the record's buffer.
        if (ordinal++ == nameOrdinal) return IsResident(attribute) ? ResidentValue(attribute) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

RecoveredEntries::RecoveredEntries(WalkContext& walk, uint64_t recordNumber, ByteSpan record)
    : walk_(walk), directory_(recordNumber), outer_(walk.recoveredEntries)
{
    // Whatever index this record holds, its entries are not the outer directory's.
    walk.recoveredEntries = nullptr;
    if (!Fits(record, FileRecordHeader::Flags, 2) ||
        (LoadU16(record, FileRecordHeader::Flags) & FILE_RECORD_IS_DIRECTORY) == 0)
        return;
    std::tie(first_, last_) = walk.mftTable.LinksToDirectory(recordNumber, LoadU16(record, FileRecordHeader::SequenceNumber));
    if (first_ == last_) return;
    // One flag per link, indexed by its distance from first_.
    listed_.assign(static_cast<size_t>(last_ - first_), false);
    // Its entries are being walked now, recovered ones included: not again.
    walk.walkedDirectories.Insert(recordNumber);
    walk.recoveredEntries = this;
    open_ = true;
}

void RecoveredEntries::Close()
{
    // List closes early and the destructor calls this again; the second call does nothing.
    if (closed_) return;
    walk_.recoveredEntries = outer_;
    closed_ = true;
}

void RecoveredEntries::NoteListed(WalkContext& walk, uint64_t recordNumber, ByteSpan fileNameValue)
{
    RecoveredEntries* open = walk.recoveredEntries;
    if (open == nullptr) return;
    // Links of one directory are ordered by file.
    auto link = std::lower_bound(open->first_, open->last_, recordNumber,
                                 [](const ParentLink& link, uint64_t record) { return link.record < record; });
    if (link == open->last_ || link->record != recordNumber) return;
    const uint32_t hash = FileNameHash(fileNameValue);
    // A file can have several links in one directory, so the hash decides which is ticked: listing
    // one of two hard links leaves the other to be recovered.
    for (; link != open->last_ && link->record == recordNumber; ++link) {
        if (link->nameHash == hash) open->listed_[static_cast<size_t>(link - open->first_)] = true;
    }
}

void RecoveredEntries::List()
{
    Close();  // what follows is not this index's listing
    if (!open_) return;
    bool headed = false;
    for (auto link = first_; link != last_; ++link) {
        // A directory can name itself as its parent, as the NTFS root does; it is not listed
        // inside itself.
        if (listed_[static_cast<size_t>(link - first_)] || link->record == directory_) continue;
        std::vector<uint8_t> holder = ReadFileRecord(walk_, link->holder);
        const std::optional<ByteSpan> name = NthFileName({holder.data(), holder.size()}, link->nameOrdinal);
        if (name) {
            if (!headed) WriteLine(walk_.out, "Recovered Entries");
            headed = true;
            PrintNameLine(walk_, *name);
        }
        // The name views this buffer, so it is given back only after printing, yet before the
        // descent, which can then reuse it. Below, name is only tested, not read.
        walk_.buffers.Give(std::move(holder));
        if (name) FollowIndexEntry(walk_, link->record);
    }
}
