// Where rawtree's time goes on one volume: each stage's wall time and CPU
// time (summed over the threads that did its work), the processors it kept
// busy (CPU over wall) and the time its threads spent waiting, the median of
// several warm runs, as rows of a markdown table; a last row for the whole run. It runs the walk in this process,
// as the shipped tool does, with its output to /dev/null.
//
//   stage_table IMAGE [RUNS [THREADS [planned|entry-by-entry [LISTING]]]]
//   entry-by-entry: the listing's fallback, not the tree planned and its
//   parts rendered on threads; LISTING: where the last run's listing goes
//   (else /dev/null), to compare it
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/platform/platform.h"
#include "run/driver.h"
#include "walker/passes/stage_times.h"

namespace {

struct Row {
    Stage stage;
    const char* name;
};

const Row kRows[] = {
    {Stage::MftPass, "$MFT pass (elapsed)"},
    {Stage::MftRead, "  reading the $MFT, in order"},
    {Stage::MftCachedRead, "  reading the $MFT from the page cache, on the workers"},
    {Stage::MftParse, "  parsing it (workers, summed)"},
    {Stage::MftAccept, "  packing its batches into the model (in order, one at a time)"},
    {Stage::MftRootEntries, "  the root entries referred to their names (after the batches; the pack in chunks)"},
    {Stage::MftWait, "  waiting (summed): idle workers, the lock, the workers' join"},
    {Stage::IndexPass, "index pass (elapsed)"},
    {Stage::IndexPlan, "  planning its reads (before them)"},
    {Stage::IndexRead, "  reading the index blocks, in order"},
    {Stage::IndexCachedRead, "  reading the index blocks from the page cache, on the workers"},
    {Stage::IndexParse, "  parsing them (workers, summed)"},
    {Stage::IndexAccept, "  packing its batches into the model (in order, one at a time)"},
    {Stage::IndexAfter, "  after each sweep: extents filled, listed files put together (one thread)"},
    {Stage::IndexWait, "  waiting (summed): as the $MFT pass's, and the planning's joins"},
    {Stage::ReadHints, "read-ahead hints, both passes (their own thread)"},
    {Stage::Links, "parent links (elapsed)"},
    {Stage::LinksWait, "  waiting at the joins of their parts"},
    {Stage::Listing, "listing (elapsed)"},
    {Stage::ListingPlan, "  planning it"},
    {Stage::ListingRender, "  rendering the lines (summed)"},
    {Stage::Writing, "  writing"},
    {Stage::ListingWait, "  waiting (summed): the writer for lines, the renderers for room, the joins"},
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: stage_table IMAGE [RUNS [THREADS]]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    RunSettings settings;
    settings.notes = nullptr;
    if (argc > 3) settings.threads = static_cast<unsigned>(std::atoi(argv[3]));
    settings.entryByEntry = argc > 4 && std::string(argv[4]) == "entry-by-entry";
    const char* listing = argc > 5 ? argv[5] : "/dev/null";
    const size_t rows = sizeof kRows / sizeof kRows[0];
    std::vector<std::vector<double>> wall(rows), cpu(rows);
    std::vector<double> totalWall, totalCpu;
    for (int run = 0; run < runs; ++run) {
        StageTimes times;
        settings.stages = &times;
        std::FILE* sink = std::fopen(listing, "w");
        if (sink == nullptr) return 1;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = PlatformProcessCpuSeconds();
        const int status = RunRawtree(argv[1], sink, nullptr, settings);
        totalCpu.push_back((PlatformProcessCpuSeconds() - cpuStart) * 1e3);
        totalWall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::fclose(sink);
        if (status != EXIT_WALKED) {
            std::fprintf(stderr, "stage_table: rawtree failed on %s\n", argv[1]);
            return 1;
        }
        for (size_t r = 0; r < rows; ++r) {
            wall[r].push_back(times.WallSeconds(kRows[r].stage) * 1e3);
            cpu[r].push_back(times.CpuSeconds(kRows[r].stage) * 1e3);
        }
    }
    // Busy: CPU over wall, for the elapsed rows the processors the stage kept busy.
    auto print = [](const char* name, double wallMs, double cpuMs) {
        std::printf("| %s | %.1f | %.1f | %s |\n", name, wallMs, cpuMs,
                    wallMs >= 0.05 ? (std::to_string(cpuMs / wallMs).substr(0, 4)).c_str() : "");
    };
    std::printf("| stage | wall ms | CPU ms | busy |\n|---|---:|---:|---:|\n");
    for (size_t r = 0; r < rows; ++r) print(kRows[r].name, Median(wall[r]), Median(cpu[r]));
    print("the whole run (elapsed)", Median(totalWall), Median(totalCpu));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\nPeak memory of the harness (max RSS over its runs): %.1f MiB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
