// Reading the volume: where its structures lie, and the reads themselves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <mutex>
#include <vector>

#include "media/volume.h"
#include "ntfs/ntfs_layout.h"

struct VolumeGeometry {
    uint32_t clusterBytes = CLUSTER_BYTES;
    uint32_t fileRecordBytes = MFT_RECORD_SIZE;
    int64_t mftOffset = 0;  // the $MFT's first byte from the volume's start, by the boot sector
};

// One element of a decoded run list: clusters [firstVcn, firstVcn + clusterCount)
// of an attribute's data, at firstLcn on the volume unless the run is a hole.
struct ClusterRun {
    uint64_t firstVcn;
    uint64_t clusterCount;
    int64_t firstLcn;
    bool isHole;
};

// Extension records one file may hold. Real files need a few; a hostile list
// could name tens of thousands.
inline constexpr size_t EXTENSION_RECORD_BUDGET = size_t{64} << 20;

// Vectors kept for reuse once their owner is done with them, so that the
// walk's buffers for reads and its per-record lists cost no allocation. Each
// comes out cleared and has one owner at a time. Threads that read at once
// share it.
template <typename Element>
class VectorPool {
public:
    // A vector of size value-initialised (zero) elements.
    std::vector<Element> Take(size_t size)
    {
        std::vector<Element> vector = TakeForOverwrite(size);
        vector.assign(size, Element{});
        return vector;
    }
    // The same with whatever a former owner left in it, for a caller that
    // writes every element before anyone reads it.
    std::vector<Element> TakeForOverwrite(size_t size)
    {
        std::vector<Element> vector;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                vector = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        vector.resize(size);
        return vector;
    }
    void Give(std::vector<Element>&& vector)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kSpareLimit) spare_.push_back(std::move(vector));
    }

private:
    std::mutex mutex_;
    // Enough for the records and blocks of a deep path; more go back to the heap.
    static constexpr size_t kSpareLimit = 256;
    std::vector<std::vector<Element>> spare_;
};

// How records and streams are read from the volume: its geometry, where the
// $MFT and $MFTMirr lie, and buffers for reads. Several threads may read at once.
struct VolumeReader {
    const VolumeHandle* volume = nullptr;
    VolumeGeometry geometry;
    std::vector<ClusterRun> mftRuns;  // the $MFT's own data; empty: contiguous from geometry.mftOffset
    // The runs were rebuilt from the records found (ntfs/mft_rebuild.h): a
    // record they do not map reads as zeros, since the boot sector's offset
    // may hold another record there.
    bool mftRunsOnly = false;
    uint64_t mirroredRecords = 0;     // the first records, which $MFTMirr copies
    std::vector<ClusterRun> mirrorRuns;  // $MFTMirr's data, where those copies lie
    mutable VectorPool<uint8_t> buffers;  // for reads; a buffer given back is read by no one
};
