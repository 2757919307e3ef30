// Files whose attributes do not fit in one record: the $ATTRIBUTE_LIST names
// each attribute and the record that holds it.
#include <algorithm>
#include <set>
#include <tuple>

#include "walker/attribute.h"
#include "walker/file_record.h"
#include "walker/mft.h"

namespace {

// NTFS keeps an attribute list below 256 KiB.
constexpr size_t kAttributeListLimit = 256 << 10;

// One list entry reduced to what finds the attribute again: the record to look in, then the type
// and id to match there.
struct ListedAttribute {
    uint32_t type;
    uint64_t recordNumber;
    uint16_t attributeId;
};

// Walks the entries by their own length fields and keeps those read before the first malformed
// one, so a damaged tail does not lose the start of the list.
std::vector<ListedAttribute> ParseAttributeList(ByteSpan list)
{
    std::vector<ListedAttribute> listed;
    uint64_t position = 0;
    while (Fits(list, position, AttributeListEntry::HeaderSize)) {
        ByteSpan entry = TailSpan(list, position);
        uint16_t length = LoadU16(entry, AttributeListEntry::Length);
        // A length of zero would keep position where it is and loop for ever; one beyond the rest
        // of the list would step outside it.
        if (length < AttributeListEntry::HeaderSize || length > entry.size) break;
        // The mask drops the sequence number that shares the 64-bit reference with the record
        // number.
        listed.push_back({LoadU32(entry, AttributeListEntry::Type),
                          LoadU64(entry, AttributeListEntry::Reference) & FileReference::RecordNumberMask,
                          LoadU16(entry, AttributeListEntry::AttributeId)});
        position += length;
    }
    return listed;
}

// The type is compared as well as the id, and an attribute too short to hold an id is passed over.
std::optional<ByteSpan> FindById(ByteSpan record, uint32_t type, uint16_t attributeId)
{
    for (ByteSpan attribute : RecordAttributes(record)) {
        if (AttributeType(attribute) == type && Fits(attribute, AttributeHeader::AttributeId, 2) &&
            LoadU16(attribute, AttributeHeader::AttributeId) == attributeId)
            return attribute;
    }
    return std::nullopt;
}

// An extension record, read once per file; nullopt when it is no file record,
// or when the records held along the walk's path already fill their budget.
std::optional<ByteSpan> ExtensionRecord(WalkContext& walk, FileAttributes& file,
                                        std::vector<std::pair<uint64_t, size_t>>& readRecords, uint64_t recordNumber)
{
    // Marks a record that was tried and not kept; no index into extensionRecords can reach this
    // value.
    constexpr size_t kNotAFileRecord = SIZE_MAX;
    auto known = std::find_if(readRecords.begin(), readRecords.end(),
                              [&](const auto& read) { return read.first == recordNumber; });
    if (known == readRecords.end()) {
        size_t index = kNotAFileRecord;
        // Tested before reading, so a record that would exceed the budget costs no read.
        if (walk.extensionRecordBytes + walk.geometry.fileRecordBytes <= EXTENSION_RECORD_BUDGET) {
            std::vector<uint8_t> record = ReadFileRecord(walk, recordNumber);
            if (HasFileRecordSignature({record.data(), record.size()})) {
                // The index is taken before push_back, when the size is still the position the new
                // record will get.
                index = file.extensionRecords.size();
                walk.extensionRecordBytes += record.size();
                file.extensionRecords.push_back(std::move(record));
            }
        }
        // Failures are remembered too, so a later entry naming the same record gets nullopt
        // without another read.
        known = readRecords.insert(readRecords.end(), {recordNumber, index});
    }
    if (known->second == kNotAFileRecord) return std::nullopt;
    const std::vector<uint8_t>& record = file.extensionRecords[known->second];
    return ByteSpan{record.data(), record.size()};
}

}  // namespace

// Starts with the base record's own attributes and replaces them by the listed ones only if a list
// is present and yields entries. The result may hold spans into record as well as into
// extensionRecords, so the caller must keep record alive, and pass the result to
// ReleaseFileAttributes when done.
FileAttributes CollectFileAttributes(WalkContext& walk, uint64_t recordNumber, ByteSpan record,
                                     AttributeTypeFilter wanted)
{
    FileAttributes file;
    file.recordNumber = recordNumber;
    file.inOrder = walk.attributeLists.Take(0);
    RecordAttributes(record, file.inOrder);
    auto list = std::find_if(file.inOrder.begin(), file.inOrder.end(),
                             [](ByteSpan attribute) { return AttributeType(attribute) == ATTRIBUTE_LIST; });
    if (list == file.inOrder.end()) return file;

    const std::vector<uint8_t> listValue = ReadAttributeValue(walk, *list, kAttributeListLimit);
    std::vector<ListedAttribute> listed = ParseAttributeList({listValue.data(), listValue.size()});
    // An unreadable or empty list leaves the base record's attributes in use.
    if (listed.empty()) return file;
    // Each attribute once, however often a damaged list names it.
    std::set<std::tuple<uint64_t, uint32_t, uint16_t>> seen;
    // Unwanted types go first, before any record is read for them. The record number is part of
    // the key, so extents of one attribute that lie in different records all stay, while a second
    // entry with the same record, type and id is dropped.
    std::erase_if(listed, [&](const ListedAttribute& entry) {
        return !wanted(entry.type) || !seen.insert({entry.recordNumber, entry.type, entry.attributeId}).second;
    });

    // Records are stored whole before any span into them is taken, so no span
    // is invalidated by a later read.
    std::vector<std::pair<uint64_t, size_t>> readRecords;
    // The result is ignored here; this pass only fills readRecords, and the second pass finds each
    // number there.
    for (const ListedAttribute& entry : listed) {
        if (entry.recordNumber != recordNumber) ExtensionRecord(walk, file, readRecords, entry.recordNumber);
    }
    std::vector<ByteSpan> inListOrder = walk.attributeLists.Take(0);
    for (const ListedAttribute& entry : listed) {
        std::optional<ByteSpan> holder = entry.recordNumber == recordNumber
                                             ? std::optional<ByteSpan>(record)
                                             : ExtensionRecord(walk, file, readRecords, entry.recordNumber);
        // An entry whose record was not kept, or whose attribute is not in it, is skipped and the
        // others keep their order.
        if (!holder) continue;
        if (std::optional<ByteSpan> attribute = FindById(*holder, entry.type, entry.attributeId))
            inListOrder.push_back(*attribute);
    }
    walk.attributeLists.Give(std::move(file.inOrder));
    file.inOrder = std::move(inListOrder);
    return file;
}

// Undoes the charge made in ExtensionRecord. Without it the budget would stay used up and later
// files would lose their extension records.
void ReleaseFileAttributes(WalkContext& walk, FileAttributes& file)
{
    for (std::vector<uint8_t>& record : file.extensionRecords) {
        // The size must be read before the move below empties the vector.
        walk.extensionRecordBytes -= record.size();
        walk.buffers.Give(std::move(record));
    }
    file.extensionRecords.clear();
    walk.attributeLists.Give(std::move(file.inOrder));
    file.inOrder.clear();
}
