/*
 * Turns parsed NTFS attributes into the compact record form, and reads parts of that form back.
 * EncodeRecord writes a header and one item for each file name, index root and index allocation.
 * Index nodes, whether a resident root or a block, go through EncodeIndexEntries, which stores
 * each listed entry with its own name or a reference to one. An index allocation's clusters are
 * not read here: WriteExtentBlocks stores the block range, runs and bitmap, and ReadExtentBlocks
 * recovers them later. The layout has no field tags, so writer and reader must change together.
 */
#include "walker/model/record_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_attributes.h"
#include "ntfs/file_name.h"

namespace {

// Enough bits for 512 GiB of index blocks in one directory.
constexpr uint64_t kBitmapLimit = 16u << 20;

// The smallest entry that carries a file name key.
constexpr uint64_t kSmallestKeyedEntry = IndexEntry::FileName + FileNameValue::Name;

void EncodeFileName(ByteSpan attribute, ByteWriter& out)
{
    std::optional<ByteSpan> value = IsResident(attribute) ? ResidentValue(attribute) : std::nullopt;
    // The fixed fields up to the name must be present before the parent reference is loaded. An
    // item is written even when there is no name to print, because EncodeRecord has already
    // counted it.
    if (!value || !Fits(*value, 0, FileNameValue::Name) || !IsListedNamespace(*value)) {
        out.U8(static_cast<uint8_t>(ItemKind::Nameless));
        return;
    }
    NameBuffer name;
    const size_t length = PrintedNameText(*value, name);
    out.U8(static_cast<uint8_t>(ItemKind::Name));
    const uint64_t parent = LoadU64(*value, FileNameValue::ParentReference);
    // The reference is split so that a small record number takes few bytes; ReadRecordItem joins
    // both parts again into parentReference.
    out.Count(parent & FileReference::RecordNumberMask);
    out.Fixed(parent >> FileReference::SequenceNumberShift, 2);
    out.Fixed(FileNameHash(*value), 4);
    out.Text({name, length});
}

void EncodeIndexRoot(ByteSpan attribute, ByteWriter& out)
{
    // Indexes with other names ($O, $Q, $SDH, ...) are views whose keys are not file names.
    std::optional<ByteSpan> value;
    if (IsResident(attribute) && (IsUnnamed(attribute) || IsNamedI30(attribute))) value = ResidentValue(attribute);
    // Also taken for a non-resident root, or one whose value cannot be had.
    if (!value) {
        out.U8(static_cast<uint8_t>(ItemKind::IndexRootOther));
        return;
    }
    // A directory's record only: no thread-local buffer, whose destructor at
    // a thread's end the mingw-w64 runtime gets wrong.
    std::vector<uint8_t> entries;
    ByteWriter entryOut(entries);
    // Encoded aside first, since the byte count that precedes the entries has a variable width.
    // With no matcher every entry holds its own name; VolumeModel::RewriteRoots can turn these
    // into references later.
    EncodeIndexEntries(*value, IndexRootValue::IndexHeader, nullptr, entryOut);
    out.U8(static_cast<uint8_t>(ItemKind::IndexRoot));
    out.Count(entries.size());
    out.Bytes(entries.data(), entries.size());
}

bool PassesNameTest(ByteSpan attribute)
{
    // The $I3 prefix, as the index allocation has always been recognised.
    uint64_t offset = LoadU16(attribute, AttributeHeader::NameOffset);
    return Fits(attribute, offset, 6) && std::memcmp(attribute.data + offset, I30_NAME, 6) == 0;
}

// The directory's $I30 bitmap, as far as it covers blocks before the extent's end.
void DescribeBitmap(const std::vector<ByteSpan>& attributes, ExtentBlocks& extent)
{
    const std::vector<ByteSpan> bitmaps = FindI30Attributes(attributes, BITMAP);
    if (bitmaps.empty()) return;
    extent.hasBitmap = true;
    // One bit a block, rounded to whole bytes: an endBlock of 20 gives 20 / 8 + 1 = 3 bytes, bits
    // 0 to 23.
    const uint64_t limit = std::min(extent.endBlock / 8 + 1, kBitmapLimit);
    if (IsResident(bitmaps.front())) {
        std::optional<ByteSpan> value = ResidentValue(bitmaps.front());
        // hasBitmap stays set with no bytes, so NextBlockInUse finds no block in use, rather than
        // taking all of them as used.
        if (!value) return;
        const uint32_t declared = LoadU32(bitmaps.front(), AttributeHeader::ValueLength);
        // The copy stops at the shortest of the bytes present, the declared length and the limit.
        const size_t size = static_cast<size_t>(std::min<uint64_t>({value->size, declared, limit}));
        extent.bitmap.assign(value->data, value->data + size);
        return;
    }
    extent.pendingBitmap = true;
    extent.bitmapRuns = RunsOfExtents(bitmaps);
    // A bitmap without a known data size is pending with 0 bytes.
    extent.pendingBitmapBytes = std::min(DataSizeOfExtents(bitmaps).value_or(0), limit);
}

// Where the stream part of the allocation extent ends at the latest: at the
// next extent's lowest VCN, so that runs that pass their highest VCN read no
// block that extent holds. An extent that starts where one before it in the
// file's order starts holds nothing.
uint64_t ExtentEndVcn(ByteSpan attribute, const std::vector<ByteSpan>& extents)
{
    const uint64_t lowest = LoadU64(attribute, AttributeHeader::LowestVcn);
    uint64_t end = UINT64_MAX;
    bool before = true;
    for (ByteSpan other : extents) {
        // The extent is recognised by its address, so attribute must be one of the spans in
        // extents and not a copy of its bytes.
        if (other.data == attribute.data) {
            before = false;
            continue;
        }
        if (IsResident(other) || !Fits(other, 0, AttributeHeader::NonResidentHeaderSize)) continue;
        const uint64_t start = LoadU64(other, AttributeHeader::LowestVcn);
        // With extents that start at VCNs 0, 8 and 20, the one at 8 ends at 20 at the latest,
        // whatever order they come in.
        if (start > lowest) end = std::min(end, start);
        // Of two extents that both start at 8, the first keeps the blocks and the second gets 8 as
        // its end.
        if (start == lowest && before) return lowest;
    }
    return end;
}

bool DescribeExtent(ByteSpan attribute, const std::vector<ByteSpan>& attributes, uint32_t clusterBytes,
                    ExtentBlocks& extent)
{
    if (!PassesNameTest(attribute)) return false;
    if (IsResident(attribute) || !Fits(attribute, 0, AttributeHeader::NonResidentHeaderSize)) return false;
    extent.runs = DecodeRunList(attribute);
    // The steps below take the first and last run, so there must be one.
    if (extent.runs.empty()) return false;
    // This extent's part of the stream, up to the allocation's data size.
    const uint64_t streamStart = SaturatingMultiply(extent.runs.front().firstVcn, clusterBytes);
    const std::vector<ByteSpan> extents = FindI30Attributes(attributes, INDEX_ALLOCATION);
    // Without a known data size, the runs and the next extent alone set the end.
    const uint64_t dataSize = DataSizeOfExtents(extents).value_or(UINT64_MAX);
    const ClusterRun& last = extent.runs.back();
    const uint64_t runsEnd = std::min(last.firstVcn + last.clusterCount, ExtentEndVcn(attribute, extents));
    const uint64_t streamEnd = std::min(SaturatingMultiply(runsEnd, clusterBytes), dataSize);
    // Both ends round up, so a block split between two extents goes to the one it begins in. With
    // 1 KiB clusters and 4 KiB blocks, a border at VCN 6 is byte 6144: the earlier extent ends
    // before block 2 and the later one starts at block 2, which leaves block 1 to the earlier.
    extent.firstBlock = BlocksBefore(streamStart);
    extent.endBlock = BlocksBefore(streamEnd);
    DescribeBitmap(attributes, extent);
    return true;
}

void EncodeIndexAllocation(ByteSpan attribute, const std::vector<ByteSpan>& attributes, uint32_t clusterBytes,
                           EncodedRecordSink& sink)
{
    // A second writer on the vector EncodeRecord is writing to. ByteWriter keeps no position of
    // its own, so the two can take turns.
    ByteWriter out(sink.out);
    ExtentBlocks blocks;
    if (!DescribeExtent(attribute, attributes, clusterBytes, blocks)) {
        out.U8(static_cast<uint8_t>(ItemKind::IndexAllocationOther));
        return;
    }
    out.U8(static_cast<uint8_t>(ItemKind::IndexAllocation));
    // Taken before the number is written, so it is the offset of the number's first byte. The
    // fixed width lets a caller overwrite it in place.
    if (sink.extentFields != nullptr) sink.extentFields->push_back(sink.out.size());
    // The number belongs to the extent added at the end of this method: with a base of 10 and two
    // extents already there, it is 12.
    out.Fixed(sink.extentBase + sink.extents.size(), 4);
    std::vector<uint8_t> described;
    ByteWriter describedOut(described);
    WriteExtentBlocks(describedOut, blocks);
    // The length lets ReadRecordItem step over the description without decoding it.
    out.Count(described.size());
    out.Bytes(described.data(), described.size());
    sink.extents.emplace_back();
}

// Cluster numbers may be negative: folded so that small ones of either sign stay short.
uint64_t Folded(int64_t value) { return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63); }
// The sign sits in bit 0: -1 folds to 1, 1 to 2 and -2 to 3. Unfolding 3 gives 1 ^ -1, which is -2
// again.
int64_t Unfolded(uint64_t value) { return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1); }

