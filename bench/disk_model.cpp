// What a pattern of reads would cost on a spinning disk, from a trace of them.
//
//   disk_model convert STRACE_LOG IMAGE TRACE
//       Takes the reads of IMAGE from `strace -f -ttt -y -e trace=pread64,read,lseek`
//       of any program (rawtree, rawtree.exe under wine, which seeks and then
//       reads, ntfsls, the floor) and writes them to TRACE as (offset, length)
//       pairs of native 64-bit integers, in the order they were issued: by the
//       time strace stamped on each call's first line, for a call that another
//       thread's line split in two the time of its "<unfinished ...>" part
//       (calls stamped alike, or a log without -ttt, keep the log's order). A
//       descriptor is IMAGE's when strace -y shows IMAGE's real path beside it,
//       however it was opened (wine's server opens the file and passes it on).
//       The length is what the call returned: a short read counts its bytes,
//       a failed one nothing. A preadv2 that failed (rawtree's reads from the
//       page cache alone, made to fail as on a disk nothing of which is cached)
//       read nothing and is left out.
//   disk_model cost TRACE...
//       Prints, for each TRACE, one line:
//         SECONDS REPOSITIONS READS BYTES GAP_BYTES_READ_THROUGH
//
// The disk: each read costs its bytes at 150 MB/s. Before a read that does not
// start where the one before ended (or, for the first, at byte 0), the head
// either reads through the gap or repositions, whichever is cheaper; going back
// always repositions. A reposition is 4.2 ms of rotation plus a seek of
// 0.5 ms + 8 ms x sqrt(distance / 1 TB). Nothing is cached and read hints count
// for nothing: every traced read goes to the disk.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr double kBytesPerSecond = 150e6;
constexpr double kRotationSeconds = 4.2e-3;
constexpr double kSeekSeconds = 0.5e-3;
constexpr double kFullStrokeSeconds = 8e-3;
constexpr double kFullStrokeBytes = 1e12;

struct Read {
    uint64_t offset;
    uint64_t length;
};

double RepositionSeconds(uint64_t distance)
{
    return kRotationSeconds + kSeekSeconds +
           kFullStrokeSeconds * std::sqrt(static_cast<double>(distance) / kFullStrokeBytes);
}

// A line of strace -f [-ttt] -o: "PID [SECONDS.MICROSECONDS ]CALL". The stamp
// is in nanoseconds, 0 when the log has none.
struct Leader {
    long long pid = 0;
    long long stamp = 0;
    std::string text;
};

Leader SplitLeader(const std::string& line)
{
    Leader leader;
    char* end = nullptr;
    leader.pid = std::strtoll(line.c_str(), &end, 10);
    size_t at = line.find_first_not_of(' ', static_cast<size_t>(end - line.c_str()));
    if (at == std::string::npos) return leader;
    const auto digitsFrom = [&line](size_t from) {
        while (from < line.size() && std::isdigit(static_cast<unsigned char>(line[from]))) ++from;
        return from;
    };
    const size_t point = digitsFrom(at);
    const size_t stop = point < line.size() && line[point] == '.' ? digitsFrom(point + 1) : point;
    if (point > at && stop > point + 1 && stop < line.size() && line[stop] == ' ') {
        long long nanoseconds = 0;
        for (size_t i = point + 1; i < point + 10; ++i)
            nanoseconds = nanoseconds * 10 + (i < stop ? line[i] - '0' : 0);
        leader.stamp = std::strtoll(line.c_str() + at, nullptr, 10) * 1000000000LL + nanoseconds;
        at = line.find_first_not_of(' ', stop);
        if (at == std::string::npos) return leader;
    }
    leader.text = line.substr(at);
    return leader;
}

// One call in strace's form, "NAME(ARGS) = RESULT", without the pid.
struct Call {
    std::string name;
    std::string args;
    long long result = -1;
};

