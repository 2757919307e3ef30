// What the walk knows about the volume, and what it tracks while it runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver/volume.h"
#include "walker/mft_table.h"
#include "walker/ntfs_layout.h"

// Byte offset of the $MFT from the start of the volume, from the boot sector.
extern int64_t g_MftOffset;

struct VolumeGeometry {
    uint32_t clusterBytes = CLUSTER_BYTES;
    uint32_t fileRecordBytes = MFT_RECORD_SIZE;
};

// One element of a decoded run list: clusters [firstVcn, firstVcn + clusterCount)
// of an attribute's data, at firstLcn on the volume unless the run is a hole.
struct ClusterRun {
    uint64_t firstVcn;
    uint64_t clusterCount;
    int64_t firstLcn;
    bool isHole;
};

// Deeper than any path Windows can name; keeps a hostile volume off the end of the stack.
inline constexpr unsigned MAX_DIRECTORY_DEPTH = 16384;

// Records walked, as a multiple of the records in the $MFT, after which the
// walk is ended. A sound tree walks each record about once; a hostile one can
// make many entries name one large directory.
inline constexpr uint64_t WALKED_RECORDS_PER_MFT_RECORD = 64;

// Extension records held at once along the walk's path. Real files need a
// few; a hostile list could name tens of thousands at every level.
inline constexpr size_t EXTENSION_RECORD_BUDGET = size_t{64} << 20;

// Vectors kept for reuse once their owner is done with them, so that the
// walk's buffers for reads and its per-record lists cost no allocation. Each
// comes out cleared and has one owner at a time.
template <typename Element>
class VectorPool {
public:
    // A vector of size value-initialised (zero) elements.
    std::vector<Element> Take(size_t size)
    {
        if (spare_.empty()) return std::vector<Element>(size);
        std::vector<Element> vector = std::move(spare_.back());
        spare_.pop_back();
        vector.assign(size, Element{});
        return vector;
    }
    // The same with whatever a former owner left in it, for a caller that
    // writes every element before anyone reads it.
    std::vector<Element> TakeForOverwrite(size_t size)
    {
        if (spare_.empty()) return std::vector<Element>(size);
        std::vector<Element> vector = std::move(spare_.back());
        spare_.pop_back();
        vector.resize(size);
        return vector;
    }
    void Give(std::vector<Element>&& vector)
    {
        if (spare_.size() < kSpareLimit) spare_.push_back(std::move(vector));
    }

private:
    // Enough for the records and blocks of a deep path; more go back to the heap.
    static constexpr size_t kSpareLimit = 256;
    std::vector<std::vector<Element>> spare_;
};

// Record numbers: a bitmap for those of a $MFT of up to 16 Mi records, which
// answers the question the walk asks for every entry with one load, and a
// set for any beyond, which only a damaged index names.
class RecordSet {
public:
    bool Contains(uint64_t record) const
    {
        if (record >= kBitmapRecords) return others_.count(record) != 0;
        const size_t word = static_cast<size_t>(record / 64);
        return word < bits_.size() && (bits_[word] >> (record % 64) & 1) != 0;
    }
    void Insert(uint64_t record)
    {
        if (record >= kBitmapRecords) {
            others_.insert(record);
            return;
        }
        const size_t word = static_cast<size_t>(record / 64);
        if (word >= bits_.size()) bits_.resize(word + 1);
        bits_[word] |= uint64_t{1} << (record % 64);
    }

private:
    static constexpr uint64_t kBitmapRecords = uint64_t{1} << 24;
    std::vector<uint64_t> bits_;
    std::unordered_set<uint64_t> others_;
};

class RecoveredEntries;

struct WalkContext {
    const VolumeHandle* volume = nullptr;
    VolumeGeometry geometry;
    std::vector<ClusterRun> mftRuns;  // the $MFT's own data; empty: contiguous from g_MftOffset
    uint64_t mirroredRecords = 0;     // the first records, which $MFTMirr copies
    MftTable mftTable;                // records read in one pass; the others are read one at a time
    std::vector<ClusterRun> mirrorRuns;  // $MFTMirr's data, where those copies lie
    std::FILE* out = stdout;
    std::FILE* progress = nullptr;  // a terminal that shows how far long steps are, or none
    RecordSet walkedDirectories;  // records whose index walk has begun
    RecoveredEntries* recoveredEntries = nullptr;  // of the directory whose index is being walked
    unsigned depth = 0;
    size_t extensionRecordBytes = 0;
    uint64_t walkedRecords = 0;
    uint64_t walkedRecordLimit = UINT64_MAX;
    mutable VectorPool<uint8_t> buffers;  // for reads; a buffer given back is read by no one
    VectorPool<ByteSpan> attributeLists;  // for FileAttributes::inOrder
};
