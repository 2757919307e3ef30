#include "walker/index_entries.h"

#include "walker/attribute.h"
#include "walker/file_name.h"
#include "walker/listing_output.h"
#include "walker/mft.h"
#include "walker/recovered_entries.h"

namespace {

// The smallest entry that carries a file name key.
constexpr uint64_t kSmallestKeyedEntry = IndexEntry::FileName + FileNameValue::Name;

// A directory already being walked, or walked elsewhere, is not entered
// again: that ends cycles, and keeps a hostile index from multiplying work.
bool ShouldFollow(const WalkContext& walk, uint64_t recordNumber)
{
    return !walk.walkedDirectories.Contains(recordNumber) && walk.depth < MAX_DIRECTORY_DEPTH;
}

void FollowEntry(WalkContext& walk, uint64_t recordNumber)
{
    std::vector<uint8_t> record = ReadFileRecord(walk, recordNumber);
    ++walk.depth;
    AnalyseFileRecord(walk, recordNumber, {record.data(), record.size()});
    --walk.depth;
    walk.buffers.Give(std::move(record));
}

}  // namespace

void FollowIndexEntry(WalkContext& walk, uint64_t recordNumber)
{
    if (ShouldFollow(walk, recordNumber)) FollowEntry(walk, recordNumber);
}

void AnalyseIndexRoot(WalkContext& walk, const FileAttributes& file, ByteSpan attribute)
{
    WriteLine(walk.out, "Index Root");
    // Indexes with other names ($O, $Q, $SDH, ...) are views whose keys are not file names.
    if (!IsResident(attribute) || !(IsUnnamed(attribute) || IsNamedI30(attribute))) return;
    std::optional<ByteSpan> value = ResidentValue(attribute);
    if (!value) return;
    walk.walkedDirectories.Insert(file.recordNumber);
    AnalyseIndexEntries(walk, *value, IndexRootValue::IndexHeader);
}

void AnalyseIndexEntries(WalkContext& walk, ByteSpan node, uint64_t headerOffset)
{
    if (!Fits(node, headerOffset, IndexHeader::Size)) return;
    uint64_t position = headerOffset + LoadU32(node, headerOffset + IndexHeader::FirstEntryOffset);
    while (Fits(node, position, IndexEntry::HeadSize)) {
        ByteSpan entry = TailSpan(node, position);
        uint16_t flags = LoadU16(entry, IndexEntry::EntryFlags);
        if (flags != 0 && flags != 1) return;
        uint16_t length = LoadU16(entry, IndexEntry::EntryLength);
        if (length < kSmallestKeyedEntry || length > entry.size) return;
        entry = SubSpan(entry, 0, length);

        ByteSpan fileName = TailSpan(entry, IndexEntry::FileName);
        if (IsListedNamespace(fileName)) {
            PrintNameLine(walk, fileName);
            uint64_t recordNumber = LoadU64(entry, IndexEntry::Reference) & FileReference::RecordNumberMask;
            RecoveredEntries::NoteListed(walk, recordNumber, fileName);
            FollowIndexEntry(walk, recordNumber);
        }
        position += length;
    }
}
