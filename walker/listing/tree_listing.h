// The listing: the tree printed depth first from the root, from the model,
// as the indexes and records give it. Each record prints its name lines and
// its indexes' entries, each entry followed at once by its own record's
// listing; a directory whose index lost names ends with Recovered Entries.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "walker/listing/listing_output.h"
#include "walker/model/volume_model.h"

// Deeper than any path Windows can name; keeps a hostile volume off the end of the stack.
inline constexpr unsigned MAX_DIRECTORY_DEPTH = 16384;

// Records listed, as a multiple of the records in the $MFT, after which the
// listing is ended. A sound tree lists each record about once; a hostile one
// can make many entries name one large directory.
inline constexpr uint64_t WALKED_RECORDS_PER_MFT_RECORD = 64;

// Thrown when the listing has listed walkedRecordLimit records; the driver's
// catch-all ends it.
struct WalkedRecordLimitReached {};

// Record numbers: a bitmap for those of a $MFT of up to 16 Mi records, which
// answers the question the listing asks for every entry with one load, and a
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

    // Calls visit(record) for each record in [0, end) not in the set, in
    // order: a word at a time where the bits hold them, most of them set
    // once the tree is listed.
    template <typename Visit>
    void ForEachMissing(uint64_t end, Visit visit) const
    {
        const uint64_t inBits = std::min(end, kBitmapRecords);
        for (uint64_t first = 0; first < inBits; first += 64) {
            const size_t word = static_cast<size_t>(first / 64);
            uint64_t missing = word < bits_.size() ? ~bits_[word] : ~uint64_t{0};
            if (inBits - first < 64) missing &= (uint64_t{1} << (inBits - first)) - 1;
            for (; missing != 0; missing &= missing - 1) visit(first + static_cast<uint64_t>(std::countr_zero(missing)));
        }
        for (uint64_t record = inBits; record < end; ++record)
            if (others_.count(record) == 0) visit(record);
    }

    // Its bits, for records below 16 Mi, built elsewhere.
    void Assign(std::vector<uint64_t> bits) { bits_ = std::move(bits); }
    std::vector<uint64_t> TakeBits() { return std::move(bits_); }

private:
    static constexpr uint64_t kBitmapRecords = uint64_t{1} << 24;
    std::vector<uint64_t> bits_;
    std::unordered_set<uint64_t> others_;
};

class RecoveredEntries;

struct ListingLimits {
    uint64_t walkedRecordLimit = UINT64_MAX;
    uint32_t fileRecordBytes = 1024;
    unsigned threads = 1;  // that plan the tree and render its lines; 1: the calling thread alone
    bool planned = true;   // plan the tree, then render its parts on threads (else entry by entry)
    // Entries rendered together, at least: enough that handing them between
    // threads costs little, few enough to keep every thread busy.
    unsigned chunkEntries = 2048;
    StageTimes* stages = nullptr;
};

struct ListingPlan;
class LeafMarks;

// The marks a renderer has set in one word of records and not yet shared
// (LeafMarks): a directory's entries name records that lie mostly together.
struct PendingMarks {
    size_t word = SIZE_MAX;
    uint64_t printed = 0;
    uint64_t entered = 0;
};

class TreeListing {
public:
    TreeListing(const VolumeModel& model, const ListingFallback& fallback, std::FILE* out, ListingLimits limits)
        : model_(model), fallback_(fallback), out_(out, limits.stages), limits_(limits)
    {
    }
    // One directory's visit of a plan, rendered into lines kept in memory.
    TreeListing(const VolumeModel& model, const ListingFallback& fallback, const ListingPlan& plan, LeafMarks& marks,
                LineBlocks& blocks)
        : model_(model), fallback_(fallback), out_(nullptr, nullptr, &blocks), plan_(&plan), marks_(&marks)
    {
    }

    // Lists the root directory's record and all below it. False when the
    // root is not a file record.
    bool ListRoot();

    // Then the records in use whose directories the volume no longer holds,
    // under "Orphan Entries". False when there are none.
    bool ListOrphans();

    // Entries listed whose records hold no $FILE_NAME: each named by its entry's key.
    uint64_t NamedByEntries() const { return namedByEntries_; }

    // The lines of the plan's visit (ListingPlan), after those rendered
    // before, and where each of its parts ends: after each part comes the
    // subtree of its next child.
    void RenderVisit(uint32_t visit, std::vector<size_t>& partEnds);
    // The lines rendered, in blocks; then none.
    std::vector<std::string> TakeRendered() { return out_.TakeBlocks(); }
    // Shares the marks of the leaves rendered, once the last visit is.
    void ShareMarks();

private:
    friend class RecoveredEntries;
    friend class OrphanEntries;

    bool ListRecordTree();
    // The root's tree as the plan orders it; false when no plan stands for it.
    bool ListPlanned(bool& rootListed);
    void WritePlan(const ListingPlan& plan, LeafMarks& marks, LineBlocks& blocks);

    // false when the record is no file record. entryName: the name of the
    // entry that leads to it, which stands in for a $FILE_NAME it lacks.
    bool ListRecord(uint64_t record, std::optional<std::string_view> entryName = std::nullopt);
    void ListItems(uint64_t record, const uint8_t* bytes, const std::vector<IndexExtent>& extents,
                   std::optional<std::string_view> entryName);
    void ListExtent(const IndexExtent& extent, const uint8_t* extentBlocks);
    // The lines an item of a record prints before the entries it holds.
    void ItemLines(ItemKind kind, std::string_view text);
    void ListEntries(const uint8_t* entries, uint64_t bytes);
    // A plan's leaf that the model holds, named and listed in one walk of its
    // record; false when the entry is not such a leaf, for the general way.
    bool ListLeaf(const StoredEntry& entry);
    // An entry's name line, then its record, listed unless it is a directory
    // listed before or the listing is as deep as it may go.
    void PrintEntry(uint64_t record, std::string_view text);
    void FollowEntry(uint64_t record, std::string_view text);

    const VolumeModel& model_;
    const ListingFallback& fallback_;
    ListingLines out_;
    ListingLimits limits_;
    const ListingPlan* plan_ = nullptr;  // rendering one visit of it
    LeafMarks* marks_ = nullptr;         // of its leaves
    PendingMarks pendingMarks_;
    size_t nextChild_ = 0;               // of the visit being rendered
    size_t childEnd_ = 0;
    std::vector<size_t>* partEnds_ = nullptr;
    RecordSet walkedDirectories_;  // records whose index listing has begun
    RecordSet entered_;            // records whose listing has begun
    RecordSet printedEntries_;     // records that a printed entry names
    RecoveredEntries* recovered_ = nullptr;  // of the directory whose index is being listed
    unsigned depth_ = 0;
    uint64_t walkedRecords_ = 0;
    uint64_t namedByEntries_ = 0;
};
