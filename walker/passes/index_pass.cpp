
#include "walker/passes/index_pass.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ntfs/data_runs.h"
#include "walker/model/record_encoder.h"
#include "walker/passes/batch_pipeline.h"
#include "walker/passes/in_parts.h"
#include "walker/passes/listed_files.h"
#include "walker/passes/volume_fallback.h"

namespace {

// Blocks read and parsed together, and the most one read joins. 256 blocks
// gained a tenth on dirs-1m but took 4 MiB more at peak on the 300,000-name
// volumes.
#ifndef RAWTREE_INDEX_BATCH_BLOCKS
#define RAWTREE_INDEX_BATCH_BLOCKS 64
#endif
constexpr size_t kBlocksPerBatch = RAWTREE_INDEX_BATCH_BLOCKS;
constexpr size_t kLargestRead = size_t{1} << 20;

// One block the pass reads: block of extent, at volumeOffset when all of it
// lies in one stretch of the volume.
struct PlannedBlock {
    uint32_t extent;
    bool wholeStretch;
    uint64_t block;
    int64_t volumeOffset;
};

struct ExtentPlan {
    uint32_t first = 0;  // its blocks in the plan, in stream order
    uint32_t end = 0;
    bool planned = false;
    bool endsUnreadable = false;  // the block after them lies wholly off the volume
};

struct BlockResult {
    const uint8_t* entries = nullptr;
    uint32_t entryBytes = 0;
    bool read = false;
    bool hasSignature = false;
};

struct IndexBatch {
    size_t first = 0;
    size_t count = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> mapped;  // of each block, the bytes its runs map (MappedBlockBytes)
    // What the parse made of them, packed into the model's chunks when accepted.
    std::vector<uint8_t> encoded;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> sizes;
    std::vector<bool> hasSignature;
};

// Where each extent's blocks lie, as its record's item describes them, and
// which extents have a bitmap still to read, in extent order: of the records
// named, or of every record held (no list of them, which would take more than
// the slots), shared out over threads; an extent is one record's alone.
struct ExtentDescriptions {
    std::vector<const uint8_t*> described;
    std::vector<uint32_t> pendingBitmaps;
};

ExtentDescriptions DescribeExtents(const VolumeModel& model, const std::vector<uint64_t>* records, unsigned threads)
{
    ExtentDescriptions out;
    out.described.assign(model.Extents().size(), nullptr);
    auto describe = [&](uint64_t record, std::vector<uint32_t>& pending) {
        if (!model.IsHeld(record)) return;
        ByteReader in(model.Record(record));
        if ((ReadRecordHeader(in).kind & RECORD_KIND_INDEX_ALLOCATION) == 0) return;
        ForEachRecordItem(model.Record(record), [&](const RecordItem& item) {
            if (item.kind != ItemKind::IndexAllocation) return;
            out.described[item.extent] = item.extentBlocks;
            if (ReadExtentBlocks(item.extentBlocks).pendingBitmap) pending.push_back(item.extent);
        });
    };
    if (records == nullptr) {
        const uint64_t slots = model.RecordSlots();
        std::vector<std::vector<uint32_t>> pending(PartCount(threads, slots));
        InNumberedParts(threads, slots, [&](size_t part, uint64_t first, uint64_t end) {
            for (uint64_t record = first; record < end; ++record) describe(record, pending[part]);
        });
        for (const std::vector<uint32_t>& part : pending)
            out.pendingBitmaps.insert(out.pendingBitmaps.end(), part.begin(), part.end());
    } else {
        for (uint64_t record : *records) describe(record, out.pendingBitmaps);
    }
    std::sort(out.pendingBitmaps.begin(), out.pendingBitmaps.end());
    out.pendingBitmaps.erase(std::unique(out.pendingBitmaps.begin(), out.pendingBitmaps.end()), out.pendingBitmaps.end());
    return out;
}

// The lists outside their records, read in the sweep where they lie: each
// before the first block past it.
class ListReads {
public:
    ListReads(const VolumeReader& reader, std::vector<ListPiece> pieces) : reader_(reader), pieces_(std::move(pieces)) {}
    // In volume order; never changed once made, so the hints read it on their own thread.
    const std::vector<ListPiece>& Pieces() const { return pieces_; }
    bool AnyBefore(int64_t volumeOffset) const
    {
        return next_ < pieces_.size() && pieces_[next_].volumeOffset < volumeOffset;
    }
    void ReadBefore(int64_t volumeOffset)
    {
        while (AnyBefore(volumeOffset)) ReadListPiece(reader_, pieces_[next_++]);
    }

private:
    const VolumeReader& reader_;
    std::vector<ListPiece> pieces_;
    size_t next_ = 0;
};

// The bitmaps that lie outside their records, read in volume order, by
// extent. One that does not fit the budget is left out: the listing reads
// that extent itself.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ReadPendingBitmaps(
    const VolumeReader& reader, const ExtentDescriptions& descriptions, VolumeModel& model)
{
    std::vector<std::pair<uint32_t, ExtentBlocks>> pending;
    for (uint32_t e : descriptions.pendingBitmaps) {
        ExtentBlocks blocks = ReadExtentBlocks(descriptions.described[e]);
        if (model.Reserve(static_cast<size_t>(blocks.pendingBitmapBytes))) pending.emplace_back(e, std::move(blocks));
    }
    const uint32_t clusterBytes = reader.geometry.clusterBytes;
    std::stable_sort(pending.begin(), pending.end(), [&](const auto& a, const auto& b) {
        return FirstVolumeByte(a.second.bitmapRuns, clusterBytes) < FirstVolumeByte(b.second.bitmapRuns, clusterBytes);
    });
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> bitmaps;
    for (auto& [extent, blocks] : pending) {
        ReadPendingBitmap(reader, blocks);
        bitmaps.emplace_back(extent, std::move(blocks.bitmap));
    }
    std::sort(bitmaps.begin(), bitmaps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return bitmaps;
}

class Planner {
public:
    // planned, when given, counts the blocks of every planner that shares the limit, and the room they took.
    Planner(const VolumeReader& reader, std::optional<uint64_t> deviceBytes, size_t blockLimit,
            std::atomic<size_t>* planned)
        : clusterBytes_(reader.geometry.clusterBytes), deviceBytes_(deviceBytes), blockLimit_(blockLimit),
          planned_(planned)
    {
    }

    // The extent's blocks in use, in stream order; false when they pass the limit.
    bool Plan(uint32_t extentNumber, const ExtentBlocks& extent, ExtentPlan& plan)
    {
        plan.first = static_cast<uint32_t>(blocks_.size());
        uint64_t block = extent.firstBlock;
        while ((block = NextBlockInUse(extent, block)) < extent.endBlock) {
            const uint64_t offset = block * INDEX_BLOCK_SIZE;
            PlannedBlock planned{extentNumber, false, block, INT64_MAX};
            uint64_t pieces = 0;
            bool readable = false;
            ForEachPieceOnVolume(clusterBytes_, extent.runs, offset, INDEX_BLOCK_SIZE,
                                 [&](uint64_t, int64_t volumeOffset, uint64_t length) {
                                     if (pieces++ == 0) {
                                         planned.volumeOffset = volumeOffset;
                                         planned.wholeStretch = length == INDEX_BLOCK_SIZE;
                                     }
                                     readable = readable || IsOnDevice(volumeOffset);
                                 });
            if (pieces == 0) {
                // Wholly in holes: passed over.
                const uint64_t next = NextOnVolume(extent.runs, offset + INDEX_BLOCK_SIZE);
                if (next == UINT64_MAX) break;
                block = std::max(block + 1, next / INDEX_BLOCK_SIZE);
                continue;
            }
            if (!readable) {
                plan.endsUnreadable = true;
                break;
            }
            if (blocks_.size() >= blockLimit_ || !TakeFromShared()) {
                blocks_.resize(plan.first);
                return false;
            }
            blocks_.push_back(planned);
            ++block;
        }
        plan.end = static_cast<uint32_t>(blocks_.size());
        plan.planned = true;
        return true;
    }

    std::vector<PlannedBlock>& Blocks() { return blocks_; }

private:
    // Room for one more block under the shared limit, taken from it a share
    // at a time: one count on every block, shared by the threads, took more
    // of the plan's time than the blocks. False once the limit is met, or
    // nearly, the others holding the rest: one planner then plans it all again.
    bool TakeFromShared()
    {
        constexpr size_t kShare = 1024;
        if (planned_ == nullptr) return true;
        if (room_ == 0) {
            const size_t before = planned_->fetch_add(kShare, std::memory_order_relaxed);
            if (before >= blockLimit_) return false;
            room_ = std::min(kShare, blockLimit_ - before);
        }
        --room_;
        return true;
    }

    bool IsOnDevice(int64_t volumeOffset) const
    {
        return volumeOffset >= 0 && (!deviceBytes_ || static_cast<uint64_t>(volumeOffset) < *deviceBytes_);
    }
    uint64_t NextOnVolume(const std::vector<ClusterRun>& runs, uint64_t offset) const
    {
        for (auto run = RunAtOrAfter(runs, offset, clusterBytes_); run != runs.end(); ++run) {
            if (!run->isHole) return std::max(offset, RunStartByte(*run, clusterBytes_));
        }
        return UINT64_MAX;
    }

    uint32_t clusterBytes_;
    std::optional<uint64_t> deviceBytes_;
    size_t blockLimit_;
    std::atomic<size_t>* planned_;
    size_t room_ = 0;  // taken from planned_, not yet used
    std::vector<PlannedBlock> blocks_;
};

// Reads the batch's blocks, joining those that follow each other on the
// volume into one read. A read that fails or comes back short is read again
// block by block, so a bad sector costs only the blocks on it.
class BatchReader {
public:
    BatchReader(const VolumeReader& reader, const std::vector<const uint8_t*>& described,
                const std::vector<PlannedBlock>& blocks, const std::vector<uint32_t>& order, ListReads& lists,
                IndexBatch& batch)
        : reader_(reader), described_(described), blocks_(blocks), order_(order), lists_(lists), batch_(batch)
    {
    }

    void Read()
    {
        batch_.bytes.resize(batch_.count * INDEX_BLOCK_SIZE);
        for (size_t k = 0; k < batch_.count; ++k) {
            const PlannedBlock& block = blocks_[order_[batch_.first + k]];
            if (lists_.AnyBefore(block.volumeOffset)) {
                Flush();
                lists_.ReadBefore(block.volumeOffset);
            }
            const bool joins = block.wholeStretch && joinedBlocks_ > 0 &&
                               block.volumeOffset == joinedStart_ + static_cast<int64_t>(JoinedBytes()) &&
                               JoinedBytes() + INDEX_BLOCK_SIZE <= kLargestRead;
            if (!joins) Flush();
            if (!block.wholeStretch) {
                ReadAlone(k);
                continue;
            }
            if (joinedBlocks_ == 0) {
                joinedFirst_ = k;
                joinedStart_ = block.volumeOffset;
            }
            ++joinedBlocks_;
        }
        Flush();
    }

private:
    size_t JoinedBytes() const { return joinedBlocks_ * INDEX_BLOCK_SIZE; }

    void Flush()
    {
        if (joinedBlocks_ == 0) return;
        uint8_t* out = batch_.bytes.data() + joinedFirst_ * INDEX_BLOCK_SIZE;
        const size_t got = ReadVolumeInto(*reader_.volume, joinedStart_, out, JoinedBytes());
        if (got < JoinedBytes()) {
            for (size_t k = joinedFirst_; k < joinedFirst_ + joinedBlocks_; ++k) ReadAlone(k);
        }
        joinedBlocks_ = 0;
    }

    void ReadAlone(size_t k)
    {
        const PlannedBlock& block = blocks_[order_[batch_.first + k]];
        uint8_t* out = batch_.bytes.data() + k * INDEX_BLOCK_SIZE;
        if (block.wholeStretch) {
            std::fill(out, out + INDEX_BLOCK_SIZE, uint8_t{0});
            ReadVolumeInto(*reader_.volume, block.volumeOffset, out, INDEX_BLOCK_SIZE);
            return;
        }
        const ExtentBlocks extent = ReadExtentBlocks(described_[block.extent]);
        ReadStreamInto(reader_, extent.runs, block.block * INDEX_BLOCK_SIZE, INDEX_BLOCK_SIZE, out);
        batch_.mapped[k] = MappedBlockBytes(reader_.geometry.clusterBytes, extent.runs, block.block * INDEX_BLOCK_SIZE);
    }

    const VolumeReader& reader_;
    const std::vector<const uint8_t*>& described_;
    const std::vector<PlannedBlock>& blocks_;
    const std::vector<uint32_t>& order_;
    ListReads& lists_;
    IndexBatch& batch_;
    size_t joinedFirst_ = 0;
    size_t joinedBlocks_ = 0;
    int64_t joinedStart_ = 0;
};

// Blocks apart by at most this many bytes are asked for in one hint: the
// system then reads through the gap in one request, which costs less than a
// request of its own for each (dirs-300k, cold: the index pass in 330 ms
// against 580 ms with touching blocks joined alone; 1 MiB gains no more).
constexpr uint64_t kHintGap = 64 << 10;

// Blocks [first, end) of the order, and the lists read among them (from the
// first block on, before the block at end; for the first batch every list
// before it too), those that lie close joined; false, asking nothing, when
// the last block is in memory already (then, warm, all of them nearly
// always are).
bool HintBlocks(const VolumeReader& reader, const std::vector<PlannedBlock>& blocks, const std::vector<uint32_t>& order,
                const std::vector<ListPiece>& lists, size_t first, size_t end)
{
    if (first < end && blocks[order[end - 1]].wholeStretch &&
        VolumeEndIsCached(*reader.volume, blocks[order[end - 1]].volumeOffset, INDEX_BLOCK_SIZE))
        return false;
    std::vector<std::pair<int64_t, uint64_t>> reads;
    for (size_t k = first; k < end; ++k) {
        const PlannedBlock& block = blocks[order[k]];
        if (block.wholeStretch) reads.emplace_back(block.volumeOffset, INDEX_BLOCK_SIZE);
    }
    const int64_t from = first == 0 ? INT64_MIN : blocks[order[first]].volumeOffset;
    const int64_t to = end == order.size() ? INT64_MAX : blocks[order[end]].volumeOffset;
    auto list = std::lower_bound(lists.begin(), lists.end(), from,
                                 [](const ListPiece& piece, int64_t offset) { return piece.volumeOffset < offset; });
    for (; list != lists.end() && list->volumeOffset < to; ++list) reads.emplace_back(list->volumeOffset, list->length);
    std::sort(reads.begin(), reads.end());
    int64_t start = 0;
    uint64_t length = 0;
    for (const auto& [offset, bytes] : reads) {
        if (length > 0 && offset >= start && static_cast<uint64_t>(offset - start) <= length + kHintGap) {
            length = std::max<uint64_t>(length, static_cast<uint64_t>(offset - start) + bytes);
            continue;
        }
        if (length > 0) HintVolumeRead(*reader.volume, start, length);
        start = offset;
        length = bytes;
    }
    if (length > 0) HintVolumeRead(*reader.volume, start, length);
    return true;
}

// Tells the media every block the sweep reads and the lists among them, in
// volume order, those less than 1 MiB apart joined: a form that can begin
// its own work on them does, long before each batch's hints.
void HintSweepLater(const VolumeReader& reader, const std::vector<PlannedBlock>& blocks,
                    const std::vector<uint32_t>& order, const std::vector<ListPiece>& lists)
{
    constexpr uint64_t kJoined = 1 << 20;
    int64_t start = 0;
    uint64_t length = 0;
    auto add = [&](int64_t offset, uint64_t bytes) {
        if (length > 0 && offset >= start && static_cast<uint64_t>(offset - start) <= length + kJoined) {
            length = std::max<uint64_t>(length, static_cast<uint64_t>(offset - start) + bytes);
            return;
        }
        if (length > 0) HintVolumeReadLater(*reader.volume, start, length);
        start = offset;
        length = bytes;
    };
    auto list = lists.begin();
    for (const uint32_t k : order) {
        for (; list != lists.end() && list->volumeOffset <= blocks[k].volumeOffset; ++list)
            add(list->volumeOffset, list->length);
        add(blocks[k].volumeOffset, INDEX_BLOCK_SIZE);
    }
    for (; list != lists.end(); ++list) add(list->volumeOffset, list->length);
    if (length > 0) HintVolumeReadLater(*reader.volume, start, length);
}

// Fills the batch's blocks from what the system holds in memory, those that
// follow each other on the volume joined as the reader joins them; false when
// some of it is not there or a block lies in more than one stretch, for
// BatchReader to read in order.
bool ReadBatchIfCached(const VolumeReader& reader, const std::vector<PlannedBlock>& blocks,
                       const std::vector<uint32_t>& order, IndexBatch& batch)
{
    batch.bytes.resize(batch.count * INDEX_BLOCK_SIZE);
    size_t k = 0;
    while (k < batch.count) {
        const PlannedBlock& first = blocks[order[batch.first + k]];
        if (!first.wholeStretch) return false;
        size_t joined = 1;
        while (k + joined < batch.count && (joined + 1) * INDEX_BLOCK_SIZE <= kLargestRead) {
            const PlannedBlock& next = blocks[order[batch.first + k + joined]];
            if (!next.wholeStretch ||
                next.volumeOffset != first.volumeOffset + static_cast<int64_t>(joined * INDEX_BLOCK_SIZE))
                break;
            ++joined;
        }
        const size_t bytes = joined * INDEX_BLOCK_SIZE;
        if (ReadVolumeIfCached(*reader.volume, first.volumeOffset, batch.bytes.data() + k * INDEX_BLOCK_SIZE, bytes) !=
            bytes)
            return false;
        k += joined;
    }
    return true;
}

void ParseBatch(const NameMatcher& match, IndexBatch& batch)
{
    batch.offsets.resize(batch.count);
    batch.sizes.resize(batch.count);
    batch.hasSignature.resize(batch.count);
    batch.encoded.clear();
    ByteWriter out(batch.encoded);
    for (size_t k = 0; k < batch.count; ++k) {
        uint8_t* bytes = batch.bytes.data() + k * INDEX_BLOCK_SIZE;
        // As the $MFT pass does: the copy left the next block out of the caches.
        if (k + 1 < batch.count) {
            const uint8_t* next = bytes + INDEX_BLOCK_SIZE;
            for (size_t line = 0; line < INDEX_BLOCK_SIZE; line += 64) __builtin_prefetch(next + line);
        }
        batch.offsets[k] = static_cast<uint32_t>(batch.encoded.size());
        batch.hasSignature[k] = EncodeReadBlock(bytes, batch.mapped[k], &match, out);
        batch.sizes[k] = static_cast<uint32_t>(batch.encoded.size() - batch.offsets[k]);
    }
}

// The extent's entries, block after block, up to the first block without its
// signature, in one stretch; nothing when one of its blocks was not read.
void FillExtent(VolumeModel& model, IndexExtent& extent, const ExtentPlan& plan, const std::vector<BlockResult>& results)
{
    if (!plan.planned) return;
    size_t bytes = 0, withEntries = 0;
    size_t end = plan.first;
    for (; end < plan.end; ++end) {
        if (!results[end].read) return;
        if (!results[end].hasSignature) {
            extent.endsWithRunError = true;
            break;
        }
        bytes += results[end].entryBytes;
        withEntries += results[end].entryBytes > 0;
    }
    if (!extent.endsWithRunError && plan.endsUnreadable) extent.endsWithRunError = true;
    for (size_t p = end; p < plan.end; ++p) {
        if (!results[p].read) {
            extent.endsWithRunError = false;
            return;
        }
    }
    extent.indexed = true;
    extent.entryBytes = static_cast<uint32_t>(bytes);
    if (withEntries <= 1) {
        for (size_t p = plan.first; p < end; ++p)
            if (results[p].entryBytes > 0) extent.entries = results[p].entries;
        return;
    }
    // Blocks accepted one after the other, as an extent in one stretch of the
    // volume is, lie one after the other already: kept where they are, not
    // copied beside themselves.
    const uint8_t* next = nullptr;
    bool adjacent = true;
    for (size_t p = plan.first; p < end && adjacent; ++p) {
        if (results[p].entryBytes == 0) continue;
        if (next != nullptr && results[p].entries != next) adjacent = false;
        if (next == nullptr) extent.entries = results[p].entries;
        next = results[p].entries + results[p].entryBytes;
    }
    if (adjacent) return;
    uint8_t* joined = model.AllocateEntries(bytes);
    extent.entries = joined;
    for (size_t p = plan.first; p < end; ++p) {
        if (results[p].entryBytes == 0) continue;  // no entries, and no bytes to point at
        std::memcpy(joined, results[p].entries, results[p].entryBytes);
        joined += results[p].entryBytes;
    }
}

// The blocks in use of extents [firstExtent, end), extent after extent in
// stream order, and each extent's place among them: planned in parts on
// threads and joined in order. Where the blocks pass the limit the plan ends
// before the extent that passes it, as one planner going through them in
// order ends; when a part meets the limit, one planner does it all again.
std::vector<PlannedBlock> PlanBlocks(const VolumeReader& reader, std::optional<uint64_t> deviceBytes,
                                     size_t blockLimit, const std::vector<const uint8_t*>& described,
                                     const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& bitmaps,
                                     size_t firstExtent, std::vector<ExtentPlan>& plans, unsigned threads)
{
    // False when the extent passes the limit.
    auto plan = [&](Planner& planner, size_t e) {
        if (described[e] == nullptr) return true;
        ExtentBlocks blocks = ReadExtentBlocks(described[e]);
        if (blocks.pendingBitmap) {
            auto read = std::lower_bound(bitmaps.begin(), bitmaps.end(), e,
                                         [](const auto& bitmap, size_t extent) { return bitmap.first < extent; });
            if (read == bitmaps.end() || read->first != e) return true;
            blocks.bitmap = read->second;
            blocks.pendingBitmap = false;
        }
        return planner.Plan(static_cast<uint32_t>(e), blocks, plans[e]);
    };
    const size_t count = plans.size() > firstExtent ? plans.size() - firstExtent : 0;
    std::atomic<size_t> planned{0};
    std::vector<Planner> parts(PartCount(threads, count), Planner(reader, deviceBytes, blockLimit, &planned));
    std::atomic<bool> limitMet{false};
    InNumberedParts(threads, count, [&](size_t part, uint64_t first, uint64_t end) {
        for (uint64_t e = firstExtent + first; e < firstExtent + end; ++e) {
            if (!plan(parts[part], static_cast<size_t>(e))) {
                limitMet = true;
                return;
            }
        }
    });
    if (parts.size() == 1 && !limitMet) {
        std::vector<PlannedBlock> blocks = std::move(parts[0].Blocks());
        blocks.shrink_to_fit();
        return blocks;
    }
    if (limitMet) {
        // Which extent passes it depends on the ones before it: found in order.
        parts.clear();
        std::fill(plans.begin(), plans.end(), ExtentPlan{});
        Planner planner(reader, deviceBytes, blockLimit, nullptr);
        for (size_t e = firstExtent; e < plans.size(); ++e)
            if (!plan(planner, e)) break;
        std::vector<PlannedBlock> blocks = std::move(planner.Blocks());
        blocks.shrink_to_fit();
        return blocks;
    }
    size_t total = 0;
    for (Planner& part : parts) total += part.Blocks().size();
    std::vector<PlannedBlock> blocks;
    blocks.reserve(total);
    for (size_t p = 0; p < parts.size(); ++p) {
        const uint64_t first = firstExtent + count * p / parts.size(), end = firstExtent + count * (p + 1) / parts.size();
        const uint32_t shift = static_cast<uint32_t>(blocks.size());
        for (uint64_t e = first; e < end; ++e) {
            plans[e].first += shift;
            plans[e].end += shift;
        }
        blocks.insert(blocks.end(), parts[p].Blocks().begin(), parts[p].Blocks().end());
        parts[p].Blocks() = {};
    }
    return blocks;
}

}  // namespace

