#include "ntfs/mft_mirror.h"

#include <algorithm>

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_attributes.h"
#include "ntfs/mft.h"

namespace {

// The mirror as its cluster alone gives it: the least records, contiguous.
void AssumeLeastMirror(VolumeReader& reader, uint64_t mirrorCluster)
{
    const uint64_t bytes = LEAST_MIRRORED_RECORDS * reader.geometry.fileRecordBytes;
    const uint64_t clusters = (bytes + reader.geometry.clusterBytes - 1) / reader.geometry.clusterBytes;
    reader.mirrorRuns = {ClusterRun{0, clusters, static_cast<int64_t>(mirrorCluster), false}};
    reader.mirroredRecords = LEAST_MIRRORED_RECORDS;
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

void LocateMftMirror(VolumeReader& reader, uint64_t mirrorCluster)
{
    AssumeLeastMirror(reader, mirrorCluster);
    const VolumeRecord record1 = ReadVolumeRecord(reader, MFT_MIRROR_RECORD_NUMBER);
    if (!record1.sound) return;
    // $MFTMirr's $DATA is small and always lies in record 1 itself.
    const std::vector<ByteSpan> extents =
        FindUnnamedAttributes(RecordAttributes(ByteSpan{record1.bytes.data(), record1.bytes.size()}), DATA);
    const std::vector<ClusterRun> runs = RunsOfExtents(extents);
    const std::optional<uint64_t> dataSize = DataSizeOfExtents(extents);
    if (runs.empty() || !dataSize) return;

    // NTFS mirrors 4 records, or one cluster when that holds more; a larger
    // size is not believed, so that the records read twice stay few.
    const uint32_t recordBytes = reader.geometry.fileRecordBytes;
    const uint64_t most = std::max<uint64_t>(LEAST_MIRRORED_RECORDS, reader.geometry.clusterBytes / recordBytes);
    const uint64_t declared = std::clamp(*dataSize / recordBytes, LEAST_MIRRORED_RECORDS, most);
    reader.mirroredRecords = std::min(declared, MappedPrefixBytes(runs, reader.geometry.clusterBytes) / recordBytes);
    reader.mirrorRuns = runs;
}

std::vector<uint8_t> ReadMirrorCopy(const VolumeReader& reader, uint64_t recordNumber)
{
    const uint32_t size = reader.geometry.fileRecordBytes;
    return ReadStream(reader, reader.mirrorRuns, recordNumber * size, size).bytes;
}
