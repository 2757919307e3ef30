// Files whose attributes do not fit in one record: the $ATTRIBUTE_LIST names
// each attribute and the record that holds it.
#include <algorithm>
#include <set>
#include <tuple>

#include "ntfs/attribute.h"
#include "ntfs/file_attributes.h"

namespace {

// The three fields together identify an attribute: the record that holds it, its type, and its id
// within that record.
struct ListedAttribute {
    uint32_t type;
    uint64_t recordNumber;
    uint16_t attributeId;
};

std::vector<ListedAttribute> ParseAttributeList(ByteSpan list)
{
    std::vector<ListedAttribute> listed;
    uint64_t position = 0;
    while (Fits(list, position, AttributeListEntry::HeaderSize)) {
        ByteSpan entry = TailSpan(list, position);
        uint16_t length = LoadU16(entry, AttributeListEntry::Length);
        // A length below the header size, zero above all, would keep the loop from advancing.
        // Parsing ends at such an entry or at one that leaves the list, and the entries before it
        // still count.
        if (length < AttributeListEntry::HeaderSize || length > entry.size) break;
        // The mask drops the sequence number from the file reference, leaving the record number
        // that extensionRecord takes.
        listed.push_back({LoadU32(entry, AttributeListEntry::Type),
                          LoadU64(entry, AttributeListEntry::Reference) & FileReference::RecordNumberMask,
                          LoadU16(entry, AttributeListEntry::AttributeId)});
        position += length;
    }
    return listed;
}

std::optional<ByteSpan> FindById(ByteSpan record, uint32_t type, uint16_t attributeId)
{
    for (ByteSpan attribute : RecordAttributes(record)) {
        // The walk ensures only the resident header's size, and the id is checked for room on its
        // own before it is loaded.
        if (AttributeType(attribute) == type && Fits(attribute, AttributeHeader::AttributeId, 2) &&
            LoadU16(attribute, AttributeHeader::AttributeId) == attributeId)
            return attribute;
    }
    return std::nullopt;
}

// An index that no vector element can have; it marks a record that was unreadable, had no file
// signature or came after the budget was spent.
constexpr size_t kNotAFileRecord = SIZE_MAX;

// Each extension record is read once per file, and no more of them than the budget holds.
size_t ExtensionRecordIndex(FileAttributes& file, std::vector<std::pair<uint64_t, size_t>>& readRecords,
                            size_t& heldBytes, uint64_t recordNumber, const AttributeListSource& source)
{
    auto known = std::find_if(readRecords.begin(), readRecords.end(),
                              [&](const auto& read) { return read.first == recordNumber; });
    // Failures are remembered too, so a bad record named by many entries is asked for once.
    if (known != readRecords.end()) return known->second;
    size_t index = kNotAFileRecord;
    // The budget is tested before the read, so the record that crosses it is still kept. Later
    // ones are noted as kNotAFileRecord without being read.
    if (heldBytes < EXTENSION_RECORD_BUDGET) {
        std::vector<uint8_t> record = source.extensionRecord(recordNumber);
        // An empty vector, the source's answer for a record it cannot get, fails the signature
        // test as well.
        if (HasFileRecordSignature({record.data(), record.size()})) {
            index = file.extensionRecords.size();
            heldBytes += record.size();
            file.extensionRecords.push_back(std::move(record));
        }
    }
    readRecords.emplace_back(recordNumber, index);
    return index;
}

template <typename NameTest>
std::vector<ByteSpan> FindAttributes(const std::vector<ByteSpan>& attributes, uint32_t type, NameTest hasName)
{
    std::vector<ByteSpan> found;
    for (ByteSpan attribute : attributes) {
        if (AttributeType(attribute) == type && hasName(attribute)) found.push_back(attribute);
    }
    return found;
}

}  // namespace