namespace {

// The lists before each batch, in their place in the sweep, also where its
// blocks came from memory. Only a batch past a list's piece wakes the
// calling thread for them: on most volumes none lies outside its record.
struct ListsBefore {
    ListReads& lists;
    const std::vector<PlannedBlock>& blocks;
    const std::vector<uint32_t>& order;
    StageTimes* stages;

    int64_t FirstOffset(size_t batch) const { return blocks[order[batch * kBlocksPerBatch]].volumeOffset; }
    bool Due(size_t batch) const { return lists.AnyBefore(FirstOffset(batch)); }
    void operator()(size_t batch) const
    {
        const StageTimer timer(stages, Stage::IndexRead);
        lists.ReadBefore(FirstOffset(batch));
    }
};

// One sweep over the volume: the blocks of extents [firstExtent, end) that
// records describe, and the lists' reads where they lie among them.
void Sweep(const VolumeReader& reader, std::optional<uint64_t> deviceBytes, VolumeModel& model,
           const PassSettings& settings, PassProgress& progress, const std::vector<uint64_t>* records,
           size_t firstExtent, ListReads& lists)
{
    std::optional<StageTimer> planning(std::in_place, settings.stages, Stage::IndexPlan);
    const ExtentDescriptions descriptions = DescribeExtents(model, records, settings.threads);
    const std::vector<const uint8_t*>& described = descriptions.described;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> bitmaps =
        ReadPendingBitmaps(reader, descriptions, model);

    // Every block planned costs its plan, its result and its place in the
    // order; more than twice the device's blocks only a hostile volume claims.
    std::vector<IndexExtent>& extents = model.Extents();
    constexpr size_t kBytesPerBlock = sizeof(PlannedBlock) + sizeof(BlockResult) + sizeof(uint32_t);
    const size_t room = model.BudgetBytes() > model.BytesUsed() ? model.BudgetBytes() - model.BytesUsed() : 0;
    size_t blockLimit = room / 2 / kBytesPerBlock;
    // Bounded by the bytes the image holds, not by what a partition of an
    // image cut short claims.
    const std::optional<uint64_t> held = reader.volume != nullptr ? VolumeHeldBytes(*reader.volume) : deviceBytes;
    if (held) blockLimit = std::min<uint64_t>(blockLimit, *held / INDEX_BLOCK_SIZE * 2 + 16384);
    blockLimit = std::min<size_t>(blockLimit, UINT32_MAX);  // the plans and the order count blocks in 32 bits
    std::vector<ExtentPlan> plans(extents.size());
    std::vector<PlannedBlock> blocks =
        PlanBlocks(reader, deviceBytes, blockLimit, described, bitmaps, firstExtent, plans, settings.threads);
    // The plan holds what it needs of the bitmaps.
    bitmaps = {};
    if (!model.Reserve(blocks.size() * kBytesPerBlock)) {
        lists.ReadBefore(INT64_MAX);
        return;
    }
    std::vector<uint32_t> order(blocks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    // In volume order; blocks at one offset (only a hostile volume has them) in plan order.
    SortInParts(settings.threads, order, [&](uint32_t a, uint32_t b) {
        return blocks[a].volumeOffset < blocks[b].volumeOffset ||
               (blocks[a].volumeOffset == blocks[b].volumeOffset && a < b);
    }, {settings.stages, Stage::IndexWait});
    progress.indexBytes += blocks.size() * uint64_t{INDEX_BLOCK_SIZE};
    planning.reset();
    HintSweepLater(reader, blocks, order, lists.Pieces());

    std::vector<BlockResult> results(blocks.size());
    const NameMatcher match = ModelNameMatcher(model);
    const size_t batches = (blocks.size() + kBlocksPerBatch - 1) / kBlocksPerBatch;
    SparePool<std::vector<uint8_t>> inputs;
    auto place = [&](size_t i, IndexBatch& batch) {
        batch.first = i * kBlocksPerBatch;
        batch.count = std::min(kBlocksPerBatch, blocks.size() - batch.first);
        batch.mapped.assign(batch.count, INDEX_BLOCK_SIZE);
        if (batch.bytes.capacity() == 0) batch.bytes = inputs.Take();
    };
    RunBatchPipeline<IndexBatch>(
        // A batch read for each worker, and more parsed ahead of their
        // acceptance, which hold only what the parse made of them.
        batches, settings.threads, settings.threads,
        [&](size_t i) {
            // Asked for ahead of their read, so that the disk has several in hand.
            const StageTimer timer(settings.stages, Stage::ReadHints);
            return HintBlocks(reader, blocks, order, lists.Pieces(), i * kBlocksPerBatch,
                              std::min(blocks.size(), (i + 1) * kBlocksPerBatch));
        },
        [&](size_t i, IndexBatch& batch) {
            const StageTimer timer(settings.stages, Stage::IndexCachedRead);
            place(i, batch);
            return ReadBatchIfCached(reader, blocks, order, batch);
        },
        [&](size_t i, IndexBatch& batch) {
            const StageTimer timer(settings.stages, Stage::IndexRead);
            place(i, batch);
            BatchReader(reader, described, blocks, order, lists, batch).Read();
            return true;
        },
        [&](size_t, IndexBatch& batch) {
            const StageTimer timer(settings.stages, Stage::IndexParse);
            ParseBatch(match, batch);
            inputs.Give(batch.bytes);
        },
        [&](size_t, IndexBatch& batch) {
            const StageTimer timer(settings.stages, Stage::IndexAccept);
            progress.Add(batch.count * uint64_t{INDEX_BLOCK_SIZE});
            // The chunks the entries take, with room for a chunk left part full.
            const size_t packed = batch.encoded.size() + Arena::kChunkBytes;
            if (!model.Reserve(packed)) return false;
            model.Release(packed);
            Arena& arena = model.IndexBytes();
            for (size_t k = 0; k < batch.count; ++k) {
                BlockResult& result = results[order[batch.first + k]];
                result.read = true;
                result.hasSignature = batch.hasSignature[k];
                result.entryBytes = batch.sizes[k];
                if (result.entryBytes == 0) continue;
                uint32_t address;
                uint8_t* entries = arena.Allocate(result.entryBytes, address);
                std::memcpy(entries, batch.encoded.data() + batch.offsets[k], result.entryBytes);
                result.entries = entries;
            }
            return true;
        },
        ListsBefore{lists, blocks, order, settings.stages},
        StageWaits{settings.stages, Stage::IndexWait}, size_t{settings.threads} + 1);
    const StageTimer filling(settings.stages, Stage::IndexAfter);
    for (size_t e = firstExtent; e < extents.size(); ++e) FillExtent(model, extents[e], plans[e], results);
    model.Release(blocks.size() * kBytesPerBlock);
    // Those past the last block.
    lists.ReadBefore(INT64_MAX);
}

}  // namespace

void ReadIndexPass(const VolumeReader& reader, std::optional<uint64_t> deviceBytes, VolumeModel& model,
                   const PassSettings& settings, PassProgress& progress)
{
    const StageTimer timer(settings.stages, Stage::IndexPass, true);
    // The directories' blocks, and the lists outside their records among them.
    std::vector<ListedFile> files = FilesToAssemble(model);
    ListReads lists(reader, ListPieces(files, reader.geometry.clusterBytes));
    Sweep(reader, deviceBytes, model, settings, progress, nullptr, 0, lists);
    // Then the blocks of the directories those lists put together, few on any volume.
    const size_t firstAssembled = model.Extents().size();
    {
        const StageTimer assembling(settings.stages, Stage::IndexAfter);
        AssembleListedFiles(reader, model, files);
    }
    std::vector<uint64_t> records;
    for (const ListedFile& file : files) records.push_back(file.record);
    ListReads none(reader, {});
    Sweep(reader, deviceBytes, model, settings, progress, &records, firstAssembled, none);
}