bool ParseCall(const std::string& text, Call& call)
{
    const size_t open = text.find('(');
    const size_t close = text.rfind(") ");
    const size_t equals = text.find("= ", close == std::string::npos ? 0 : close);
    if (open == std::string::npos || close == std::string::npos || close < open || equals == std::string::npos)
        return false;
    call.name = text.substr(0, open);
    call.args = text.substr(open + 1, close - open - 1);
    char* end = nullptr;
    errno = 0;
    call.result = std::strtoll(text.c_str() + equals + 2, &end, 10);
    if (end == text.c_str() + equals + 2 || errno != 0) call.result = -1;
    return true;
}

// The descriptor's number and the path strace -y shows beside it: "12</img>".
bool Descriptor(const std::string& args, long long& number, std::string& path)
{
    char* end = nullptr;
    number = std::strtoll(args.c_str(), &end, 10);
    if (end == args.c_str() || *end != '<') return false;
    const size_t start = static_cast<size_t>(end - args.c_str()) + 1;
    const size_t stop = args.find(">, ", start);
    if (stop == std::string::npos) return false;
    path = args.substr(start, stop - start);
    return true;
}

// The last comma-separated arguments, as numbers: pread64's count and offset.
bool LastNumbers(const std::string& args, int count, std::vector<unsigned long long>& numbers)
{
    numbers.assign(static_cast<size_t>(count), 0);
    size_t end = args.size();
    for (int i = count - 1; i >= 0; --i) {
        const size_t comma = args.rfind(", ", end == 0 ? 0 : end - 1);
        if (comma == std::string::npos) return false;
        const std::string field = args.substr(comma + 2, end - comma - 2);
        char* stop = nullptr;
        numbers[static_cast<size_t>(i)] = std::strtoull(field.c_str(), &stop, 10);
        if (stop == field.c_str()) return false;
        end = comma;
    }
    return true;
}

