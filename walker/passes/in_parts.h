// Work shared out over a few threads, for the passes' steps between their
// pipelines. What each part does must not depend on where the parts begin.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "walker/passes/stage_times.h"

// With waits.stages, the calling thread's time waiting at the joins below is added to waits.stage.
// Runs work(i) for each i in [0, count), each on a thread of its own (the
// last on the calling thread), and waits for them all.
template <typename Work>
void EachOnThread(size_t count, Work work, StageWaits waits = {})
{
    std::vector<std::thread> others;
    for (size_t i = 0; i + 1 < count; ++i) others.emplace_back([&, i] { work(i); });
    if (count > 0) work(count - 1);
    const StageTimer joining(waits.stages, waits.stage);
    for (std::thread& other : others) other.join();
}

// Parts for each thread: the work of a part is uneven (directories, records
// with many names, large indexes lie together), and a thread that takes the
// next part as it ends one waits little for the last.
constexpr uint64_t kPartsPerThread = 8;

// How many parts InParts makes of [0, count): none smaller than 1,024, and
// one for one thread.
inline size_t PartCount(unsigned threads, uint64_t count)
{
    const uint64_t most = threads <= 1 ? 1 : threads * kPartsPerThread;
    return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(most, count / 1024 + 1)));
}

// Runs work(part, first, end) over PartCount parts of [0, count), each once,
// on as many threads as there are parts, up to threads, which take the next
// part as they end one.
template <typename Work>
void InNumberedParts(unsigned threads, uint64_t count, Work work, StageWaits waits = {})
{
    const size_t parts = PartCount(threads, count);
    std::atomic<size_t> next{0};
    EachOnThread(std::min<size_t>(parts, std::max(1u, threads)), [&](size_t) {
        for (size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < parts;)
            work(p, count * p / parts, count * (p + 1) / parts);
    }, waits);
}

template <typename Work>
void InParts(unsigned threads, uint64_t count, Work work, StageWaits waits = {})
{
    InNumberedParts(threads, count, [&](size_t, uint64_t first, uint64_t end) { work(first, end); }, waits);
}

// Sorts values by less, which must order any two that differ (so that the
// result does not depend on the parts): parts sorted on threads, then merged
// pairwise, the merges of a round on threads too.
template <typename T, typename Less>
void SortInParts(unsigned threads, std::vector<T>& values, Less less, StageWaits waits = {})
{
    const size_t count = values.size();
    const size_t parts = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, count / 4096 + 1)));
    std::vector<size_t> bounds(parts + 1);
    for (size_t p = 0; p <= parts; ++p) bounds[p] = count * p / parts;
    auto at = [&](size_t p) { return values.begin() + static_cast<ptrdiff_t>(bounds[p]); };
    EachOnThread(parts, [&](size_t p) { std::sort(at(p), at(p + 1), less); }, waits);
    for (size_t width = 1; width < parts; width *= 2) {
        // Runs [from, from + width) and [from + width, from + 2 width) of parts.
        const size_t merges = (parts + 2 * width - 1) / (2 * width);
        EachOnThread(merges, [&](size_t m) {
            const size_t from = m * 2 * width;
            const size_t middle = std::min(parts, from + width), to = std::min(parts, from + 2 * width);
            if (middle < to) std::inplace_merge(at(from), at(middle), at(to), less);
        }, waits);
    }
}
