// The allocation is a stream of 4096-byte index blocks laid over the run list.
// Each extent of the attribute maps its own part of that stream; block k sits
// at stream offset k x 4096 and is walked when the $I30 bitmap marks it in use.
#include "walker/index_allocation.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "walker/attribute.h"
#include "walker/data_runs.h"
#include "walker/index_entries.h"
#include "walker/listing_output.h"
#include "walker/update_sequence.h"

namespace {

// Enough bits for 512 GiB of index blocks in one directory.
constexpr uint64_t kBitmapLimit = 16u << 20;

bool PassesNameTest(ByteSpan attribute)
{
    // The $I3 prefix, as the index allocation has always been recognised.
    uint64_t offset = LoadU16(attribute, AttributeHeader::NameOffset);
    return Fits(attribute, offset, 6) && std::memcmp(attribute.data + offset, I30_NAME, 6) == 0;
}

// The directory's $I30 bitmap, as far as it covers blocks before endBlock;
// nullopt when the directory has none.
std::optional<std::vector<uint8_t>> ReadIndexBitmap(const WalkContext& walk, const FileAttributes& file,
                                                    uint64_t endBlock)
{
    std::vector<ByteSpan> extents = FindI30Attributes(file, BITMAP);
    if (extents.empty()) return std::nullopt;
    const uint64_t limit = std::min(endBlock / 8 + 1, kBitmapLimit);
    if (IsResident(extents.front())) return ReadAttributeValue(walk, extents.front(), limit);
    size_t size = static_cast<size_t>(std::min(DataSizeOfExtents(extents).value_or(0), limit));
    return ReadStream(walk, RunsOfExtents(extents), 0, size).bytes;
}

// The first block at or after block that the bitmap marks in use.
uint64_t NextBlockInUse(const std::optional<std::vector<uint8_t>>& bitmap, uint64_t block)
{
    if (!bitmap) return block;
    for (uint64_t byte = block / 8; byte < bitmap->size(); ++byte) {
        uint8_t bits = (*bitmap)[byte];
        if (byte == block / 8) bits &= static_cast<uint8_t>(0xFF << (block % 8));
        if (bits != 0) return byte * 8 + static_cast<uint64_t>(std::countr_zero(bits));
    }
    return UINT64_MAX;
}

// Reads, fixes up and walks one block. False when the block lacks its
// signature, which ends the extent's walk.
bool WalkIndexBlock(WalkContext& walk, std::vector<uint8_t> block)
{
    ApplyUpdateSequence(block);
    ByteSpan bytes{block.data(), block.size()};
    if (LoadU32(bytes, IndexBlockHeader::Signature) != INDEX_BLOCK_SIGNATURE) {
        WriteLine(walk.out, "Analyse Run Error!");
        return false;
    }
    AnalyseIndexEntries(walk, bytes, IndexBlockHeader::IndexHeader);
    walk.buffers.Give(std::move(block));
    return true;
}

uint64_t BlocksBefore(uint64_t offset) { return offset / INDEX_BLOCK_SIZE + (offset % INDEX_BLOCK_SIZE != 0); }

// Walks blocks [block, endBlock) that the bitmap marks in use, in order,
// passing over blocks wholly in holes, until one lacks its signature.
void WalkBlocksInUse(WalkContext& walk, const std::vector<ClusterRun>& runs,
                     const std::optional<std::vector<uint8_t>>& bitmap, uint64_t block, uint64_t endBlock)
{
    while ((block = NextBlockInUse(bitmap, block)) < endBlock) {
        const uint64_t offset = block * INDEX_BLOCK_SIZE;
        StreamRead read = ReadStream(walk, runs, offset, INDEX_BLOCK_SIZE);
        if (read.bytesOnVolume == 0) {
            walk.buffers.Give(std::move(read.bytes));
            uint64_t next = NextByteOnVolume(walk, runs, offset + INDEX_BLOCK_SIZE);
            if (next == UINT64_MAX) return;
            block = std::max(block + 1, next / INDEX_BLOCK_SIZE);
            continue;
        }
        if (!WalkIndexBlock(walk, std::move(read.bytes))) return;
        ++block;
    }
}

}  // namespace

void AnalyseIndexAllocation(WalkContext& walk, const FileAttributes& file, ByteSpan attribute)
{
    WriteLine(walk.out, "Index Allocation");
    if (!PassesNameTest(attribute)) return;
    if (IsResident(attribute) || !Fits(attribute, 0, AttributeHeader::NonResidentHeaderSize)) return;
    const std::vector<ClusterRun> runs = DecodeRunList(attribute);
    if (runs.empty()) return;
    walk.walkedDirectories.Insert(file.recordNumber);

    // This extent's part of the stream, up to the allocation's data size.
    const uint32_t clusterBytes = walk.geometry.clusterBytes;
    const uint64_t streamStart = SaturatingMultiply(runs.front().firstVcn, clusterBytes);
    const uint64_t dataSize = DataSizeOfExtents(FindI30Attributes(file, INDEX_ALLOCATION)).value_or(UINT64_MAX);
    const uint64_t streamEnd =
        std::min(SaturatingMultiply(runs.back().firstVcn + runs.back().clusterCount, clusterBytes), dataSize);
    const uint64_t endBlock = BlocksBefore(streamEnd);
    WalkBlocksInUse(walk, runs, ReadIndexBitmap(walk, file, endBlock), BlocksBefore(streamStart), endBlock);
}