// Bits of the stored flags byte, which tells ReadExtentBlocks which bitmap fields follow the runs.
constexpr uint8_t kHasBitmap = 1, kPendingBitmap = 2;

void WriteRuns(ByteWriter& out, const std::vector<ClusterRun>& runs)
{
    out.Count(runs.size());
    for (const ClusterRun& run : runs) {
        out.Count(run.firstVcn);
        out.Count(run.clusterCount);
        out.Count(Folded(run.firstLcn));
        out.U8(run.isHole ? 1 : 0);
    }
}

// Reads the fields in the order WriteRuns wrote them.
std::vector<ClusterRun> ReadRuns(ByteReader& in)
{
    std::vector<ClusterRun> runs(static_cast<size_t>(in.Count()));
    for (ClusterRun& run : runs) {
        run.firstVcn = in.Count();
        run.clusterCount = in.Count();
        run.firstLcn = Unfolded(in.Count());
        run.isHole = in.U8() != 0;
    }
    return runs;
}

}  // namespace

uint64_t NextBlockInUse(const ExtentBlocks& extent, uint64_t block)
{
    // Without a bitmap every block counts as in use. With one still pending, bitmap is empty and
    // the search below finds nothing until its bytes are filled in.
    if (!extent.hasBitmap) return block;
    const std::vector<uint8_t>& bitmap = extent.bitmap;
    for (uint64_t byte = block / 8; byte < bitmap.size(); ++byte) {
        uint8_t bits = bitmap[static_cast<size_t>(byte)];
        // Drops the bits of blocks before the one asked for, in the first byte only. For block 10
        // the mask is 0xFC: a byte 1 of 0x09 becomes 0x08, whose lowest set bit is 3, so the
        // answer is 8 + 3 = 11.
        if (byte == block / 8) bits &= static_cast<uint8_t>(0xFF << (block % 8));
        if (bits != 0) return byte * 8 + static_cast<uint64_t>(std::countr_zero(bits));
    }
    // Bits past endBlock are not masked off above, so a caller must still compare the result with
    // endBlock.
    return UINT64_MAX;
}

