#include "walker/model/volume_model.h"

#include <algorithm>
#include <cstring>

uint8_t* Arena::Allocate(size_t bytes, uint32_t& address)
{
    if (usedInLast_ + bytes > kChunkBytes) {
        // Not cleared: every byte handed out is written before it is read.
        chunks_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kChunkBytes]));
        usedInLast_ = 0;
    }
    address = static_cast<uint32_t>((chunks_.size() - 1) * kChunkBytes + usedInLast_);
    uint8_t* out = chunks_.back().get() + usedInLast_;
    usedInLast_ += bytes;
    return out;
}

uint32_t Arena::CopyIn(const uint8_t* bytes, size_t size)
{
    uint32_t address;
    std::memcpy(Allocate(size, address), bytes, size);
    return address;
}

namespace {

// The most the arena's addresses reach; past that the model is full.
constexpr size_t kAddressableBytes = size_t{3} << 30;

}  // namespace

void VolumeModel::Reset(uint64_t recordCount, size_t budgetBytes)
{
    budgetBytes_ = std::min(budgetBytes, kAddressableBytes);
    otherBytes_ = 0;
    mftRecords_ = recordCount;
    const uint64_t slotLimit = budgetBytes_ / 4 / sizeof(uint32_t);
    slots_ = std::vector<uint32_t>();
    slots_.assign(static_cast<size_t>(std::min(recordCount, slotLimit)), kNotHeld);
    arena_ = Arena();
    indexArena_ = Arena();
    largeEntries_.clear();
    largeBytes_ = 0;
    extents_.clear();
    rawRecords_.clear();
    firstLink_.clear();
    links_.clear();
}

bool VolumeModel::Reserve(size_t bytes)
{
    if (bytes > budgetBytes_ || BytesUsed() > budgetBytes_ - bytes) return false;
    otherBytes_ += bytes;
    return true;
}

uint8_t* VolumeModel::AllocateEntries(size_t bytes)
{
    if (bytes <= Arena::kChunkBytes / 4) {
        uint32_t address;
        return indexArena_.Allocate(bytes, address);
    }
    largeEntries_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[bytes]));
    largeBytes_ += bytes;
    return largeEntries_.back().get();
}

std::optional<ByteSpan> VolumeModel::RawRecord(uint64_t record) const
{
    auto found = std::lower_bound(rawRecords_.begin(), rawRecords_.end(), std::make_pair(record, uint32_t{0}));
    if (found == rawRecords_.end() || found->first != record) return std::nullopt;
    return RawRecordAt(found->second);
}

ByteSpan VolumeModel::RawRecordAt(uint32_t address) const
{
    const uint8_t* at = arena_.At(address);
    uint32_t length;
    std::memcpy(&length, at, 4);
    return {at + 4, length};
}

void VolumeModel::SetParentLinks(std::vector<uint32_t> firstLink, std::vector<ParentLink> links)
{
    firstLink_ = std::move(firstLink);
    links_ = std::move(links);
}

std::span<const ParentLink> VolumeModel::LinksTo(uint64_t directory, uint16_t sequenceNumber) const
{
    if (directory + 1 >= firstLink_.size()) return {};
    const ParentLink* first = links_.data() + firstLink_[static_cast<size_t>(directory)];
    const ParentLink* last = links_.data() + firstLink_[static_cast<size_t>(directory) + 1];
    auto bySequence = [](const ParentLink& link, uint16_t sequence) { return link.parentSequence < sequence; };
    first = std::lower_bound(first, last, sequenceNumber, bySequence);
    const ParentLink* end = first;
    while (end != last && end->parentSequence == sequenceNumber) ++end;
    return {first, end};
}

std::optional<unsigned> VolumeModel::MatchName(uint64_t record, uint32_t nameHash, std::string_view text) const
{
    if (!IsHeld(record)) return std::nullopt;
    ByteReader in(Record(record));
    const RecordHeader header = ReadRecordHeader(in);
    unsigned ordinal = 0;
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const RecordItem item = ReadRecordItem(in);
        if (item.kind != ItemKind::Name) continue;
        if (item.nameHash == nameHash && item.text == text) return ordinal;
        ++ordinal;
    }
    return std::nullopt;
}
