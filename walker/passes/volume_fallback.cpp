/*
 * Reads single file records and index blocks from the volume on demand and turns them into the
 * model's encoded form. A record goes through a signature check, the gathering of its attributes
 * and EncodeRecord. An extent is decoded, its bitmap completed, and its blocks in use are then
 * read, fixed up, encoded and handed to a callback one by one. VolumeFallback bundles both paths.
 * The bitmap must be held before blocks are chosen by it, and fix-ups must precede encoding.
 */
#include "walker/passes/volume_fallback.h"

#include <algorithm>
#include <atomic>

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/mft.h"
#include "walker/model/record_encoder.h"
#include "ntfs/update_sequence.h"

AttributeListSource ModelListSource(const VolumeReader& reader, const VolumeModel& model)
{
    return {[&reader, &model](uint64_t recordNumber) {
                if (std::optional<ByteSpan> raw = model.RawRecord(recordNumber))
                    return std::vector<uint8_t>(raw->data, raw->data + raw->size);
                return ReadFileRecordFromVolume(reader, recordNumber);
            },
            [&reader](ByteSpan attribute, size_t limit) { return ReadAttributeValue(reader, attribute, limit); }};
}

void ReadPendingBitmap(const VolumeReader& reader, ExtentBlocks& extent)
{
    // A second call on the same extent does nothing, as the flag is cleared once the bitmap is
    // held.
    if (!extent.pendingBitmap) return;
    extent.bitmap.resize(static_cast<size_t>(extent.pendingBitmapBytes));
    ReadStreamInto(reader, extent.bitmapRuns, 0, extent.bitmap.size(), extent.bitmap.data());
    extent.pendingBitmap = false;
}

uint32_t MappedBlockBytes(uint32_t clusterBytes, const std::vector<ClusterRun>& runs, uint64_t offset)
{
    uint64_t end = 0;
    // Each piece overwrites end, so the last one counts and a hole before it lies within the
    // mapped part. For a block at stream byte 8192 whose last piece starts there and is 1024 bytes
    // long, end is 8192 + 1024 - 8192 = 1024.
    auto last = [&](uint64_t streamOffset, int64_t, uint64_t length) { end = streamOffset + length - offset; };
    ForEachPieceOnVolume(clusterBytes, runs, offset, INDEX_BLOCK_SIZE, last);
    // Wholly in holes is no block cut short.
    return end == 0 ? INDEX_BLOCK_SIZE : static_cast<uint32_t>(end);
}

bool EncodeReadBlock(uint8_t* block, uint32_t mapped, const NameMatcher* match, ByteWriter& out)
{
    if (mapped >= INDEX_BLOCK_SIZE) {
        ApplyUpdateSequence(block, INDEX_BLOCK_SIZE);
        return EncodeIndexBlock({block, INDEX_BLOCK_SIZE}, match, out);
    }
    const size_t fixed = ApplyUpdateSequenceToPart(block, INDEX_BLOCK_SIZE, mapped);
    return EncodeIndexBlock({block, fixed > 0 ? fixed : mapped}, match, out);
}

NameMatcher ModelNameMatcher(const VolumeModel& model)
{
    return {[&model](uint64_t record, uint32_t hash, std::string_view text) { return model.MatchName(record, hash, text); },
            [&model](const uint64_t* records, size_t count) {
                // The slots' loads overlap, nothing waiting on them but the records' prefetches.
                for (size_t i = 0; i < count; ++i) {
                    const uint32_t slot = model.Slot(records[i]);
                    // Slots from kNotInUse up stand for no place in the model's bytes, so no
                    // address is formed from them.
                    if (slot < VolumeModel::kNotInUse) __builtin_prefetch(model.Bytes().At(slot));
                }
                // GCC counts a prefetch as no effect: without this its callers
                // would drop the call as one to a pure function.
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }};
}

namespace {

FetchedRecord FetchRecord(const VolumeReader& reader, const VolumeModel& model, uint64_t recordNumber)
{
    FetchedRecord fetched;
    // Must outlive the encoding below: record is only a view of these bytes.
    const std::vector<uint8_t> bytes = ReadFileRecordFromVolume(reader, recordNumber);
    const ByteSpan record{bytes.data(), bytes.size()};
    // Without the signature the result goes back empty, before any attribute is looked at.
    if (!HasFileRecordSignature(record)) return fetched;
    const FileAttributes file = CollectFileAttributes(recordNumber, record, IsListedType, ModelListSource(reader, model));
    EncodeRecord(record, file.inOrder, reader.geometry.clusterBytes, {fetched.bytes, fetched.extents, 0, nullptr});
    return fetched;
}

// Blocks [firstBlock, endBlock) that the bitmap marks in use, in order,
// passing over blocks wholly in holes, until one lacks its signature.
void ReadBlocks(const VolumeReader& reader, const VolumeModel& model, const uint8_t* extentBlocks,
                const std::function<void(ByteSpan)>& entries, const std::function<void()>& runError)
{
    ExtentBlocks blocks = ReadExtentBlocks(extentBlocks);
    ReadPendingBitmap(reader, blocks);
    const ExtentBlocks* in = &blocks;
    const NameMatcher match = ModelNameMatcher(model);
    std::vector<uint8_t> encoded;
    uint64_t block = in->firstBlock;
    while ((block = NextBlockInUse(*in, block)) < in->endBlock) {
        const uint64_t offset = block * INDEX_BLOCK_SIZE;
        StreamRead read = ReadStream(reader, in->runs, offset, INDEX_BLOCK_SIZE);
        if (read.bytesOnVolume == 0) {
            reader.buffers.Give(std::move(read.bytes));
            uint64_t next = NextByteOnVolume(reader, in->runs, offset + INDEX_BLOCK_SIZE);
            if (next == UINT64_MAX) return;
            // The division rounds down, so a block whose data starts midway is still visited: from
            // block 3, data resuming inside block 7 leads to 7. The max makes the loop advance by
            // at least one block. The bitmap is then asked again from there.
            block = std::max(block + 1, next / INDEX_BLOCK_SIZE);
            continue;
        }
        encoded.clear();
        ByteWriter out(encoded);
        const uint32_t mapped = MappedBlockBytes(reader.geometry.clusterBytes, in->runs, offset);
        const bool signed_ = EncodeReadBlock(read.bytes.data(), mapped, &match, out);
        // The entries are in encoded by now, so the read buffer can be reused while the callback
        // runs.
        reader.buffers.Give(std::move(read.bytes));
        // Entries of earlier blocks have already been handed over and stand; this block's are
        // dropped and no later block is read.
        if (!signed_) {
            runError();
            return;
        }
        // The span is good only during the call, since encoded is cleared for the next block.
        entries({encoded.data(), encoded.size()});
        ++block;
    }
}

}  // namespace

ListingFallback VolumeFallback(const VolumeReader& reader, const VolumeModel& model)
{
    // Both functions hold references, so reader and model must outlive the returned fallback.
    return {[&reader, &model](uint64_t record) { return FetchRecord(reader, model, record); },
            [&reader, &model](const uint8_t* extentBlocks, const std::function<void(ByteSpan)>& entries,
                              const std::function<void()>& runError) {
                ReadBlocks(reader, model, extentBlocks, entries, runError);
            }};
}
