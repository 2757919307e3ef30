// What the passes that build the model are told, and how far they have read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "walker/passes/progress_line.h"
#include "walker/passes/stage_times.h"

struct PassSettings {
    size_t budgetBytes = 0;
    unsigned threads = 1;  // workers that parse; the reads stay on the calling thread
    StageTimes* stages = nullptr;
};

// The share of the bytes the passes read, on a terminal: the $MFT first,
// then the index blocks, whose amount is known once the $MFT is read.
struct PassProgress {
    ProgressLine* line = nullptr;
    uint64_t mftBytes = 0;
    uint64_t indexBytes = 0;
    uint64_t done = 0;
    void Add(uint64_t bytes)
    {
        done += bytes;
        if (line != nullptr) line->Update(done, mftBytes + indexBytes);
    }
};
