// One run of rawtree: banner, volume, boot sector, $MFT location, and the walk
// from the root directory down; on a whole disk, that for each NTFS partition.
#pragma once

#include <cstddef>
#include <cstdio>

#include "walker/model/volume_model.h"

class StageTimes;

// Exit status of a run.
inline constexpr int EXIT_WALKED = 0;
inline constexpr int EXIT_OPEN_FAILED = 1;    // \\.\H: could not be opened
inline constexpr int EXIT_WALK_FAILED = 2;    // the catch-all ended the walk, no root record, or an image refused
inline constexpr int EXIT_OUTPUT_FAILED = 3;  // the listing could not be written

// Why a run ended, for callers that need more than the status.
enum class RunEnding {
    Walked,
    OpenFailed,
    ImageRefused,  // opened, but its form's reader refused it: a part missing, a damaged header
    RootNotFileRecord,
    WalkedRecordLimit,  // the catch-all, after the bound on records walked
    WalkFailed,         // the catch-all, after any other failure
    OutputFailed,
};

// What a run may be told besides the volume; rawtree itself always runs with
// these defaults. Tests vary them.
struct RunSettings {
    size_t modelBudget = MODEL_BUDGET_BYTES;  // 0: every record and block is read on its own
    std::FILE* progress = nullptr;            // a terminal for the progress line, or none
    unsigned threads = 0;                     // that parse the volume; 0: one per processor, up to 4
    std::FILE* notes = stderr;                // for the lines said on standard error, or none
    StageTimes* stages = nullptr;             // the bench's stage table, or none
    bool entryByEntry = false;                // the tree listed entry by entry, not planned and rendered in parts
    unsigned listingChunkEntries = 2048;      // entries of the tree rendered together, at least
};

// Lists the volume at volumePath on out; a whole disk with a partition table,
// partition by partition, its status the worst of theirs. When out refuses a
// line, the run stops there and says why on standard error (not when a pipe's
// reader has gone: that ends quietly).
int RunRawtree(const char* volumePath, std::FILE* out, RunEnding* ending = nullptr, const RunSettings& settings = {});
