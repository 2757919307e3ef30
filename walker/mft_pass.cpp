#include "walker/mft_pass.h"

#include <algorithm>
#include <vector>

#include "walker/attribute.h"
#include "walker/data_runs.h"
#include "walker/progress_line.h"
#include "walker/update_sequence.h"

namespace {

// Each read is a multiple of every record size. 64 KiB reads measured
// fastest here, warm and cold: a reused 64 KiB buffer stays in the cache, so
// the copy out of the page cache runs about four times as fast as into a
// 1 MiB one, while the system's read-ahead keeps the disk's own reads large
// and sequential either way.
constexpr size_t kPieceBytes = size_t{64} << 10;
// Bounds on the index read-ahead: hints past these would only push earlier
// blocks out of the cache, or let a hostile volume fill memory with extents.
constexpr uint64_t kIndexPrefetchBytes = uint64_t{1} << 30;
constexpr size_t kIndexExtentLimit = size_t{1} << 20;

struct VolumeExtent {
    int64_t offset;
    uint64_t size;
};

struct Pass {
    WalkContext& walk;
    ProgressLine progress;
    std::vector<VolumeExtent> indexExtents;
};

// The stream bytes the pass reads: up to the initialized size, within what the
// runs map and the bound.
uint64_t PassBytes(const WalkContext& walk, const MftStream& stream, uint64_t boundBytes)
{
    if (walk.mftRuns.empty() || !stream.dataSize) return 0;
    uint64_t bytes = std::min(stream.initializedSize.value_or(*stream.dataSize), *stream.dataSize);
    const ClusterRun& last = walk.mftRuns.back();
    bytes = std::min(bytes, SaturatingMultiply(last.firstVcn + last.clusterCount, walk.geometry.clusterBytes));
    return std::min(bytes, boundBytes);
}

void NoteIndexAllocation(Pass& pass)
{
    const uint64_t clusterBytes = pass.walk.geometry.clusterBytes;
    for (ByteSpan attribute : pass.walk.mftTable.KeptAttributes()) {
        if (AttributeType(attribute) != INDEX_ALLOCATION || IsResident(attribute) || !IsNamedI30(attribute)) continue;
        for (const ClusterRun& run : DecodeRunList(attribute)) {
            if (run.isHole || run.firstLcn < 0 || pass.indexExtents.size() >= kIndexExtentLimit) continue;
            const uint64_t offset = SaturatingMultiply(static_cast<uint64_t>(run.firstLcn), clusterBytes);
            const uint64_t size = SaturatingMultiply(run.clusterCount, clusterBytes);
            if (offset <= INT64_MAX && size <= INT64_MAX - offset)
                pass.indexExtents.push_back({static_cast<int64_t>(offset), size});
        }
    }
}

// In volume order, touching extents joined, within the read-ahead bound.
void PrefetchIndexBlocks(Pass& pass)
{
    std::vector<VolumeExtent>& extents = pass.indexExtents;
    std::sort(extents.begin(), extents.end(), [](VolumeExtent a, VolumeExtent b) { return a.offset < b.offset; });
    uint64_t budget = kIndexPrefetchBytes;
    for (size_t i = 0; i < extents.size() && budget > 0;) {
        int64_t start = extents[i].offset;
        uint64_t end = static_cast<uint64_t>(start) + extents[i].size;
        for (++i; i < extents.size() && static_cast<uint64_t>(extents[i].offset) <= end; ++i)
            end = std::max(end, static_cast<uint64_t>(extents[i].offset) + extents[i].size);
        const uint64_t size = std::min(end - static_cast<uint64_t>(start), budget);
        PrefetchVolume(*pass.walk.volume, start, size);
        budget -= size;
    }
}

// False when the table is full.
bool Keep(Pass& pass, uint64_t recordNumber, ByteSpan record)
{
    if (!pass.walk.mftTable.Keep(recordNumber, record)) return false;
    NoteIndexAllocation(pass);
    return true;
}

// The record as the walk reads one on its own: a failed piece then costs only
// the records that fail alone, and the first records get their mirror copies.
bool KeepReadAlone(Pass& pass, uint64_t recordNumber)
{
    std::vector<uint8_t> record = ReadFileRecordFromVolume(pass.walk, recordNumber);
    const bool kept = Keep(pass, recordNumber, {record.data(), record.size()});
    pass.walk.buffers.Give(std::move(record));
    return kept;
}

bool KeepPiece(Pass& pass, uint64_t firstRecord, StreamRead& piece, uint64_t totalBytes)
{
    const uint32_t recordBytes = pass.walk.geometry.fileRecordBytes;
    const bool whole = piece.bytesRead == piece.bytes.size();
    for (size_t offset = 0; offset < piece.bytes.size(); offset += recordBytes) {
        const uint64_t recordNumber = firstRecord + offset / recordBytes;
        if (!whole || recordNumber < pass.walk.mirroredRecords) {
            if (!KeepReadAlone(pass, recordNumber)) return false;
            pass.progress.Update(recordNumber * recordBytes, totalBytes);
            continue;
        }
        uint8_t* bytes = piece.bytes.data() + offset;
        ApplyUpdateSequence(bytes, recordBytes);
        if (!Keep(pass, recordNumber, {bytes, recordBytes})) return false;
    }
    return true;
}

}  // namespace

void ReadMftInOnePass(WalkContext& walk, const MftStream& stream, uint64_t boundBytes, size_t budgetBytes)
{
    const uint32_t recordBytes = walk.geometry.fileRecordBytes;
    walk.mftTable.Reset(PassBytes(walk, stream, boundBytes) / recordBytes, budgetBytes);
    const uint64_t totalBytes = walk.mftTable.RecordCount() * recordBytes;
    if (totalBytes == 0) return;
    Pass pass{walk, ProgressLine("reading the $MFT", walk.progress), {}};
    for (uint64_t offset = 0; offset < totalBytes; offset += kPieceBytes) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, totalBytes - offset));
        StreamRead piece = ReadStream(walk, walk.mftRuns, offset, size);
        const bool more = KeepPiece(pass, offset / recordBytes, piece, totalBytes);
        walk.buffers.Give(std::move(piece.bytes));
        if (!more) break;
        pass.progress.Update(offset + size, totalBytes);
    }
    pass.progress.Erase();
    walk.mftTable.SortParentLinks();
    PrefetchIndexBlocks(pass);
}
