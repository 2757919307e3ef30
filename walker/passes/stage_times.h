// Where a run's time goes, stage by stage: wall time and CPU time summed over
// the threads that did the stage's work. Only the bench's harness asks for
// it; a run without a StageTimes times nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "media/platform/platform.h"

enum class Stage {
    MftPass,        // the whole $MFT pass, elapsed
    MftRead,        // its reads, on the reading thread, in order: those not cached
    MftCachedRead,  // its reads from the page cache, summed over the workers
    MftParse,       // its parsing, summed over the workers
    MftAccept,      // its batches packed into the model, one at a time, in order
    MftRootEntries, // after its batches: the root entries referred to their names, one thread
    MftWait,        // its threads waiting: idle workers, the reader, the hinter, the lock, the join
    Links,          // the parent links, sorted by directory, after the index pass
    IndexPass,      // the whole index pass, elapsed
    IndexPlan,      // before its reads: the extents found, their bitmaps read, the blocks planned and sorted
    IndexRead,      // its reads, on the reading thread, in order
    IndexCachedRead,  // its reads from the page cache, summed over the workers
    ReadHints,      // both passes' read-ahead hints, on a thread of their own
    IndexParse,     // its parsing, summed over the workers
    IndexAccept,    // its batches packed into the model, one at a time, in order
    IndexAfter,     // after each sweep, on one thread: the extents filled, the listed files put together
    IndexWait,      // its threads waiting, as MftWait, and at the joins of its planning
    LinksWait,      // the parent links' calling thread waiting at the joins of their parts
    Listing,        // the whole listing, orphans included, elapsed
    ListingPlan,    // which visits of which directories are listed, and their recovered entries
    ListingRender,  // the lines of each directory, summed over the threads
    Writing,        // handing the lines to the output stream
    ListingWait,    // waiting, summed: the writer for lines, the renderers for room or work, the plan's joins
    Count,
};

class StageTimes {
public:
    void Add(Stage stage, int64_t wallNanoseconds, int64_t cpuNanoseconds)
    {
        Slot& slot = slots_[static_cast<size_t>(stage)];
        slot.wall.fetch_add(wallNanoseconds, std::memory_order_relaxed);
        slot.cpu.fetch_add(cpuNanoseconds, std::memory_order_relaxed);
    }
    double WallSeconds(Stage stage) const { return slots_[static_cast<size_t>(stage)].wall.load() * 1e-9; }
    double CpuSeconds(Stage stage) const { return slots_[static_cast<size_t>(stage)].cpu.load() * 1e-9; }

private:
    struct Slot {
        std::atomic<int64_t> wall{0};
        std::atomic<int64_t> cpu{0};
    };
    std::array<Slot, static_cast<size_t>(Stage::Count)> slots_{};
};

// Where a step's threads add their time spent waiting, when the bench asks.
struct StageWaits {
    StageTimes* stages = nullptr;
    Stage stage = Stage::Count;
};

// Times its scope into the stage: the calling thread's CPU time, or the
// process's for the stages that span threads (elapsed).
class StageTimer {
public:
    StageTimer(StageTimes* times, Stage stage, bool wholeProcess = false)
        : times_(times), stage_(stage), wholeProcess_(wholeProcess)
    {
        if (times_ == nullptr) return;
        start_ = std::chrono::steady_clock::now();
        cpuStart_ = Cpu();
    }
    ~StageTimer()
    {
        if (times_ == nullptr) return;
        const auto wall = std::chrono::steady_clock::now() - start_;
        times_->Add(stage_, std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
                    static_cast<int64_t>((Cpu() - cpuStart_) * 1e9));
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    double Cpu() const { return wholeProcess_ ? PlatformProcessCpuSeconds() : PlatformThreadCpuSeconds(); }

    StageTimes* times_;
    Stage stage_;
    bool wholeProcess_;
    std::chrono::steady_clock::time_point start_{};
    double cpuStart_ = 0;
};