int Convert(const char* logPath, const char* imagePath, const char* tracePath)
{
    std::ifstream log(logPath);
    if (!log) {
        std::fprintf(stderr, "disk_model: cannot read %s\n", logPath);
        return 2;
    }
    char* real = realpath(imagePath, nullptr);
    if (real == nullptr) {
        std::fprintf(stderr, "disk_model: cannot resolve %s: %s\n", imagePath, std::strerror(errno));
        return 2;
    }
    const std::string image = real;
    std::free(real);

    // A call that another thread's line interrupted: its start, and the place
    // its read takes in the order, which is the order the calls began in.
    struct Pending {
        std::string start;
        size_t slot;
    };
    // A read in the order of the log's lines, with the time it was issued.
    struct Issued {
        Read read;
        long long stamp;
        bool filled;
    };
    std::map<long long, Pending> pending;
    std::map<long long, uint64_t> position;  // by descriptor, for read after lseek
    std::vector<Issued> reads;
    const auto isRead = [](const std::string& name) { return name == "read" || name == "pread64"; };

    for (std::string line; std::getline(log, line);) {
        Leader leader = SplitLeader(line);
        const long long pid = leader.pid;
        std::string& text = leader.text;
        size_t slot = SIZE_MAX;
        if (const size_t cut = text.find(" <unfinished ...>"); cut != std::string::npos) {
            text.resize(cut);
            const size_t open = text.find('(');
            long long number = 0;
            std::string path;
            if (open != std::string::npos && isRead(text.substr(0, open)) &&
                Descriptor(text.substr(open + 1) + ", ", number, path) && path == image) {
                slot = reads.size();
                reads.push_back({{0, 0}, leader.stamp, false});
            }
            pending[pid] = {text, slot};
            continue;
        }
        if (text.starts_with("<... ")) {
            const size_t resumed = text.find(" resumed>");
            const auto it = pending.find(pid);
            if (resumed == std::string::npos || it == pending.end()) continue;
            text = it->second.start + text.substr(resumed + 9);
            slot = it->second.slot;
            pending.erase(it);
        }
        Call call;
        long long number = 0;
        std::string path;
        if (!ParseCall(text, call) || !Descriptor(call.args, number, path) || path != image) continue;
        std::vector<unsigned long long> numbers;
        Read read{0, 0};
        if (call.name == "lseek") {
            if (call.result >= 0) position[number] = static_cast<uint64_t>(call.result);
            continue;
        }
        if (call.name == "pread64") {
            if (!LastNumbers(call.args, 2, numbers)) {
                std::fprintf(stderr, "disk_model: cannot read the call: %s\n", line.c_str());
                return 2;
            }
            read.offset = numbers[1];
        } else if (call.name == "read") {
            read.offset = position[number];
        } else if (call.name == "preadv2" && call.result < 0) {
            // A read from the page cache alone, refused: it read nothing.
            continue;
        } else {
            if (call.name.find("read") != std::string::npos) {
                std::fprintf(stderr, "disk_model: %s of the image is not modelled: %s\n", call.name.c_str(),
                             line.c_str());
                return 2;
            }
            continue;
        }
        if (call.result > 0) {
            read.length = static_cast<uint64_t>(call.result);
            if (call.name == "read") position[number] += read.length;
        }
        if (slot != SIZE_MAX) {
            reads[slot].read = read;
            reads[slot].filled = true;
        } else {
            reads.push_back({read, leader.stamp, true});
        }
    }
    // The order the calls were issued in, by the stamps; strace stamps a line
    // as it starts it, so in its own logs the stamps keep the lines' order.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const Issued& a, const Issued& b) { return a.stamp < b.stamp; });
    std::vector<Read> made;
    for (const Issued& issued : reads) {
        if (issued.filled && issued.read.length > 0) made.push_back(issued.read);
    }
    if (made.empty()) {
        std::fprintf(stderr, "disk_model: no reads of %s in %s\n", image.c_str(), logPath);
        return 2;
    }
    std::FILE* trace = std::fopen(tracePath, "wb");
    if (trace == nullptr || std::fwrite(made.data(), sizeof(Read), made.size(), trace) != made.size() ||
        std::fclose(trace) != 0) {
        std::fprintf(stderr, "disk_model: cannot write %s\n", tracePath);
        return 2;
    }
    return 0;
}

int Cost(const char* tracePath)
{
    std::FILE* trace = std::fopen(tracePath, "rb");
    if (trace == nullptr) {
        std::fprintf(stderr, "disk_model: cannot read %s\n", tracePath);
        return 2;
    }
    double seconds = 0;
    uint64_t repositions = 0;
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t through = 0;
    uint64_t head = 0;
    Read read;
    while (std::fread(&read, sizeof read, 1, trace) == 1) {
        if (read.length == 0) continue;
        if (read.offset > head) {
            const uint64_t gap = read.offset - head;
            const double reposition = RepositionSeconds(gap);
            const double reading = static_cast<double>(gap) / kBytesPerSecond;
            if (reading <= reposition) {
                seconds += reading;
                through += gap;
            } else {
                seconds += reposition;
                ++repositions;
            }
        } else if (read.offset < head) {
            seconds += RepositionSeconds(head - read.offset);
            ++repositions;
        }
        seconds += static_cast<double>(read.length) / kBytesPerSecond;
        head = read.offset + read.length;
        ++count;
        bytes += read.length;
    }
    std::fclose(trace);
    std::printf("%.3f %llu %llu %llu %llu\n", seconds, static_cast<unsigned long long>(repositions),
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(through));
    return count == 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "convert") == 0) return Convert(argv[2], argv[3], argv[4]);
    if (argc >= 3 && std::strcmp(argv[1], "cost") == 0) {
        int status = 0;
        for (int i = 2; i < argc; ++i) status = std::max(status, Cost(argv[i]));
        return status;
    }
    std::fprintf(stderr,
                 "usage: disk_model convert STRACE_LOG IMAGE TRACE\n"
                 "       disk_model cost TRACE...\n");
    return 2;
}
