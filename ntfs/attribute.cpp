/*
 * Walks the attributes of a file record and reads their header fields, names and values.
 * RecordAttributes cuts the record into one span per attribute, and the other functions take those
 * spans. The walk guarantees that a span holds at least a resident header, and the small accessors
 * rely on this instead of checking bounds again. Fields of the longer non-resident header are
 * checked where they are read. Returned spans point into the record's bytes, so the record must
 * outlive them, while ReadAttributeValue returns a copy.
 */
#include "ntfs/attribute.h"

#include <algorithm>
#include <cstring>

#include "ntfs/data_runs.h"

bool HasFileRecordSignature(ByteSpan record)
{
    return Fits(record, 0, 4) && LoadU32(record, FileRecordHeader::Signature) == FILE_RECORD_SIGNATURE;
}

std::vector<ByteSpan> RecordAttributes(ByteSpan record)
{
    std::vector<ByteSpan> attributes;
    // Most records hold up to eight attributes: one allocation instead of a growing series.
    attributes.reserve(8);
    RecordAttributes(record, attributes);
    return attributes;
}

void RecordAttributes(ByteSpan record, std::vector<ByteSpan>& attributes)
{
    attributes.clear();
    if (!Fits(record, FileRecordHeader::FirstAttributeOffset, 2)) return;
    uint64_t position = LoadU16(record, FileRecordHeader::FirstAttributeOffset);
    // Only the four type bytes are required at first, because the end marker need not have a whole
    // header after it.
    while (Fits(record, position, 4) && LoadU32(record, position + AttributeHeader::Type) != END_OF_ATTRIBUTES) {
        if (!Fits(record, position, AttributeHeader::ResidentHeaderSize)) break;
        uint16_t length = LoadU16(record, position + AttributeHeader::Length);
        // The lower bound on length keeps the walk moving forward, since a zero length would
        // repeat the same attribute forever. Attributes found before a damaged one are kept.
        if (length < AttributeHeader::ResidentHeaderSize || !Fits(record, position, length)) break;
        attributes.push_back(SubSpan(record, position, length));
        position += length;
    }
}

uint32_t AttributeType(ByteSpan attribute) { return LoadU32(attribute, AttributeHeader::Type); }

bool IsResident(ByteSpan attribute) { return LoadU8(attribute, AttributeHeader::NonResident) == 0; }

std::optional<ByteSpan> AttributeName(ByteSpan attribute)
{
    uint64_t units = LoadU8(attribute, AttributeHeader::NameLength);
    uint64_t offset = LoadU16(attribute, AttributeHeader::NameOffset);
    // The name length counts UTF-16 units, so a name of 4 units such as $I30 takes 8 bytes.
    if (!Fits(attribute, offset, 2 * units)) return std::nullopt;
    return SubSpan(attribute, offset, 2 * units);
}

bool IsUnnamed(ByteSpan attribute) { return LoadU8(attribute, AttributeHeader::NameLength) == 0; }

bool IsNamedI30(ByteSpan attribute)
{
    std::optional<ByteSpan> name = AttributeName(attribute);
    // The sizes are compared first, so memcmp never reads past a shorter name.
    return name && name->size == sizeof I30_NAME && std::memcmp(name->data, I30_NAME, sizeof I30_NAME) == 0;
}

std::optional<ByteSpan> ResidentValue(ByteSpan attribute)
{
    uint64_t offset = LoadU16(attribute, AttributeHeader::ValueOffset);
    if (offset > attribute.size) return std::nullopt;
    return TailSpan(attribute, offset);
}

std::vector<uint8_t> ReadAttributeValue(const VolumeReader& reader, ByteSpan attribute, size_t limit)
{
    if (IsResident(attribute)) {
        std::optional<ByteSpan> value = ResidentValue(attribute);
        if (!value) return {};
        uint32_t declared = LoadU32(attribute, AttributeHeader::ValueLength);
        // The smallest bound wins: with 100 bytes left in the attribute, 500 declared and a limit
        // of 256, 100 bytes are copied.
        size_t size = std::min<uint64_t>({value->size, declared, limit});
        return std::vector<uint8_t>(value->data, value->data + size);
    }
    // The walk vouches only for the shorter resident header, so the non-resident one is checked
    // before DataSize is loaded.
    if (!Fits(attribute, 0, AttributeHeader::NonResidentHeaderSize)) return {};
    uint64_t dataSize = LoadU64(attribute, AttributeHeader::DataSize);
    // The limit is applied before a buffer is taken, so a huge DataSize cannot ask for huge
    // memory. Only this extent's runs are decoded; bytes that they do not cover, or that cannot be
    // read, come back as zeros.
    return ReadStream(reader, DecodeRunList(attribute), 0, static_cast<size_t>(std::min<uint64_t>(dataSize, limit))).bytes;
}

namespace {

// A size field of the extent whose lowest VCN is 0, the only one that holds them.
std::optional<uint64_t> SizeOfExtents(const std::vector<ByteSpan>& extents, size_t field)
{
    for (ByteSpan extent : extents) {
        // In a resident attribute these offsets do not hold sizes, so it is skipped, as is an
        // extent too short for the full header. The extents may come in any order.
        if (IsResident(extent) || !Fits(extent, 0, AttributeHeader::NonResidentHeaderSize)) continue;
        if (LoadU64(extent, AttributeHeader::LowestVcn) == 0) return LoadU64(extent, field);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> DataSizeOfExtents(const std::vector<ByteSpan>& extents)
{
    return SizeOfExtents(extents, AttributeHeader::DataSize);
}

std::optional<uint64_t> InitializedSizeOfExtents(const std::vector<ByteSpan>& extents)
{
    return SizeOfExtents(extents, AttributeHeader::InitializedSize);
}
