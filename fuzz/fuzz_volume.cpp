// libFuzzer target: the input is a whole volume image.
//
// Build (clang only):
//   CXX=clang++ cmake -S . -B /tmp/fuzz-build -G Ninja -DRAWTREE_FUZZ=ON -DRAWTREE_EWF=OFF -DRAWTREE_TESTS=OFF -DRAWTREE_SANITIZE=ON
//   ninja -C /tmp/fuzz-build fuzz_volume fuzz_make_seeds
// Run (keep corpora and findings out of the repository):
//   mkdir -p /tmp/fuzz-work/seeds /tmp/fuzz-work/corpus /tmp/fuzz-work/findings
//   /tmp/fuzz-build/fuzz/fuzz_make_seeds /tmp/fuzz-work/seeds
//   /tmp/fuzz-build/fuzz/fuzz_volume -fork=6 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
//       -max_len=131072 -timeout=10 -max_total_time=600 -artifact_prefix=/tmp/fuzz-work/findings/ \
//       /tmp/fuzz-work/corpus /tmp/fuzz-work/seeds
// Reproduce or minimize one finding:
//   /tmp/fuzz-build/fuzz/fuzz_volume -timeout=10 FILE
//   /tmp/fuzz-build/fuzz/fuzz_volume -minimize_crash=1 -max_total_time=300 FILE
//
// With FUZZ_STRICT (on by default in fuzz/CMakeLists.txt) a run that ends in the
// driver's catch-all for any reason but the bound on records walked aborts, so
// libFuzzer keeps the input: the walk is meant to guard every structure before
// it loads from it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/driver.h"

namespace {

// The output is only needed for its catch-all lines, its last line and the
// bytes no line may hold, so it is not kept: a hostile volume can make the
// walk print far more than fits in memory.
struct Sink {
    char tail[128];
    size_t tailSize;
    size_t matched;           // of kCatchAll, in the line being written; SIZE_MAX: no match
    unsigned long catchAlls;  // lines that begin with kCatchAll
    size_t column;            // in the line being written
    unsigned char before[2];  // the two bytes before, [1] the last
    unsigned long lines;
    unsigned long firstBadLine;  // 1-based; 0: none
};

// The catch-all line starts with this text, and a name line with a tab. The
// OEM line of an image listed as a whole could hold anything but a control
// character (it is escaped as names are), and it is never the last line.
constexpr char kCatchAll[] = "Unkown Error!";
constexpr size_t kCatchAllLength = sizeof kCatchAll - 1;

// Whether c ends a control character on its line, other than the leading
// tab: a C0 byte or DEL, or in UTF-8 a C1 or bidirectional control, which
// names print escaped (media/visible_text.h).
bool EndsControl(const Sink& sink, unsigned char c)
{
    if (c == '\t' && sink.column == 0) return false;
    if (c < 0x20 || c == 0x7F) return true;
    if (sink.column >= 1 && sink.before[1] == 0xC2 && c >= 0x80 && c <= 0x9F) return true;
    return sink.column >= 2 && sink.before[0] == 0xE2 &&
           ((sink.before[1] == 0x80 && c >= 0xAA && c <= 0xAE) || (sink.before[1] == 0x81 && c >= 0xA6 && c <= 0xA9));
}

void Consume(Sink& sink, char c)
{
    if (c == '\n') {
        ++sink.lines;
        sink.column = 0;
    } else {
        if (sink.firstBadLine == 0 && EndsControl(sink, static_cast<unsigned char>(c))) sink.firstBadLine = sink.lines + 1;
        sink.before[0] = sink.before[1];
        sink.before[1] = static_cast<unsigned char>(c);
        ++sink.column;
    }
    if (c == '\n') {
        sink.matched = 0;
    } else if (sink.matched < kCatchAllLength) {
        sink.matched = c == kCatchAll[sink.matched] ? sink.matched + 1 : SIZE_MAX;
        if (sink.matched == kCatchAllLength) ++sink.catchAlls;
    }
}

bool EndsInCatchAll(const Sink& sink)
{
    size_t end = sink.tailSize;
    if (end > 0 && sink.tail[end - 1] == '\n') --end;
    size_t start = end;
    while (start > 0 && sink.tail[start - 1] != '\n') --start;
    return end - start >= kCatchAllLength && std::memcmp(sink.tail + start, kCatchAll, kCatchAllLength) == 0;
}

ssize_t KeepTail(void* cookie, const char* data, size_t size)
{
    Sink& sink = *static_cast<Sink*>(cookie);
    for (size_t i = 0; i < size; ++i) Consume(sink, data[i]);
    const size_t cap = sizeof sink.tail;
    if (size >= cap) {
        std::memcpy(sink.tail, data + size - cap, cap);
        sink.tailSize = cap;
    } else {
        size_t keep = sink.tailSize + size > cap ? cap - size : sink.tailSize;
        std::memmove(sink.tail, sink.tail + sink.tailSize - keep, keep);
        std::memcpy(sink.tail + keep, data, size);
        sink.tailSize = keep + size;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("volume", 0);
    static char path[64];
    static Sink sink;
    static FILE* out = fopencookie(&sink, "w", {nullptr, KeepTail, nullptr, nullptr});
    if (fd < 0 || out == nullptr) std::abort();
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    if (ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (wrote <= 0) std::abort();
        done += static_cast<size_t>(wrote);
    }

    sink = Sink{};
    RunEnding ending;
    // Two parsing threads, so that the passes' hand-over runs too, without
    // the cost of a thread per processor for every input.
    RunSettings settings;
    settings.threads = 2;
    settings.notes = nullptr;  // the lines for standard error would only fill the log
    const int status = RunRawtree(path, out, &ending, settings);
    if (ending == RunEnding::OutputFailed) std::abort();  // the sink never refuses
#ifdef FUZZ_STRICT
    if (ending == RunEnding::WalkFailed) {
        std::fprintf(stderr, "walk ended in the catch-all: %.*s", static_cast<int>(sink.tailSize), sink.tail);
        std::abort();
    }
#endif
    // Status 2 comes with a catch-all line or a root that is no file record
    // (on a disk, in any of its partitions), and a catch-all line at the end
    // with status 2.
    if (status == EXIT_WALK_FAILED && sink.catchAlls == 0 && ending != RunEnding::RootNotFileRecord) std::abort();
    if (EndsInCatchAll(sink) && status != EXIT_WALK_FAILED) std::abort();
    // A name, or the OEM name, that breaks its line or drives the terminal.
    if (sink.firstBadLine != 0) {
        std::fprintf(stderr, "a control character on output line %lu\n", sink.firstBadLine);
        std::abort();
    }
    return 0;
}
