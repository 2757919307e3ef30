// Locating and reading file records through the $MFT's own data runs.
#pragma once

#include <cstdint>
#include <vector>

#include "walker/walk_context.h"

// Where record N lies if the $MFT were one stretch from g_MftOffset.
int64_t EntryRecordOffset(const WalkContext& walk, uint64_t recordNumber);

// A fresh buffer holding record N, fixed up. The record's bytes come through
// the $MFT's runs when they map all of it, otherwise from EntryRecordOffset.
std::vector<uint8_t> ReadFileRecord(const WalkContext& walk, uint64_t recordNumber);

// The runs of the $MFT's unnamed $DATA, from record 0 and its extension
// records. Empty when record 0 is not a sound file record.
std::vector<ClusterRun> ReadMftRuns(WalkContext& walk);