void WriteExtentBlocks(ByteWriter& out, const ExtentBlocks& blocks)
{
    out.Count(blocks.firstBlock);
    out.Count(blocks.endBlock);
    out.U8(static_cast<uint8_t>((blocks.hasBitmap ? kHasBitmap : 0) | (blocks.pendingBitmap ? kPendingBitmap : 0)));
    WriteRuns(out, blocks.runs);
    // Pending comes first: such a bitmap has hasBitmap set too, but its location is stored instead
    // of its bytes.
    if (blocks.pendingBitmap) {
        out.Count(blocks.pendingBitmapBytes);
        WriteRuns(out, blocks.bitmapRuns);
    } else if (blocks.hasBitmap) {
        out.Count(blocks.bitmap.size());
        for (uint8_t byte : blocks.bitmap) out.U8(byte);
    }
}

ExtentBlocks ReadExtentBlocks(const uint8_t* bytes)
{
    ByteReader in(bytes);
    ExtentBlocks blocks;
    blocks.firstBlock = in.Count();
    blocks.endBlock = in.Count();
    const uint8_t flags = in.U8();
    blocks.hasBitmap = (flags & kHasBitmap) != 0;
    blocks.pendingBitmap = (flags & kPendingBitmap) != 0;
    blocks.runs = ReadRuns(in);
    if (blocks.pendingBitmap) {
        blocks.pendingBitmapBytes = in.Count();
        blocks.bitmapRuns = ReadRuns(in);
    } else if (blocks.hasBitmap) {
        blocks.bitmap.resize(static_cast<size_t>(in.Count()));
        for (uint8_t& byte : blocks.bitmap) byte = in.U8();
    }
    return blocks;
}

