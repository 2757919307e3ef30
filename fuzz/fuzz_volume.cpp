// libFuzzer target: the input is an image in any form rawtree reads, a volume,
// a whole disk or a container, opened through the media face as the volume
// is, so that every form it tells by its signature is reached.
//
// Build (clang only):
//   CXX=clang++ cmake -S . -B /tmp/fuzz-build -G Ninja -DRAWTREE_FUZZ=ON -DRAWTREE_TESTS=OFF -DRAWTREE_SANITIZE=ON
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
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/input_marks.h"
#include "media/platform/platform.h"
#include "media/forms/split_media.h"
#include "run/driver.h"
#ifdef RAWTREE_EWF
#include "media/forms/ewf_media.h"
#endif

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
// names print escaped (media/platform/visible_text.h).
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

// The input as files of their own, in a folder of their own: a container's
// reader finds its other pieces by the file's name, beside it. An input that
// starts with the EWF signature is the segment image.E01, and where it holds
// the signature again further on it is cut there into the segments image.E02
// to image.E04 (a piece of the signature alone is a segment missing), so
// that a set of segments, whole or not, is reached too. Any other input is
// image.001, and where it holds kPieceMark it is cut there into the pieces
// image.002 to image.004 of a split image (an empty piece is one missing).
// Before that, the input is cut at each kFileMark: what follows a mark is a
// file of the name it gives, beside the image (a backing file, a parent, a
// descriptor's extent), and a kHoleMark in any file stands for a run of zeros
// (fuzz/input_marks.h), so that containers whose structures lie megabytes
// apart fit in an input. Removed when the process ends.
constexpr uint8_t kEwfSignature[8] = {'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};
constexpr uint8_t kPieceMark[8] = {'~', 'P', 'I', 'E', 'C', 'E', '~', 0x00};
constexpr size_t kMostPieces = 4;

struct InputFile {
    std::string folder;
    std::string ewfPaths[kMostPieces];
    std::string splitPaths[kMostPieces];
    std::vector<std::string> besidePaths;
    const std::string* first = nullptr;  // the path the run opens
    InputFile()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/rawtree-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        for (size_t i = 0; i < kMostPieces; ++i) {
            ewfPaths[i] = folder + "/image.E0" + std::to_string(i + 1);
            splitPaths[i] = folder + "/image.00" + std::to_string(i + 1);
        }
    }
    ~InputFile()
    {
        Remove();
        ::rmdir(folder.c_str());
    }
    void Remove()
    {
        for (size_t i = 0; i < kMostPieces; ++i) {
            ::unlink(ewfPaths[i].c_str());
            ::unlink(splitPaths[i].c_str());
        }
        for (const std::string& path : besidePaths) ::unlink(path.c_str());
        besidePaths.clear();
    }
    static void WriteBytes(int fd, const uint8_t* data, size_t size, uint64_t at)
    {
        if (at >= kLongestFile) return;
        size = static_cast<size_t>(std::min<uint64_t>(size, kLongestFile - at));
        for (size_t done = 0; done < size;) {
            const ssize_t wrote = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
            if (wrote <= 0) std::abort();
            done += static_cast<size_t>(wrote);
        }
    }
    // The holes are left unwritten: the file is sparse there.
    static void WriteFile(const std::string& path, const uint8_t* data, size_t size)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        const uint8_t* end = data + size;
        uint64_t at = 0;
        for (const uint8_t* from = data; from < end;) {
            const uint8_t* mark = std::search(from, end, kHoleMark, kHoleMark + sizeof kHoleMark);
            if (end - mark < static_cast<std::ptrdiff_t>(sizeof kHoleMark + 4)) mark = end;
            WriteBytes(fd, from, static_cast<size_t>(mark - from), at);
            at += static_cast<uint64_t>(mark - from);
            if (mark == end) break;
            const uint8_t* count = mark + sizeof kHoleMark;
            at += 512 * (uint64_t{count[0]} | uint64_t{count[1]} << 8 | uint64_t{count[2]} << 16 |
                         uint64_t{count[3]} << 24);
            from = count + 4;
        }
        if (::ftruncate(fd, static_cast<off_t>(std::min(at, kLongestFile))) != 0) std::abort();
        ::close(fd);
    }
    static bool IsName(const uint8_t* name, size_t size)
    {
        if (size == 0 || size > kLongestName || name[0] == '.') return false;
        for (size_t i = 0; i < size; ++i)
            if (!std::isalnum(name[i]) && name[i] != '.' && name[i] != '-' && name[i] != '_') return false;
        return true;
    }
    // Writes the files that follow the image's bytes; returns how many bytes the image has.
    size_t WriteBeside(const uint8_t* data, size_t size)
    {
        const uint8_t* end = data + size;
        const uint8_t* cut = std::search(data, end, kFileMark, kFileMark + sizeof kFileMark);
        const size_t imageBytes = static_cast<size_t>(cut - data);
        while (cut != end) {
            const uint8_t* name = cut + sizeof kFileMark;
            const uint8_t* nul = std::find(name, end, 0);
            const uint8_t* bytes = nul == end ? end : nul + 1;
            const uint8_t* next = std::search(bytes, end, kFileMark, kFileMark + sizeof kFileMark);
            if (IsName(name, static_cast<size_t>(nul - name)) && besidePaths.size() < kMostFilesBeside) {
                besidePaths.push_back(folder + "/" + std::string(name, nul));
                WriteFile(besidePaths.back(), bytes, static_cast<size_t>(next - bytes));
            }
            cut = next;
        }
        return imageBytes;
    }
    void Write(const uint8_t* data, size_t size)
    {
        Remove();
        size = WriteBeside(data, size);
        const bool ewf = size >= sizeof kEwfSignature && std::memcmp(data, kEwfSignature, sizeof kEwfSignature) == 0;
        if (ewf)
            WriteEwfSet(data, size);
        else
            WriteSplitSet(data, size);
        first = ewf ? &ewfPaths[0] : &splitPaths[0];
    }
    void WriteEwfSet(const uint8_t* data, size_t size)
    {
        size_t starts[kMostPieces + 1] = {0};
        size_t pieces = 1;
        for (size_t at = sizeof kEwfSignature; pieces < kMostPieces && at + sizeof kEwfSignature <= size; ++at)
            if (std::memcmp(data + at, kEwfSignature, sizeof kEwfSignature) == 0) starts[pieces++] = at;
        starts[pieces] = size;
        for (size_t i = 0; i < pieces; ++i) {
            // A piece of the signature alone stands for a segment missing from the set.
            if (starts[i + 1] - starts[i] == sizeof kEwfSignature) continue;
            WriteFile(ewfPaths[i], data + starts[i], starts[i + 1] - starts[i]);
        }
    }
    void WriteSplitSet(const uint8_t* data, size_t size)
    {
        size_t begin = 0;
        for (size_t i = 0; i < kMostPieces; ++i) {
            size_t end = size;
            if (i + 1 < kMostPieces) {
                const uint8_t* mark = size - begin >= sizeof kPieceMark
                                          ? std::search(data + begin, data + size, kPieceMark,
                                                        kPieceMark + sizeof kPieceMark)
                                          : data + size;
                end = static_cast<size_t>(mark - data);
            }
            // The first piece is always there, as the volume's link names it.
            if (end > begin || i == 0) WriteFile(splitPaths[i], data + begin, end - begin);
            if (end == size) break;
            begin = end + sizeof kPieceMark;
        }
    }
};

