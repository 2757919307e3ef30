// The passes read the volume in two sweeps: the $MFT in stream order, then
// the index blocks in volume order. A spinning disk then repositions only
// between the $MFT's fragments, and once between the sweeps. What the page
// cache holds is read apart, on the workers, with reads that never wait for
// the disk (preadv2 with RWF_NOWAIT): it changes neither the order of the
// disk's reads nor the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "real_volume.h"

namespace {

struct TracedRead {
    uint64_t offset;
    uint64_t length;
};

// The pread64 calls on the volume's descriptor in an strace log.
std::vector<TracedRead> VolumeReads(const std::string& log)
{
    std::ifstream in(log);
    const std::regex open(R"(openat\(AT_FDCWD, "\\\\\\\\\.\\\\H:".*\)\s*=\s*(\d+))");
    const std::regex pread(R"(pread64\((\d+), .*, (\d+), (\d+)\)\s*=\s*(\d+))");
    std::string line, volume;
    std::vector<TracedRead> reads;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_search(line, match, open)) volume = match[1];
        if (std::regex_search(line, match, pread) && match[1] == volume)
            reads.push_back({std::stoull(match[3]), std::stoull(match[2])});
    }
    return reads;
}

// The stream offset of a volume byte that lies in the $MFT, if it does.
std::optional<uint64_t> MftStreamOffset(const Volume& volume, uint64_t offset)
{
    for (const Run& run : volume.mftRuns) {
        if (run.lcn == kHole) continue;
        const uint64_t start = run.lcn * volume.clusterBytes;
        if (offset >= start && offset < start + run.count * volume.clusterBytes)
            return run.vcn * volume.clusterBytes + (offset - start);
    }
    return std::nullopt;
}

TEST(ReadOrder, TheMftInStreamOrderThenTheIndexBlocksInVolumeOrder)
{
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(image, {96, 4096, 512, "fragmented-mft"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Volume volume = LoadVolume(image);
    ASSERT_GT(volume.mftRuns.size(), 2u) << "the $MFT should lie in several fragments";

    std::filesystem::create_symlink(image, dir.path + "/\\\\.\\H:");
    const std::string log = dir.path + "/trace";
    // LeakSanitizer cannot run under ptrace; a sanitized build is traced without it.
    // As on a disk of which nothing is cached: every read that must not wait
    // fails, and the ordered reader reads it all.
    const CommandResult traced =
        RunCommand("cd " + Quote(dir.path) + " && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,pread64,preadv2 " +
                   "-e inject=preadv2:error=EAGAIN -s 0 -o " + Quote(log) + " " + Quote(RAWTREE_BINARY) + " > /dev/null");
    ASSERT_EQ(traced.exitCode, 0) << traced.output;
    const std::vector<TracedRead> reads = VolumeReads(log);

    // The pass begins past the records that $MFTMirr copies, which are read
    // alone first: its reads then follow the $MFT's stream to its end.
    const uint64_t passStart = 4 * kRecordBytes;
    auto first = std::find_if(reads.begin(), reads.end(), [&](const TracedRead& read) {
        return MftStreamOffset(volume, read.offset) == passStart;
    });
    ASSERT_NE(first, reads.end());
    auto lastInMft = std::find_if(reads.rbegin(), reads.rend(), [&](const TracedRead& read) {
        return MftStreamOffset(volume, read.offset).has_value();
    }).base();
    uint64_t streamEnd = 0;
    for (auto read = first; read != lastInMft; ++read) {
        const std::optional<uint64_t> at = MftStreamOffset(volume, read->offset);
        ASSERT_TRUE(at) << "read " << (read - reads.begin()) << " at byte " << read->offset << " leaves the $MFT";
        EXPECT_GE(*at, streamEnd) << "read " << (read - reads.begin()) << " goes back in the $MFT";
        streamEnd = *at + read->length;
    }
    EXPECT_GE(streamEnd, volume.mftBytes / 2) << "the pass read the $MFT in large pieces";

    // Then only index blocks, each after the one before on the volume.
    ASSERT_GT(reads.end() - lastInMft, 4);
    for (auto read = lastInMft + 1; read != reads.end(); ++read) {
        EXPECT_GE(read->offset, (read - 1)->offset + (read - 1)->length)
            << "index block read " << (read - reads.begin()) << " goes back on the volume";
        EXPECT_EQ(read->length % INDEX_BLOCK_SIZE, 0u);
    }
}

// Whichever of the reads the page cache serves, and whichever it refuses (so
// that the ordered reader reads those), the listing is the same bytes.
TEST(ReadOrder, TheListingIsTheSameWhateverThePageCacheHolds)
{
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(image, {64, 4096, 512, "bench-10k", true});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::filesystem::create_symlink(image, dir.path + "/\\\\.\\H:");
    auto list = [&](const std::string& inject, const std::string& log) {
        return RunCommand("cd " + Quote(dir.path) + " && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=preadv2 " +
                          inject + " -o " + Quote(log) + " " + Quote(RAWTREE_BINARY) + " 2>&1");
    };
    const CommandResult ordered = list("-e inject=preadv2:error=EAGAIN", dir.path + "/ordered");
    ASSERT_EQ(ordered.exitCode, 0) << ordered.output;
    ASSERT_GT(Lines(ordered.output).size(), 10000u);

    // Every read from the cache; every second or third refused; all but the first few.
    const struct {
        const char* inject;
        bool servedSome;
    } cases[] = {
        {"", true},
        {"-e inject=preadv2:error=EAGAIN:when=2+2", true},
        {"-e inject=preadv2:error=EAGAIN:when=3+3", true},
        {"-e inject=preadv2:error=EAGAIN:when=5+", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inject);
        const std::string log = dir.path + "/cached";
        const CommandResult cached = list(c.inject, log);
        ASSERT_EQ(cached.exitCode, 0) << cached.output;
        EXPECT_EQ(cached.output, ordered.output) << FirstDifference(cached.output, ordered.output);
        // The page cache did serve reads, so that the run took the workers' way.
        std::ifstream in(log);
        const std::regex served(R"(preadv2\(.*RWF_NOWAIT\)\s*=\s*[1-9])");
        std::string line;
        bool any = false;
        while (std::getline(in, line)) any = any || std::regex_search(line, served);
        EXPECT_EQ(any, c.servedSome);
    }
}

}  // namespace