std::optional<RecordItem> NthNameItem(const uint8_t* record, unsigned ordinal)
{
    ByteReader in(record);
    const RecordHeader header = ReadRecordHeader(in);
    unsigned seen = 0;
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        RecordItem item = ReadRecordItem(in);
        // The ordinal counts from 0 and passes over other items: in Nameless, Name A, Name B,
        // ordinal 1 is B. The count must agree with VolumeModel::MatchName, which hands these
        // ordinals out. The text returned still points into the record.
        if (item.kind == ItemKind::Name && seen++ == ordinal) return item;
    }
    return std::nullopt;
}

void EncodeRecord(ByteSpan record, const std::vector<ByteSpan>& attributes, uint32_t clusterBytes,
                  EncodedRecordSink sink)
{
    ByteWriter out(sink.out);
    out.Fixed(LoadU16(record, FileRecordHeader::SequenceNumber), 2);
    const uint64_t base = LoadU64(record, FileRecordHeader::BaseRecordReference);
    uint64_t items = 0;
    bool allocation = false;
    for (ByteSpan attribute : attributes) {
        const uint32_t type = AttributeType(attribute);
        // The count precedes the items, hence this first pass. Each of these three types must
        // yield exactly one item in the switch below, or a reader would run past the record or
        // stop short.
        items += type == FILE_NAME || type == INDEX_ROOT || type == INDEX_ALLOCATION;
        allocation = allocation || type == INDEX_ALLOCATION;
    }
    const uint8_t flags = static_cast<uint8_t>(LoadU16(record, FileRecordHeader::Flags) & RECORD_KIND_FLAGS);
    // The whole reference is tested, its sequence number included, though only the record number
    // is stored.
    out.U8(static_cast<uint8_t>(flags | (base != 0 ? RECORD_KIND_EXTENSION : 0) |
                                (allocation ? RECORD_KIND_INDEX_ALLOCATION : 0)));
    if (base != 0) out.Fixed(base & FileReference::RecordNumberMask, 6);
    out.Count(items);
    for (ByteSpan attribute : attributes) {
        switch (AttributeType(attribute)) {
        case FILE_NAME:
            EncodeFileName(attribute, out);
            break;
        case INDEX_ROOT:
            EncodeIndexRoot(attribute, out);
            break;
        case INDEX_ALLOCATION:
            EncodeIndexAllocation(attribute, attributes, clusterBytes, sink);
            break;
        default:
            break;
        }
    }
}

void AppendKeptRecord(ByteSpan record, const std::vector<ByteSpan>& attributes, std::vector<uint8_t>& out)
{
    // The header fields the listing reads all lie before the first attribute.
    constexpr size_t kHeaderBytes = FileRecordHeader::BaseRecordReference + 16;
    const size_t start = out.size();
    ByteWriter writer(out);
    // Holds the place of the length, which is known only at the end.
    writer.Fixed(0, 4);
    out.insert(out.end(), record.data, record.data + kHeaderBytes);
    const uint16_t firstAttribute = kHeaderBytes;
    // The attributes now follow the shortened header directly, so the copied offset is replaced.
    // The address is taken from out.data() afresh because the insert may have moved the buffer.
    std::memcpy(out.data() + start + 4 + FileRecordHeader::FirstAttributeOffset, &firstAttribute, 2);
    for (ByteSpan attribute : attributes) {
        const uint32_t type = AttributeType(attribute);
        if (type == ATTRIBUTE_LIST || IsListedType(type)) out.insert(out.end(), attribute.data, attribute.data + attribute.size);
    }
    writer.Fixed(END_OF_ATTRIBUTES, 4);
    // The length leaves out its own four bytes, as RawRecordAt expects.
    const uint32_t length = static_cast<uint32_t>(out.size() - start - 4);
    std::memcpy(out.data() + start, &length, 4);
}

