// A diagnostic beside the floor: the reads rawtree makes of its volume,
// replayed with no parsing and no output, which shows what rawtree's own
// pattern of reads costs.
//
//   replay_reads convert STRACE_LOG TRACE
//       Takes the volume's pread64 calls from `strace -f -e trace=openat,pread64`
//       of one rawtree run and writes them to TRACE as (offset, length) pairs of
//       native 64-bit integers, in the order they were made.
//   replay_reads stats TRACE
//       Prints the number of reads, the bytes they read, and the number of
//       reads that --merged makes of them.
//   replay_reads cover TRACE FLOOR_LIST INDEX_BLOCKS
//       Compares the bytes of TRACE with those the floor reads (floor_reads
//       --list), each byte counted once, and prints "DISTINCT OUTSIDE MISSED":
//       the bytes rawtree reads; those of them that the floor does not read
//       (the boot sector, and whatever the walk reads beyond the $MFT and the
//       index blocks); and the bytes of INDEX_BLOCKS, the floor's index
//       blocks, that rawtree does not read.
//   replay_reads [--merged] IMAGE TRACE
//       Makes the same reads of IMAGE, in the same order, into one buffer.
//       --merged joins each read to the one before when it starts where that
//       one ended (up to 1 MiB a call), which gives the same bytes in the same
//       order in fewer calls.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Merged reads stop growing here, as a reader's own large reads would.
constexpr uint64_t kLongestMergedRead = 1 << 20;

struct Read {
    uint64_t offset;
    uint64_t length;
};

// The call's result: the number after its last "= ", or -1.
long long Result(const std::string& line)
{
    const size_t at = line.rfind("= ");
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + 2, nullptr, 10);
}

int Convert(const char* logPath, const char* tracePath)
{
    std::ifstream log(logPath);
    if (!log) {
        std::fprintf(stderr, "replay_reads: cannot read %s\n", logPath);
        return 2;
    }
    long long volume = -1;
    std::vector<Read> reads;
    // A call that another thread's call interrupted in the log, by thread:
    // "PID CALL(ARGS <unfinished ...>", then "PID <... CALL resumed>REST".
    std::map<long long, std::string> unfinished;
    for (std::string line; std::getline(log, line);) {
        const long long pid = std::strtoll(line.c_str(), nullptr, 10);
        if (const size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[pid] = line.substr(0, cut);
            continue;
        }
        if (const size_t resumed = line.find(" resumed>"); resumed != std::string::npos) {
            const auto start = unfinished.find(pid);
            if (start == unfinished.end()) continue;
            line = start->second + line.substr(resumed + 9);
            unfinished.erase(start);
        }
        if (line.find("openat(") != std::string::npos && line.find("\\\\\\\\.\\\\H:\"") != std::string::npos) {
            volume = Result(line);
            continue;
        }
        // pread64(FD, ""..., LENGTH, OFFSET) = GOT, the buffer shown empty (strace -s 0)
        const size_t call = line.find("pread64(");
        if (call == std::string::npos || volume < 0) continue;
        char* end = nullptr;
        if (std::strtoll(line.c_str() + call + 8, &end, 10) != volume) continue;
        const size_t open = line.find('"', call);
        const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        const size_t comma = close == std::string::npos ? close : line.find(", ", close);
        if (comma == std::string::npos) {
            std::fprintf(stderr, "replay_reads: cannot read the call: %s\n", line.c_str());
            return 2;
        }
        const uint64_t length = std::strtoull(line.c_str() + comma + 2, &end, 10);
        const uint64_t offset = std::strtoull(end + 2, nullptr, 10);
        reads.push_back({offset, length});
    }
    if (reads.empty()) {
        std::fprintf(stderr, "replay_reads: no reads of the volume in %s\n", logPath);
        return 2;
    }
    std::FILE* trace = std::fopen(tracePath, "wb");
    if (trace == nullptr || std::fwrite(reads.data(), sizeof(Read), reads.size(), trace) != reads.size() ||
        std::fclose(trace) != 0) {
        std::fprintf(stderr, "replay_reads: cannot write %s\n", tracePath);
        return 2;
    }
    return 0;
}

