// Run lists (mapping pairs) of non-resident attributes, and reading the data
// that they lay out on the volume. The element layout is in ntfs_layout.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ntfs/ntfs_layout.h"
#include "ntfs/volume_reader.h"

// Each takes the span that starts at an element's header byte.
uint32_t RunElementSize(ByteSpan element);
uint64_t DecodeRunLength(ByteSpan element);
int64_t DecodeRunOffset(ByteSpan element);

// The runs of one non-resident attribute extent, starting at its lowest VCN.
// Decoding stops at the end byte or at an element that leaves the attribute.
std::vector<ClusterRun> DecodeRunList(ByteSpan attribute);

// The runs of several extents of one attribute, in VCN order.
std::vector<ClusterRun> RunsOfExtents(std::vector<ByteSpan> extents);

// The run's stream bytes, saturated so a hostile VCN cannot wrap.
uint64_t RunStartByte(const ClusterRun& run, uint32_t clusterBytes);
uint64_t RunEndByte(const ClusterRun& run, uint32_t clusterBytes);

// The first run that ends after byte offset, or runs.end().
std::vector<ClusterRun>::const_iterator RunAtOrAfter(const std::vector<ClusterRun>& runs, uint64_t offset,
                                                     uint32_t clusterBytes);

// Calls visit(streamOffset, volumeOffset, size) for each piece of the stream
// bytes [offset, offset + size) that lies in a run on the volume, in order.
template <typename Visit>
void ForEachPieceOnVolume(uint32_t clusterBytes, const std::vector<ClusterRun>& runs, uint64_t offset, uint64_t size,
                          Visit visit)
{
    uint64_t end = offset + std::min<uint64_t>(size, UINT64_MAX - offset);
    uint64_t position = offset;
    for (auto run = RunAtOrAfter(runs, offset, clusterBytes); run != runs.end() && position < end; ++run) {
        uint64_t runStart = RunStartByte(*run, clusterBytes);
        uint64_t runEnd = RunEndByte(*run, clusterBytes);
        position = std::max(position, runStart);
        if (position >= end) break;
        uint64_t pieceEnd = std::min(runEnd, end);
        if (!run->isHole) {
            // Two's complement, as the volume's cluster numbers are.
            uint64_t volumeOffset = static_cast<uint64_t>(run->firstLcn) * clusterBytes + (position - runStart);
            visit(position, static_cast<int64_t>(volumeOffset), pieceEnd - position);
        }
        position = pieceEnd;
    }
}


// Bytes [offset, offset + size) of a stream laid over runs. Bytes in holes or
// outside every run read as zeros; bytesOnVolume counts the others, and
// bytesRead those of them that the volume gave.
struct StreamRead {
    std::vector<uint8_t> bytes;
    uint64_t bytesOnVolume = 0;
    uint64_t bytesRead = 0;
};
struct StreamCounts {
    uint64_t bytesOnVolume = 0;
    uint64_t bytesRead = 0;
};
// The same into bytes, which has room for size.
StreamCounts ReadStreamInto(const VolumeReader& reader, const std::vector<ClusterRun>& runs, uint64_t offset,
                            size_t size, uint8_t* bytes);
StreamRead ReadStream(const VolumeReader& reader, const std::vector<ClusterRun>& runs, uint64_t offset,
                      size_t size);

// The volume byte where a stream's first run on the volume starts, for
// reading several streams in volume order; INT64_MAX when it has none.
int64_t FirstVolumeByte(const std::vector<ClusterRun>& runs, uint32_t clusterBytes);

// The first stream byte at or after offset that lies in a run on the volume;
// UINT64_MAX when there is none.
uint64_t NextByteOnVolume(const VolumeReader& reader, const std::vector<ClusterRun>& runs, uint64_t offset);