namespace {

// Calls visit(entry) for the node's entries that carry a file name key, up to
// the first malformed one or the last.
template <typename Visit>
void ForEachKeyedEntry(ByteSpan node, uint64_t headerOffset, Visit visit)
{
    if (!Fits(node, headerOffset, IndexHeader::Size)) return;
    // The offset counts from the index header, not from the start of the node.
    uint64_t position = headerOffset + LoadU32(node, headerOffset + IndexHeader::FirstEntryOffset);
    while (Fits(node, position, IndexEntry::HeadSize)) {
        ByteSpan entry = TailSpan(node, position);
        uint16_t flags = LoadU16(entry, IndexEntry::EntryFlags);
        // Flag 1 marks an entry with a subnode. The last entry has flag 2 and no key, so it ends
        // the walk here.
        if (flags != 0 && flags != 1) break;
        uint16_t length = LoadU16(entry, IndexEntry::EntryLength);
        // The lower bound also makes sure that position advances, so a zero length cannot loop
        // forever.
        if (length < kSmallestKeyedEntry || length > entry.size) break;
        position += length;
        visit(SubSpan(entry, 0, length));
    }
}

// The records of the node's entries handed to prefetch, a group at a time.
void PrefetchEntryRecords(ByteSpan node, uint64_t headerOffset, const NameMatcher& match)
{
    constexpr size_t kGroup = 64;  // more than a 4 KiB block holds
    uint64_t records[kGroup];
    size_t count = 0;
    ForEachKeyedEntry(node, headerOffset, [&](ByteSpan entry) {
        records[count++] = LoadU64(entry, IndexEntry::Reference) & FileReference::RecordNumberMask;
        // Handed over as soon as the group is full, so the array is never written past its end.
        if (count == kGroup) {
            match.prefetch(records, count);
            count = 0;
        }
    });
    if (count > 0) match.prefetch(records, count);
}

}  // namespace

uint64_t EncodeIndexEntries(ByteSpan node, uint64_t headerOffset, const NameMatcher* match, ByteWriter& out)
{
    // Either function may be left empty in a matcher, so prefetch is tested before the extra walk
    // over the node.
    if (match != nullptr && match->prefetch) PrefetchEntryRecords(node, headerOffset, *match);
    uint64_t count = 0;
    ForEachKeyedEntry(node, headerOffset, [&](ByteSpan entry) {
        ByteSpan fileName = TailSpan(entry, IndexEntry::FileName);
        // Leaves only the lambda: the walk goes on with the next entry, and this one is not
        // counted.
        if (!IsListedNamespace(fileName)) return;
        const uint64_t record = LoadU64(entry, IndexEntry::Reference) & FileReference::RecordNumberMask;
        NameBuffer name;
        const std::string_view text(name, PrintedNameText(fileName, name));
        const uint32_t hash = FileNameHash(fileName);
        std::optional<unsigned> ordinal = match != nullptr ? match->match(record, hash, text) : std::nullopt;
        // The form byte holds the ordinal plus one. Ordinal 254 gives 255, but 255 would wrap to
        // 0, which means an own name, so such entries keep their name.
        if (ordinal && *ordinal < ENTRY_NAME_REFERENCES)
            WriteNamedEntry(out, record, *ordinal);
        else
            WriteOwnEntry(out, record, hash, text);
        ++count;
    });
    return count;
}

bool EncodeIndexBlock(ByteSpan block, const NameMatcher* match, ByteWriter& out)
{
    // Nothing has been appended when this returns false. A block with the signature but no listed
    // entries still returns true.
    if (LoadU32(block, IndexBlockHeader::Signature) != INDEX_BLOCK_SIGNATURE) return false;
    EncodeIndexEntries(block, IndexBlockHeader::IndexHeader, match, out);
    return true;
}