#ifdef RAWTREE_EWF
// Names are outside input too: the segment naming, on an extension made of
// the input's last bytes, which the image's readers seldom look at.
void FuzzSegmentNames(const uint8_t* data, size_t size)
{
    if (size < 4) return;
    const std::string name = "case." + std::string(reinterpret_cast<const char*>(data + size - 3), 3);
    const std::string next = EwfNextSegmentName(name);
    if (!next.empty() && next.size() != name.size()) std::abort();
    const char first = static_cast<char>(data[size - 4]);
    const uint64_t place = EwfSegmentOrdinal(name, first);
    if (place != 0 && !next.empty() && EwfSegmentOrdinal(next, first) != 0 && EwfSegmentOrdinal(next, first) <= place)
        std::abort();  // the next name must come later in the set
}
#endif

// A split set's naming, on an extension made of the input's last bytes.
void FuzzSplitNames(const uint8_t* data, size_t size)
{
    const size_t width = size % 6 + 1;
    if (size < width) return;
    const std::string name = "disk." + std::string(reinterpret_cast<const char*>(data + size - width), width);
    IsFirstSplitPiece(name);
    const std::string next = NextSplitPiece(name);
    if (!next.empty() && (next.size() != name.size() || next == name)) std::abort();
}

}  // namespace


