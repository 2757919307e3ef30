#include "walker/mft_mirror.h"

#include <algorithm>

#include "walker/attribute.h"
#include "walker/data_runs.h"
#include "walker/file_record.h"
#include "walker/mft.h"

namespace {

// The mirror as its cluster alone gives it: the least records, contiguous.
void AssumeLeastMirror(WalkContext& walk, uint64_t mirrorCluster)
{
    const uint64_t bytes = LEAST_MIRRORED_RECORDS * walk.geometry.fileRecordBytes;
    const uint64_t clusters = (bytes + walk.geometry.clusterBytes - 1) / walk.geometry.clusterBytes;
    walk.mirrorRuns = {ClusterRun{0, clusters, static_cast<int64_t>(mirrorCluster), false}};
    walk.mirroredRecords = LEAST_MIRRORED_RECORDS;
}

}  // namespace

uint64_t MappedPrefixBytes(const std::vector<ClusterRun>& runs, uint32_t clusterBytes)
{
    uint64_t clusters = 0;
    for (const ClusterRun& run : runs) {
        if (run.firstVcn != clusters || run.isHole || run.firstLcn < 0) break;
        if (run.clusterCount > UINT64_MAX - clusters) break;
        clusters += run.clusterCount;
    }
    return SaturatingMultiply(clusters, clusterBytes);
}

void LocateMftMirror(WalkContext& walk, uint64_t mirrorCluster)
{
    AssumeLeastMirror(walk, mirrorCluster);
    const VolumeRecord record1 = ReadVolumeRecord(walk, MFT_MIRROR_RECORD_NUMBER);
    if (!record1.sound) return;
    // $MFTMirr's $DATA is small and always lies in record 1 itself.
    FileAttributes mirror;
    mirror.inOrder = RecordAttributes(ByteSpan{record1.bytes.data(), record1.bytes.size()});
    const std::vector<ByteSpan> extents = FindUnnamedAttributes(mirror, DATA);
    const std::vector<ClusterRun> runs = RunsOfExtents(extents);
    const std::optional<uint64_t> dataSize = DataSizeOfExtents(extents);
    if (runs.empty() || !dataSize) return;

    // NTFS mirrors 4 records, or one cluster when that holds more; a larger
    // size is not believed, so that the records read twice stay few.
    const uint32_t recordBytes = walk.geometry.fileRecordBytes;
    const uint64_t most = std::max<uint64_t>(LEAST_MIRRORED_RECORDS, walk.geometry.clusterBytes / recordBytes);
    const uint64_t declared = std::clamp(*dataSize / recordBytes, LEAST_MIRRORED_RECORDS, most);
    walk.mirroredRecords = std::min(declared, MappedPrefixBytes(runs, walk.geometry.clusterBytes) / recordBytes);
    walk.mirrorRuns = runs;
}

std::vector<uint8_t> ReadMirrorCopy(const WalkContext& walk, uint64_t recordNumber)
{
    const uint32_t size = walk.geometry.fileRecordBytes;
    return ReadStream(walk, walk.mirrorRuns, recordNumber * size, size).bytes;
}
