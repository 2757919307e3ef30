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

#include "driver/driver.h"

namespace {

// The output is only needed for its last line, so it is not kept: a hostile
// volume can make the walk print far more than fits in memory.
struct Tail {
    char bytes[128];
    size_t size;
};

ssize_t KeepTail(void* cookie, const char* data, size_t size)
{
    Tail& tail = *static_cast<Tail*>(cookie);
    const size_t cap = sizeof tail.bytes;
    if (size >= cap) {
        std::memcpy(tail.bytes, data + size - cap, cap);
        tail.size = cap;
    } else {
        size_t keep = tail.size + size > cap ? cap - size : tail.size;
        std::memmove(tail.bytes, tail.bytes + tail.size - keep, keep);
        std::memcpy(tail.bytes + keep, data, size);
        tail.size = keep + size;
    }
    return static_cast<ssize_t>(size);
}

// The catch-all line is the last the driver prints, and only it starts a line
// with this text (a name line starts with a tab).
bool EndsInCatchAll(const Tail& tail)
{
    static const char kLine[] = "Unkown Error!";
    size_t end = tail.size;
    if (end > 0 && tail.bytes[end - 1] == '\n') --end;
    size_t start = end;
    while (start > 0 && tail.bytes[start - 1] != '\n') --start;
    return end - start >= sizeof kLine - 1 && std::memcmp(tail.bytes + start, kLine, sizeof kLine - 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("volume", 0);
    static char path[64];
    static Tail tail;
    static FILE* out = fopencookie(&tail, "w", {nullptr, KeepTail, nullptr, nullptr});
    if (fd < 0 || out == nullptr) std::abort();
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    if (ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (wrote <= 0) std::abort();
        done += static_cast<size_t>(wrote);
    }

    tail.size = 0;
    RunEnding ending;
    const int status = RunRawtree(path, out, &ending);
    if (ending == RunEnding::OutputFailed) std::abort();  // the sink never refuses
#ifdef FUZZ_STRICT
    if (ending == RunEnding::WalkFailed) {
        std::fprintf(stderr, "walk ended in the catch-all: %.*s", static_cast<int>(tail.size), tail.bytes);
        std::abort();
    }
#endif
    // The catch-all line is the last, and only with status 2.
    if ((status == EXIT_WALK_FAILED) != (EndsInCatchAll(tail) || ending == RunEnding::RootNotFileRecord)) std::abort();
    return 0;
}
