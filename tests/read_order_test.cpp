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
#include <map>
#include <optional>
#include <random>
#include <regex>

#include "real_volume.h"

namespace {

struct TracedRead {
    uint64_t offset;
    uint64_t length;
    bool fromCache = false;  // a preadv2 that the page cache served
};

// The reads of the volume's descriptor in an strace -f log that read
// something (pread64, and preadv2 that the cache served), in the order they
// began: a call that another thread's line cut in two is put together.
std::vector<TracedRead> VolumeReads(const std::string& log)
{
    std::ifstream in(log);
    const std::regex open(R"(openat\(AT_FDCWD, "\\\\\\\\\.\\\\H:".*\)\s*=\s*(\d+))");
    const std::regex read(R"(^(pread64|preadv2)\((\d+), .*, (\d+)(, RWF_NOWAIT)?\)\s*=\s*(\d+))");
    std::string line, volume;
    std::map<std::string, std::pair<std::string, size_t>> cut;  // by pid: the call's start, its place
    std::vector<std::optional<TracedRead>> reads;
    std::smatch match;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string pid = line.substr(0, space);
        std::string call = line.substr(line.find_first_not_of(' ', space));
        if (std::regex_search(call, match, open)) volume = match[1];
        size_t place = reads.size();
        if (const size_t at = call.find(" <unfinished ...>"); at != std::string::npos) {
            cut[pid] = {call.substr(0, at), reads.size()};
            reads.emplace_back();
            continue;
        }
        if (call.starts_with("<... ")) {
            const auto start = cut.find(pid);
            const size_t resumed = call.find(" resumed>");
            if (start == cut.end() || resumed == std::string::npos) continue;
            call = start->second.first + call.substr(resumed + 9);
            place = start->second.second;
            cut.erase(start);
        }
        if (!std::regex_search(call, match, read) || match[2] != volume || std::stoull(match[5]) == 0) continue;
        const TracedRead traced{std::stoull(match[3]), std::stoull(match[5]), match[1] == "preadv2"};
        if (place == reads.size())
            reads.push_back(traced);
        else
            reads[place] = traced;
    }
    std::vector<TracedRead> made;
    for (const std::optional<TracedRead>& traced : reads)
        if (traced) made.push_back(*traced);
    return made;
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

// rawtree run in dir, where \\.\H: names the volume, under strace -f with
// inject (strace's options for failing calls, or empty): its opens and reads
// logged to log for VolumeReads. Its listing is dropped, and where quiet its
// standard error too.
CommandResult TracedRun(const std::string& dir, const std::string& log, const std::string& inject, bool quiet = false)
{
    // LeakSanitizer cannot run under ptrace; a sanitized build is traced without it.
    return RunCommand("cd " + Quote(dir) + " && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,pread64,preadv2 " +
                      inject + " -s 0 -o " + Quote(log) + " " + Quote(RAWTREE_BINARY) +
                      (quiet ? " > /dev/null 2>&1" : " > /dev/null"));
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
    // As on a disk of which nothing is cached: every read that must not wait
    // fails, and the ordered reader reads it all.
    const CommandResult traced = TracedRun(dir.path, log, "-e inject=preadv2:error=EAGAIN");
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

// Where the page cache serves the blocks (a warm run, or a cold one whose
// hints were read by the time the workers try them), the attribute lists
// that lie outside their records are still read in their place among the
// blocks: read after the sweep, they were a second sweep of small reads.
TEST(ReadOrder, ListsAreReadAmongTheBlocksTheCacheServed)
{
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    // Large enough that the batches tried ahead of the reader are a small
    // part of the sweep.
    const CommandResult made = BuildVolume(image, {512, 4096, 512, "bench-100k", true});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Volume volume = LoadVolume(image);
    std::filesystem::create_symlink(image, dir.path + "/\\\\.\\H:");
    const std::string log = dir.path + "/trace";
    const CommandResult traced = TracedRun(dir.path, log, "");
    ASSERT_EQ(traced.exitCode, 0) << traced.output;
    const std::vector<TracedRead> reads = VolumeReads(log);

    // Index blocks come whole; a list is read at its own length, past the
    // boot sectors and outside the $MFT.
    std::vector<size_t> lists, blocks;
    for (size_t i = 0; i < reads.size(); ++i) {
        if (MftStreamOffset(volume, reads[i].offset) || reads[i].offset < 64 * 1024) continue;
        if (reads[i].length % INDEX_BLOCK_SIZE == 0)
            blocks.push_back(i);
        else if (!reads[i].fromCache)
            lists.push_back(i);
    }
    ASSERT_GT(lists.size(), 10u) << "the volume should hold lists outside their records";
    ASSERT_GT(std::count_if(reads.begin(), reads.end(), [](const TracedRead& read) { return read.fromCache; }), 0)
        << "the page cache should have served reads";
    const size_t middle = lists[lists.size() / 2];
    const auto after = std::count_if(blocks.begin(), blocks.end(), [&](size_t at) { return at > middle; });
    EXPECT_GT(static_cast<size_t>(after), blocks.size() / 4)
        << "of " << blocks.size() << " block reads, " << after << " came after the middle list read";
}

// With record 0 lost in both copies, the volume is swept once for the
// $MFT's records, in 4 MiB reads one after the other in volume order; behind
// a sound boot sector, a volume of noise costs that sweep and little more
// (before it, the search for a backup boot sector reads the volume's last
// 64 MiB, as for any first sector found unsound).
TEST(ReadOrder, ALostRecord0CostsOneSweepOfTheVolumeInOrder)
{
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(image, {96, 4096, 512, "fragmented-mft"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Volume volume = LoadVolume(image);
    const ByteSpan boot = Span(volume.image);
    const uint64_t sweepEnd = LoadU64(boot, BootSector::TotalSectors) * kSectorBytes / volume.clusterBytes *
                              volume.clusterBytes;
    Bytes lost = volume.image;
    for (const size_t field : {BootSector::MftCluster, BootSector::MftMirrorCluster})
        std::fill_n(lost.begin() + static_cast<ptrdiff_t>(LoadU64(boot, field) * volume.clusterBytes), kRecordBytes, 0);
    Bytes noise(volume.image.size());
    std::mt19937 random(5);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    std::copy_n(volume.image.begin(), 512, noise.begin());
    std::filesystem::create_symlink(image, dir.path + "/\\\\.\\H:");

    constexpr uint64_t kSweepRead = uint64_t{4} << 20;
    for (const auto& [name, bytes] : {std::pair{"record 0 lost", &lost}, std::pair{"noise", &noise}}) {
        SCOPED_TRACE(name);
        WriteFile(image, *bytes);
        const std::string log = dir.path + "/trace";
        const CommandResult traced = TracedRun(dir.path, log, "-e inject=preadv2:error=EAGAIN", true);
        // Noise has no root directory: status 2.
        ASSERT_EQ(traced.exitCode, bytes == &noise ? 2 : 0) << traced.output;
        const std::vector<TracedRead> reads = VolumeReads(log);
        auto first = std::find_if(reads.begin(), reads.end(), [&](const TracedRead& read) {
            return read.offset == 0 && read.length == std::min(kSweepRead, sweepEnd);
        });
        ASSERT_NE(first, reads.end()) << "no sweep from byte 0";
        uint64_t swept = 0;
        auto read = first;
        for (; read != reads.end() && swept < sweepEnd; ++read, swept += kSweepRead) {
            ASSERT_EQ(read->offset, swept) << "sweep read " << (read - first);
            ASSERT_EQ(read->length, std::min(kSweepRead, sweepEnd - swept));
        }
        uint64_t after = 0;
        for (; read != reads.end(); ++read) {
            EXPECT_FALSE(read->offset == 0 && read->length == kSweepRead) << "a second sweep";
            after += read->length;
        }
        if (bytes == &noise) {
            EXPECT_LT(after, uint64_t{1} << 20) << "bytes read after the sweep";
        }
    }
}

// A disk whose table leads to an NTFS partition is listed from the table:
// the disk's end is never searched for a backup boot sector, which would
// read its last 64 MiB for nothing (and inflate them, in a compressed image).
TEST(ReadOrder, ADiskWithAnNtfsPartitionReadsOnlyItsTableBeyondTheVolume)
{
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(image, {96, 4096, 512, "fragmented-mft"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Bytes volume = ReadWholeFile(image);
    constexpr uint64_t kStart = uint64_t{1} << 20;
    Bytes disk(kStart + volume.size(), 0);
    std::copy(volume.begin(), volume.end(), disk.begin() + static_cast<ptrdiff_t>(kStart));
    const auto store32 = [&](size_t at, uint64_t value) {
        for (size_t i = 0; i < 4; ++i) disk[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    disk[0x1BE + 4] = 0x07;  // NTFS
    store32(0x1BE + 8, kStart / kSectorBytes);
    store32(0x1BE + 12, volume.size() / kSectorBytes);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    std::filesystem::create_symlink(image, dir.path + "/\\\\.\\H:");

    uint64_t bytesRead[2] = {};
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "the disk" : "the volume alone");
        WriteFile(image, whole ? disk : volume);
        const std::string log = dir.path + "/trace";
        const CommandResult traced = TracedRun(dir.path, log, "-e inject=preadv2:error=EAGAIN", true);
        ASSERT_EQ(traced.exitCode, 0) << traced.output;
        for (const TracedRead& read : VolumeReads(log)) bytesRead[whole] += read.length;
    }
    EXPECT_LE(bytesRead[1], bytesRead[0] + 64 * 1024) << "read beyond the volume's own: " << bytesRead[1] - bytesRead[0];
}

}  // namespace
