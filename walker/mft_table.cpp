// How a record is kept: its sequence number and flags, then, in record
// order, the attributes of the types the walk reads. A $FILE_NAME in the
// usual layout keeps only the fields the walk reads, which is most of the
// saving; every other attribute is kept byte for byte. A record is rebuilt
// with those attributes one after another, so RecordAttributes finds the same
// attributes in it, with the same bytes where the walk looks.
#include "walker/mft_table.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

#include "walker/attribute.h"
#include "walker/file_name.h"

namespace {

// The most the table's addresses reach; past that it is full.
constexpr size_t kAddressableBytes = size_t{3} << 30;

// Attributes follow the header fields the walk reads.
constexpr size_t kRebuiltFirstAttribute = FileRecordHeader::Flags + 2;

// A name of ASCII characters, as most are, keeps one byte a character.
enum Form : uint8_t { kRaw, kFileName, kAsciiFileName };

// The fixed part of a kept $FILE_NAME: form, Length, id, name length,
// namespace, parent reference; the name's UTF-16 units, or its ASCII bytes, follow.
constexpr size_t kFileNameHead = 1 + 2 + 2 + 1 + 1 + 8;
constexpr size_t kRawHead = 1 + 2;
constexpr size_t kRecordHead = 2 + 2 + 2;  // sequence number, flags, attribute count

bool IsKeptType(uint32_t type)
{
    return type == ATTRIBUTE_LIST || type == FILE_NAME || type == INDEX_ROOT || type == INDEX_ALLOCATION ||
           type == BITMAP;
}

// Resident, with its value at 0x18 and room for the whole name: then the walk
// reads only the fields that are kept.
bool IsUsualFileName(ByteSpan attribute, uint8_t& nameUnits)
{
    constexpr size_t value = AttributeHeader::ResidentHeaderSize;
    if (AttributeType(attribute) != FILE_NAME || !IsResident(attribute)) return false;
    if (LoadU16(attribute, AttributeHeader::ValueOffset) != value) return false;
    if (!Fits(attribute, value + FileNameValue::NameLength, 1)) return false;
    nameUnits = LoadU8(attribute, value + FileNameValue::NameLength);
    return Fits(attribute, value + FileNameValue::Name, 2 * size_t{nameUnits});
}

bool IsAsciiName(ByteSpan attribute, uint8_t units)
{
    const size_t name = AttributeHeader::ResidentHeaderSize + FileNameValue::Name;
    for (size_t i = 0; i < units; ++i) {
        if (LoadU16(attribute, name + 2 * i) >= 0x80) return false;
    }
    return true;
}

size_t EncodedSize(ByteSpan attribute)
{
    uint8_t units = 0;
    if (!IsUsualFileName(attribute, units)) return kRawHead + attribute.size;
    return kFileNameHead + (IsAsciiName(attribute, units) ? 1 : 2) * size_t{units};
}

template <typename Value>
uint8_t* Put(uint8_t* out, Value value)
{
    std::memcpy(out, &value, sizeof value);
    return out + sizeof value;
}

template <typename Value>
const uint8_t* Get(const uint8_t* in, Value& value)
{
    std::memcpy(&value, in, sizeof value);
    return in + sizeof value;
}

uint8_t* Encode(uint8_t* out, ByteSpan attribute)
{
    constexpr size_t value = AttributeHeader::ResidentHeaderSize;
    const uint16_t length = static_cast<uint16_t>(attribute.size);
    uint8_t units = 0;
    if (!IsUsualFileName(attribute, units)) {
        out = Put(Put(out, uint8_t{kRaw}), length);
        std::memcpy(out, attribute.data, attribute.size);
        return out + attribute.size;
    }
    const bool ascii = IsAsciiName(attribute, units);
    out = Put(Put(out, uint8_t{ascii ? kAsciiFileName : kFileName}), length);
    out = Put(out, LoadU16(attribute, AttributeHeader::AttributeId));
    out = Put(Put(out, units), LoadU8(attribute, value + FileNameValue::Namespace));
    out = Put(out, LoadU64(attribute, value + FileNameValue::ParentReference));
    const uint8_t* name = attribute.data + value + FileNameValue::Name;
    if (!ascii) {
        std::memcpy(out, name, 2 * size_t{units});
        return out + 2 * size_t{units};
    }
    for (size_t i = 0; i < units; ++i) *out++ = name[2 * i];
    return out;
}

// Little-endian stores into the rebuilt record, which has room for them.
void Store(std::vector<uint8_t>& record, size_t offset, uint64_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A $FILE_NAME in the usual layout, at position; returns its encoding's end.
const uint8_t* RebuildFileName(const uint8_t* in, std::vector<uint8_t>& record, size_t position, uint16_t length,
                               bool ascii)
{
    constexpr size_t value = AttributeHeader::ResidentHeaderSize;
    uint16_t id;
    uint8_t units, nameSpace;
    uint64_t parent;
    in = Get(Get(Get(Get(in, id), units), nameSpace), parent);
    Store(record, position + AttributeHeader::Type, FILE_NAME, 4);
    Store(record, position + AttributeHeader::Length, length, 4);
    Store(record, position + AttributeHeader::AttributeId, id, 2);
    Store(record, position + AttributeHeader::ValueLength, FileNameValue::Name + 2 * size_t{units}, 4);
    Store(record, position + AttributeHeader::ValueOffset, value, 2);
    Store(record, position + value + FileNameValue::ParentReference, parent, 8);
    Store(record, position + value + FileNameValue::NameLength, units, 1);
    Store(record, position + value + FileNameValue::Namespace, nameSpace, 1);
    uint8_t* name = record.data() + position + value + FileNameValue::Name;
    if (!ascii) {
        std::memcpy(name, in, 2 * size_t{units});
        return in + 2 * size_t{units};
    }
    for (size_t i = 0; i < units; ++i) name[2 * i] = *in++;  // the high bytes are zero already
    return in;
}

// The parent links of the kept attributes, appended to links.
void AddParentLinks(uint64_t recordNumber, ByteSpan record, const std::vector<ByteSpan>& attributes,
                    std::vector<ParentLink>& links)
{
    const uint64_t base = LoadU64(record, FileRecordHeader::BaseRecordReference) & FileReference::RecordNumberMask;
    const uint64_t file = LoadU64(record, FileRecordHeader::BaseRecordReference) == 0 ? recordNumber : base;
    uint16_t ordinal = 0;
    for (ByteSpan attribute : attributes) {
        if (AttributeType(attribute) != FILE_NAME) continue;
        const uint16_t nameOrdinal = ordinal++;
        std::optional<ByteSpan> value = IsResident(attribute) ? ResidentValue(attribute) : std::nullopt;
        if (!value || !Fits(*value, 0, FileNameValue::Name) || !IsListedNamespace(*value)) continue;
        const uint64_t parent = LoadU64(*value, FileNameValue::ParentReference);
        const uint64_t parentRecord = parent & FileReference::RecordNumberMask;
        if (parentRecord > UINT32_MAX || file > UINT32_MAX) continue;  // past any table
        links.push_back({static_cast<uint32_t>(parentRecord),
                         static_cast<uint16_t>(parent >> FileReference::SequenceNumberShift), nameOrdinal,
                         static_cast<uint32_t>(file), static_cast<uint32_t>(recordNumber), FileNameHash(*value)});
    }
}

auto LinkKey(const ParentLink& link)
{
    return std::tie(link.parentRecord, link.parentSequence, link.record, link.holder, link.nameOrdinal);
}

}  // namespace

void MftTable::Reset(uint64_t recordCount, size_t budgetBytes)
{
    budgetBytes_ = std::min(budgetBytes, kAddressableBytes);
    const uint64_t slotLimit = budgetBytes_ / 4 / sizeof(uint32_t);
    slots_ = std::vector<uint32_t>();
    slots_.assign(static_cast<size_t>(std::min(recordCount, slotLimit)), kNotHeld);
    chunks_.clear();
    usedInLastChunk_ = kChunkBytes;
    // About one name a record: room for them at once spares the copies of a
    // growing vector, which at their peak hold the links twice. A quarter of
    // the budget at most, so that a huge $MFT leaves room for the records.
    links_ = ParentLinks();
    links_.reserve(std::min(slots_.size(), budgetBytes_ / 4 / sizeof(ParentLink)));
}

uint8_t* MftTable::Allocate(size_t bytes, uint32_t& address)
{
    if (usedInLastChunk_ + bytes > kChunkBytes) {
        if (BytesUsed() + kChunkBytes > budgetBytes_) return nullptr;
        chunks_.push_back(std::make_unique<uint8_t[]>(kChunkBytes));
        usedInLastChunk_ = 0;
    }
    address = static_cast<uint32_t>((chunks_.size() - 1) * kChunkBytes + usedInLastChunk_);
    uint8_t* out = chunks_.back().get() + usedInLastChunk_;
    usedInLastChunk_ += bytes;
    return out;
}

bool MftTable::MakeRoomForLinks(size_t more)
{
    if (links_.capacity() - links_.size() >= more) return true;
    const size_t capacity = std::max(links_.size() + more, links_.capacity() + links_.capacity() / 2 + 1024);
    if (BytesUsed() + capacity * sizeof(ParentLink) > budgetBytes_) return false;
    links_.reserve(capacity);
    return true;
}

bool MftTable::Keep(uint64_t recordNumber, ByteSpan record)
{
    kept_.clear();
    if (recordNumber >= slots_.size()) return true;
    uint32_t& slot = slots_[static_cast<size_t>(recordNumber)];
    if (!HasFileRecordSignature(record)) {
        slot = kNotFileRecord;
        return true;
    }
    if (!Fits(record, FileRecordHeader::Flags, 2)) return true;
    const uint16_t flags = LoadU16(record, FileRecordHeader::Flags);
    if ((flags & FILE_RECORD_IN_USE) == 0) return true;

    RecordAttributes(record, kept_);
    std::erase_if(kept_, [](ByteSpan attribute) { return !IsKeptType(AttributeType(attribute)); });
    size_t rebuilt = kRebuiltFirstAttribute, encoded = kRecordHead;
    for (ByteSpan attribute : kept_) {
        rebuilt += attribute.size;
        encoded += EncodedSize(attribute);
    }
    // Overlapping or odd headers can leave too little room; such a record is read from the volume.
    if (rebuilt > record.size) return true;

    recordLinks_.clear();
    AddParentLinks(recordNumber, record, kept_, recordLinks_);
    if (!MakeRoomForLinks(recordLinks_.size())) return false;
    uint32_t address;
    uint8_t* out = Allocate(encoded, address);
    if (out == nullptr) return false;
    links_.insert(links_.end(), recordLinks_.begin(), recordLinks_.end());
    out = Put(out, LoadU16(record, FileRecordHeader::SequenceNumber));
    out = Put(Put(out, flags), static_cast<uint16_t>(kept_.size()));
    for (ByteSpan attribute : kept_) out = Encode(out, attribute);
    slot = address;
    return true;
}

void MftTable::Rebuild(uint64_t recordNumber, std::vector<uint8_t>& record) const
{
    const uint32_t slot = slots_[static_cast<size_t>(recordNumber)];
    if (slot == kNotFileRecord) return;
    const uint8_t* in = At(slot);
    uint16_t sequence, flags, count;
    in = Get(Get(Get(in, sequence), flags), count);
    Store(record, FileRecordHeader::Signature, FILE_RECORD_SIGNATURE, 4);
    Store(record, FileRecordHeader::SequenceNumber, sequence, 2);
    Store(record, FileRecordHeader::FirstAttributeOffset, kRebuiltFirstAttribute, 2);
    Store(record, FileRecordHeader::Flags, flags, 2);
    size_t position = kRebuiltFirstAttribute;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t form;
        uint16_t length;
        in = Get(Get(in, form), length);
        if (form != kRaw) {
            in = RebuildFileName(in, record, position, length, form == kAsciiFileName);
        } else {
            std::memcpy(record.data() + position, in, length);
            in += length;
        }
        position += length;
    }
    if (position + 4 <= record.size()) Store(record, position, END_OF_ATTRIBUTES, 4);
}

void MftTable::SortParentLinks()
{
    std::sort(links_.begin(), links_.end(), [](const ParentLink& a, const ParentLink& b) { return LinkKey(a) < LinkKey(b); });
}

std::pair<ParentLinks::const_iterator, ParentLinks::const_iterator> MftTable::LinksToDirectory(
    uint64_t recordNumber, uint16_t sequenceNumber) const
{
    if (recordNumber > UINT32_MAX) return {links_.end(), links_.end()};
    const auto directory = std::make_pair(static_cast<uint32_t>(recordNumber), sequenceNumber);
    auto key = [](const ParentLink& link) { return std::make_pair(link.parentRecord, link.parentSequence); };
    auto first = std::lower_bound(links_.begin(), links_.end(), directory,
                                  [&](const ParentLink& link, const auto& value) { return key(link) < value; });
    auto last = std::upper_bound(first, links_.end(), directory,
                                 [&](const auto& value, const ParentLink& link) { return value < key(link); });
    return {first, last};
}