const ByteSpan* FindAttributeList(const std::vector<ByteSpan>& attributes)
{
    auto list = std::find_if(attributes.begin(), attributes.end(),
                             [](ByteSpan attribute) { return AttributeType(attribute) == ATTRIBUTE_LIST; });
    // The pointer leads into the caller's vector and is good only until that vector changes.
    return list == attributes.end() ? nullptr : &*list;
}

// Starts from the record's own attributes and replaces them with the listed ones when there is a
// usable list. Spans in the result point into record or into extensionRecords, so record must
// outlive the result. Moving the result keeps the spans valid, but a copy's spans would still
// point into the original's buffers.
FileAttributes CollectFileAttributes(uint64_t recordNumber, ByteSpan record, AttributeTypeFilter wanted,
                                     const AttributeListSource& source)
{
    FileAttributes file;
    file.recordNumber = recordNumber;
    file.inOrder = RecordAttributes(record);
    const ByteSpan* list = FindAttributeList(file.inOrder);
    // Without a list the attributes are returned unfiltered: wanted is applied to list entries
    // only, so callers still have to select by type.
    if (list == nullptr) return file;

    // The list pointer leads into file.inOrder, so the value has to be fetched before inOrder is
    // replaced below.
    file.listValue = source.value(*list, ATTRIBUTE_LIST_LIMIT);
    std::vector<ListedAttribute> listed = ParseAttributeList({file.listValue.data(), file.listValue.size()});
    // An empty or unreadable list falls back to what the record itself holds.
    if (listed.empty()) return file;
    // Each attribute once, however often a damaged list names it.
    std::set<std::tuple<uint64_t, uint32_t, uint16_t>> seen;
    // The filter runs before any extension record is read, which is what spares the reads for
    // unwanted types. Two entries with the same record, type and id leave one; a different id
    // keeps both.
    std::erase_if(listed, [&](const ListedAttribute& entry) {
        return !wanted(entry.type) || !seen.insert({entry.recordNumber, entry.type, entry.attributeId}).second;
    });

    // Records are stored whole before any span into them is taken, so no span
    // is invalidated by a later read.
    std::vector<std::pair<uint64_t, size_t>> readRecords;
    size_t heldBytes = 0;
    for (const ListedAttribute& entry : listed) {
        // The file's own record is already in hand and is not fetched again or counted against the
        // budget.
        if (entry.recordNumber != recordNumber)
            ExtensionRecordIndex(file, readRecords, heldBytes, entry.recordNumber, source);
    }
    std::vector<ByteSpan> inListOrder;
    for (const ListedAttribute& entry : listed) {
        ByteSpan holder = record;
        if (entry.recordNumber != recordNumber) {
            // The first pass visited this record number, so this only looks up its index and reads
            // nothing.
            const size_t index = ExtensionRecordIndex(file, readRecords, heldBytes, entry.recordNumber, source);
            // One lost extension record costs only its own attributes; the rest are still
            // collected.
            if (index == kNotAFileRecord) continue;
            holder = {file.extensionRecords[index].data(), file.extensionRecords[index].size()};
        }
        if (std::optional<ByteSpan> attribute = FindById(holder, entry.type, entry.attributeId))
            inListOrder.push_back(*attribute);
    }
    // From here the list alone decides: attributes of the base record that it does not name are
    // dropped, and the result is empty if no entry passed the filter or was found.
    file.inOrder = std::move(inListOrder);
    return file;
}

bool IsListedType(uint32_t type)
{
    // This has the shape of an AttributeTypeFilter. When it is used as one, each type added here
    // can cause more extension records to be read.
    return type == FILE_NAME || type == INDEX_ROOT || type == INDEX_ALLOCATION || type == BITMAP;
}

std::vector<ByteSpan> FindI30Attributes(const std::vector<ByteSpan>& attributes, uint32_t type)
{
    return FindAttributes(attributes, type, IsNamedI30);
}

std::vector<ByteSpan> FindUnnamedAttributes(const std::vector<ByteSpan>& attributes, uint32_t type)
{
    return FindAttributes(attributes, type, IsUnnamed);
}