std::vector<Read> LoadTrace(const char* tracePath, bool merged)
{
    std::vector<Read> reads;
    std::FILE* trace = std::fopen(tracePath, "rb");
    if (trace == nullptr) {
        std::fprintf(stderr, "replay_reads: cannot read %s\n", tracePath);
        return reads;
    }
    Read read;
    while (std::fread(&read, sizeof read, 1, trace) == 1) {
        if (merged && !reads.empty() && reads.back().offset + reads.back().length == read.offset &&
            reads.back().length + read.length <= kLongestMergedRead)
            reads.back().length += read.length;
        else
            reads.push_back(read);
    }
    std::fclose(trace);
    return reads;
}

int Stats(const char* tracePath)
{
    const std::vector<Read> reads = LoadTrace(tracePath, false);
    uint64_t bytes = 0;
    for (const Read& r : reads) bytes += r.length;
    std::printf("%zu %llu %zu\n", reads.size(), static_cast<unsigned long long>(bytes),
                LoadTrace(tracePath, true).size());
    return reads.empty() ? 2 : 0;
}

// The bytes of reads as disjoint stretches in volume order.
std::vector<Read> Stretches(std::vector<Read> reads)
{
    std::sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) { return a.offset < b.offset; });
    std::vector<Read> stretches;
    for (const Read& r : reads) {
        if (!stretches.empty() && r.offset <= stretches.back().offset + stretches.back().length) {
            Read& last = stretches.back();
            last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
        } else {
            stretches.push_back(r);
        }
    }
    return stretches;
}

uint64_t Bytes(const std::vector<Read>& stretches)
{
    uint64_t bytes = 0;
    for (const Read& r : stretches) bytes += r.length;
    return bytes;
}

// The bytes of stretches a that no stretch of b holds.
uint64_t BytesOutside(const std::vector<Read>& a, const std::vector<Read>& b)
{
    uint64_t outside = 0;
    size_t j = 0;
    for (const Read& r : a) {
        uint64_t at = r.offset;
        const uint64_t end = r.offset + r.length;
        while (j < b.size() && b[j].offset + b[j].length <= at) ++j;
        for (size_t k = j; k < b.size() && b[k].offset < end && at < end; ++k) {
            if (b[k].offset > at) outside += b[k].offset - at;
            at = std::max(at, b[k].offset + b[k].length);
        }
        if (at < end) outside += end - at;
    }
    return outside;
}

int Cover(const char* tracePath, const char* floorPath, const char* indexPath)
{
    const std::vector<Read> rawtree = Stretches(LoadTrace(tracePath, false));
    const std::vector<Read> floor = Stretches(LoadTrace(floorPath, false));
    const std::vector<Read> index = Stretches(LoadTrace(indexPath, false));
    if (rawtree.empty() || floor.empty()) return 2;
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(Bytes(rawtree)),
                static_cast<unsigned long long>(BytesOutside(rawtree, floor)),
                static_cast<unsigned long long>(BytesOutside(index, rawtree)));
    return 0;
}

int Replay(const char* imagePath, const char* tracePath, bool merged)
{
    const std::vector<Read> reads = LoadTrace(tracePath, merged);
    if (reads.empty()) return 2;

    // No access-time updates where the kernel allows it: the least a reader can do.
    int descriptor = open(imagePath, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (descriptor < 0 && errno == EPERM) descriptor = open(imagePath, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        std::fprintf(stderr, "replay_reads: cannot open %s: %s\n", imagePath, std::strerror(errno));
        return 2;
    }
    uint64_t longest = 0;
    for (const Read& r : reads) longest = std::max(longest, r.length);
    std::vector<char> buffer(longest);
    for (const Read& r : reads) {
        if (pread(descriptor, buffer.data(), r.length, static_cast<off_t>(r.offset)) < 0) {
            std::fprintf(stderr, "replay_reads: read failed: %s\n", std::strerror(errno));
            return 2;
        }
    }
    close(descriptor);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "convert") == 0) return Convert(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "stats") == 0) return Stats(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "cover") == 0) return Cover(argv[2], argv[3], argv[4]);
    if (argc == 3) return Replay(argv[1], argv[2], false);
    if (argc == 4 && std::strcmp(argv[1], "--merged") == 0) return Replay(argv[2], argv[3], true);
    std::fprintf(stderr,
                 "usage: replay_reads convert STRACE_LOG TRACE\n"
                 "       replay_reads stats TRACE\n"
                 "       replay_reads cover TRACE FLOOR_LIST INDEX_BLOCKS\n"
                 "       replay_reads [--merged] IMAGE TRACE\n");
    return 2;
}