// Volumes that cannot be opened, once, so that the reasons given for them
// run too: no file, a link that leads nowhere (its target quoted, control
// characters and all), a directory and a FIFO; and the platform's paths that
// no input can reach from here.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/rawtree-fuzz-open-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    const std::string missing = folder + "/missing", dangling = folder + "/dangling", directory = folder + "/folder",
                      fifo = folder + "/fifo";
    if (::symlink("nowhere\n\x1b[2J", dangling.c_str()) != 0 || ::mkdir(directory.c_str(), 0700) != 0 ||
        ::mkfifo(fifo.c_str(), 0600) != 0)
        std::abort();
    FILE* out = std::fopen("/dev/null", "w");
    if (out == nullptr) std::abort();
    RunSettings settings;
    settings.notes = out;
    for (const std::string* path : {&missing, &dangling, &directory, &fifo})
        if (RunRawtree(path->c_str(), out, nullptr, settings) != EXIT_OPEN_FAILED) std::abort();
    // What no input reaches when the fuzzer runs as root, which is refused
    // no permission and holds no volume in use: the hints for those opens.
    for (const int error : {EACCES, EBUSY, ENXIO})
        if (PlatformOpenFailureHint(missing.c_str(), error).empty()) std::abort();
    // A block device's size, where the system has a loop device to open.
    struct stat device;
    if (::stat("/dev/loop0", &device) == 0 && S_ISBLK(device.st_mode))
        if (PlatformFile* file = PlatformOpenForReading("/dev/loop0")) {
            uint64_t bytes = 0;
            (void)PlatformVolumeSize(file, bytes);
            PlatformClose(file);
        }
    std::fclose(out);
    ::unlink(dangling.c_str());
    ::rmdir(directory.c_str());
    ::unlink(fifo.c_str());
    ::rmdir(folder.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static InputFile input;
    static Sink sink;
    static FILE* out = fopencookie(&sink, "w", {nullptr, KeepTail, nullptr, nullptr});
    if (out == nullptr) std::abort();
#ifdef RAWTREE_EWF
    FuzzSegmentNames(data, size);
#endif
    FuzzSplitNames(data, size);
    input.Write(data, size);
    const char* path = input.first->c_str();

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
    // Status 2 comes with a catch-all line, a root that is no file record
    // (on a disk, in any of its partitions) or an image its form's reader
    // refused, and a catch-all line at the end with status 2.
    if (status == EXIT_WALK_FAILED && sink.catchAlls == 0 && ending != RunEnding::RootNotFileRecord &&
        ending != RunEnding::ImageRefused)
        std::abort();
    if (EndsInCatchAll(sink) && status != EXIT_WALK_FAILED) std::abort();
    // A name, or the OEM name, that breaks its line or drives the terminal.
    if (sink.firstBadLine != 0) {
        std::fprintf(stderr, "a control character on output line %lu\n", sink.firstBadLine);
        std::abort();
    }
    return 0;
}
