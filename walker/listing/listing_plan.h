// What the listing from the root will do, settled before a line is rendered:
// which visit of each directory lists its entries (the first, in depth-first
// order, within the depth bound), in which order the visits come, and which
// lost names each directory's Recovered Entries list. What each directory's
// listing meets is found for all of them at once, on several threads; the
// walk then goes over directories alone. With the plan, each visit's lines
// can be rendered on any thread and joined in order, giving exactly what the
// listing entry by entry gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "walker/listing/tree_listing.h"

struct ListingPlan {
    // A directory's record listed with its entries. Its visits follow it,
    // each after the subtree of the one before, up to the end of its own.
    struct Visit {
        uint32_t record;
        uint32_t subtree : 31;  // visits from this one to the end of its subtree
        uint32_t deep : 1;      // at the depth bound: its entries are printed, not listed
    };
    std::vector<Visit> visits;  // in the order their listings begin
    // The first visit of each run of visits rendered together, then the number
    // of visits: each run lists a few thousand entries.
    std::vector<uint32_t> chunkStarts;
    std::vector<uint32_t> chunkEntries;  // the entries each run lists, at most UINT32_MAX
    RecordSet expands;               // records whose listing lists entries of their own
    // (directory, index of a link of its LinksTo) that its Recovered Entries list, in order.
    std::vector<std::pair<uint32_t, uint32_t>> recovered;
    // What the listing has marked once the root's tree is listed, for the orphans.
    RecordSet walkedDirectories;
    RecordSet entered;
    RecordSet printedEntries;
    uint64_t walkedRecords = 0;
};

// The marks of the leaves, which the walk leaves to the threads that render
// the visits: set as they list them, then the plan's printedEntries and entered.
class LeafMarks {
public:
    explicit LeafMarks(ListingPlan& plan);
    // Each renderer gathers its marks a word at a time and shares the word
    // with one OR as it moves to another: a directory's entries name records
    // that lie mostly together, and an OR on words others set is dear.
    void Printed(PendingMarks& pending, uint64_t record)
    {
        if (InWord(pending, record))
            pending.printed |= uint64_t{1} << (record % 64);
        else
            SetOther(printedOthers_, record);
    }
    void Entered(PendingMarks& pending, uint64_t record)
    {
        if (InWord(pending, record))
            pending.entered |= uint64_t{1} << (record % 64);
        else
            SetOther(enteredOthers_, record);
    }
    // The renderer's marks not shared yet, once it is done.
    void Share(PendingMarks& pending);
    // A leaf that holds no $FILE_NAME, listed under its entry's name.
    void NamedByEntry() { namedByEntries_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t NamedByEntries() const { return namedByEntries_.load(std::memory_order_relaxed); }
    // Once every visit is rendered.
    void Finish(ListingPlan& plan);

private:
    // Whether the record is in the bits; if so, pending now holds its word.
    bool InWord(PendingMarks& pending, uint64_t record)
    {
        const size_t word = static_cast<size_t>(record / 64);
        if (word == pending.word) return true;
        if (word >= printed_.size()) return false;
        Share(pending);
        pending.word = word;
        return true;
    }
    void SetOther(std::vector<uint64_t>& others, uint64_t record);

    std::vector<uint64_t> printed_;  // as long as entered_
    std::vector<uint64_t> entered_;
    std::mutex mutex_;  // for records past the bits, which only a damaged index names
    std::vector<uint64_t> printedOthers_;
    std::vector<uint64_t> enteredOthers_;
    std::atomic<uint64_t> namedByEntries_{0};
};

// The plan of the root's tree; none when the tree needs what only the listing
// entry by entry does: a read of the volume, or the work bound.
// Visits are rendered in runs that list at least chunkEntries entries. The
// threads it starts add their time to stages' plan (the caller times its own).
std::optional<ListingPlan> PlanListing(const VolumeModel& model, uint64_t walkedRecordLimit, unsigned threads,
                                       unsigned chunkEntries, StageTimes* stages = nullptr);
