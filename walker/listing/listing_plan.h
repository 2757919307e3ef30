// What the listing from the root will do, settled before a line is rendered:
// which visit of each directory lists its entries (the first, in depth-first
// order, within the depth bound), in which order the visits come, and which
// lost names each directory's Recovered Entries list. With it, each visit's
// lines can be rendered on any thread and joined in order, giving exactly
// what the listing entry by entry gives.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "walker/listing/tree_listing.h"

struct ListingPlan {
    // A directory's record listed with its entries. Its visits follow it,
    // each after the subtree of the one before.
    struct Visit {
        uint32_t record;
        uint32_t childCount;
        uint32_t subtree : 31;  // visits from this one to the end of its subtree
        uint32_t deep : 1;      // at the depth bound: its entries are printed, not listed
    };
    std::vector<Visit> visits;  // in the order their listings begin
    // The first visit of each run of visits rendered together, then the number
    // of visits: each run lists a few thousand entries.
    std::vector<uint32_t> chunkStarts;
    RecordSet expands;               // records whose listing lists entries of their own
    // (directory, index of a link of its LinksTo) that its Recovered Entries list, in order.
    std::vector<std::pair<uint32_t, uint32_t>> recovered;
    // What the listing has marked once the root's tree is listed, for the orphans.
    RecordSet walkedDirectories;
    RecordSet entered;
    RecordSet printedEntries;
    uint64_t walkedRecords = 0;
};

// The plan of the root's tree; none when the tree needs what only the listing
// entry by entry does: a read of the volume, or the work bound.
std::optional<ListingPlan> PlanListing(const VolumeModel& model, uint64_t walkedRecordLimit, unsigned threads);
