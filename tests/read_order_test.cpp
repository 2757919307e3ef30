// The passes read the volume in two sweeps: the $MFT in stream order, then
// the index blocks in volume order. A spinning disk then repositions only
// between the $MFT's fragments, and once between the sweeps.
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
    const CommandResult traced =
        RunCommand("cd " + Quote(dir.path) + " && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,pread64 -s 0 -o " +
                   Quote(log) + " " + Quote(RAWTREE_BINARY) + " > /dev/null");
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

}  // namespace
