// Run lists (mapping pairs) of non-resident attributes, and reading the data
// that they lay out on the volume. The element layout is in ntfs_layout.h.
#pragma once

#include <cstdint>
#include <vector>

#include "walker/ntfs_layout.h"
#include "walker/walk_context.h"

// Each takes the span that starts at an element's header byte.
uint32_t RunElementSize(ByteSpan element);
uint64_t DecodeRunLength(ByteSpan element);
int64_t DecodeRunOffset(ByteSpan element);

// The runs of one non-resident attribute extent, starting at its lowest VCN.
// Decoding stops at the end byte or at an element that leaves the attribute.
std::vector<ClusterRun> DecodeRunList(ByteSpan attribute);

// The runs of several extents of one attribute, in VCN order.
std::vector<ClusterRun> RunsOfExtents(std::vector<ByteSpan> extents);

uint64_t SaturatingMultiply(uint64_t a, uint64_t b);

// Bytes [offset, offset + size) of a stream laid over runs. Bytes in holes or
// outside every run read as zeros; bytesOnVolume counts the others, and
// bytesRead those of them that the volume gave.
struct StreamRead {
    std::vector<uint8_t> bytes;
    uint64_t bytesOnVolume = 0;
    uint64_t bytesRead = 0;
};
StreamRead ReadStream(const WalkContext& walk, const std::vector<ClusterRun>& runs, uint64_t offset,
                      size_t size);

// The first stream byte at or after offset that lies in a run on the volume;
// UINT64_MAX when there is none.
uint64_t NextByteOnVolume(const WalkContext& walk, const std::vector<ClusterRun>& runs, uint64_t offset);
