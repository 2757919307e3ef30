// POSIX stand-ins for the KERNEL32 calls: the volume is a file or device opened
// read-only, and the "ANSI code page" is UTF-8.
#include "media/platform/platform.h"
#include "media/platform/posix_open.h"
#include "media/platform/visible_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

// Made by PlatformOpenForReading and owned by the caller until PlatformClose. The flag is atomic
// because several threads may read through one file; relaxed order is enough, as a thread that
// sees the old value merely makes one more refused call.
struct PlatformFile {
    int descriptor;
    // Cleared once the file's system refuses reads that must not wait (a FUSE
    // file, an older kernel), so that they are not asked for again.
    std::atomic<bool> readsIfCached{true};
};

// Opens first and judges the type from the descriptor, so the file checked is the file read. On
// failure errno holds the reason, either the system's own or one chosen here, which
// PlatformOpenFailureHint turns into words.
PlatformFile* PlatformOpenForReading(const char* path)
{
    // Without O_NONBLOCK a FIFO's open waits for a writer, for ever; with it
    // the open returns at once, and the file's type decides.
    const int descriptor = OpenReadOnly(path, O_NONBLOCK);
    if (descriptor < 0) {
        // A socket cannot be opened at all (ENXIO); it gets a FIFO's reason.
        if (errno == ENXIO && PlatformKindOf(path) == PlatformFileKind::FifoOrSocket) errno = ESPIPE;
        return nullptr;
    }
    // A directory opens, but reads fail; it is no volume. Nor is a FIFO or a
    // socket, which cannot be read at offsets.
    struct stat status;
    // The errno value to fail with, or 0 while nothing speaks against the file.
    int refused = 0;
    if (::fstat(descriptor, &status) == 0) {
        if (S_ISDIR(status.st_mode)) refused = EISDIR;
        if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) refused = ESPIPE;
    }
    // Reads of the image or device block as usual.
    const int flags = refused == 0 ? ::fcntl(descriptor, F_GETFL) : -1;
    // Only O_NONBLOCK is taken out; the other status flags go back as they were read.
    if (refused == 0 && (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)) refused = errno;
    if (refused != 0) {
        ::close(descriptor);
        // Set after the close, which may change errno itself.
        errno = refused;
        return nullptr;
    }
    auto* file = new PlatformFile;
    file->descriptor = descriptor;
    return file;
}

namespace {

// " (a link to TARGET)" when path is a symbolic link, else nothing.
std::string LinkTarget(const char* path)
{
    char target[4096];
    // readlink writes no terminator, so the length goes along with the text. It fails for a path
    // that is no link, which gives the empty string.
    const ssize_t length = ::readlink(path, target, sizeof target - 1);
    if (length <= 0) return {};
    return " (a link to " + VisibleText({target, static_cast<size_t>(length)}) + ")";
}

}  // namespace

std::string PlatformOpenFailureHint(const char* path, int error)
{
    // The code comes in as a parameter, so the readlink calls made while building the text cannot
    // disturb it.
    const std::string name = path;
    const std::string aim = "make it a link to the image or device to list (THE VOLUME in rawtree(1) tells how)";
    switch (error) {
    case ENOENT: {
        // The open fails with ENOENT both for a name that does not exist and for a link whose
        // target is gone; a target found here means the second.
        const std::string target = LinkTarget(path);
        if (!target.empty()) return name + target + " leads to no file; " + aim;
        return "there is no " + name + " in the working directory: off Windows it is the file of that name; " + aim;
    }
    case EISDIR:
        return name + " is a directory; " + aim;
    // PlatformOpenForReading sets this code itself for both kinds, whether the open failed or the
    // type was refused afterwards.
    case ESPIPE:
        return name + LinkTarget(path) + " is a FIFO or a socket, which cannot be read at offsets; " + aim;
    case EACCES:
    case EPERM:
        return "no permission to read " + name + LinkTarget(path) +
               "; rawtree needs read access to the image or device (for a disk, usually root or membership of its "
               "group, often disk)";
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
        return name + LinkTarget(path) + " is in use or locked: " + std::strerror(error);
    default:
        return name + LinkTarget(path) + " cannot be opened: " + std::strerror(error);
    }
}

size_t PlatformReadAt(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size)
{
    // pread may give less than was asked, so the loop goes on until the buffer is full, the volume
    // ends or a read fails. With 600 bytes left and 1000 wanted, the first call gives 600, the
    // next gives 0, and 600 is returned.
    size_t done = 0;
    while (done < size) {
        // off_t is signed: an offset above INT64_MAX would turn negative in the cast.
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) break;
        ssize_t got = ::pread(file->descriptor, buffer + done, size - done,
                              static_cast<off_t>(offset + done));
        // A signal interrupted the call before it read anything; the same range is asked for
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t PlatformReadAtIfCached(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size)
{
    size_t done = 0;
#if defined(__linux__) && defined(RWF_NOWAIT)
    if (!file->readsIfCached.load(std::memory_order_relaxed)) return 0;
    const int saved = errno;
    while (done < size) {
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) break;
        // Served from the page cache or refused with EAGAIN, without a disk read.
        iovec piece{buffer + done, size - done};
        const ssize_t got = ::preadv2(file->descriptor, &piece, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
        if (got < 0 && errno == EINTR) continue;
        // These codes mean that the file or kernel does not take the flag at all, so later calls
        // return at once. EAGAIN only means that these bytes are not in memory now, and leaves the
        // flag set.
        if (got < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL))
            file->readsIfCached.store(false, std::memory_order_relaxed);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    // A miss is an ordinary outcome here, so its errno must not replace the caller's.
    errno = saved;
#else
    (void)file, (void)offset, (void)buffer, (void)size;
#endif
    return done;
}

size_t PlatformReadPiecesAt(PlatformFile* file, uint64_t offset, const PlatformPiece* pieces, size_t count,
                            bool ifCached)
{
    // At most IOV_MAX pieces a call; a short read goes on where it stopped.
    constexpr size_t kMostPieces = 64;
    iovec parts[kMostPieces];
    size_t done = 0, next = 0, within = 0;  // the piece the read is in, and how far
    const int saved = errno;
#if !(defined(__linux__) && defined(RWF_NOWAIT))
    if (ifCached) return 0;
#endif
    if (ifCached && !file->readsIfCached.load(std::memory_order_relaxed)) return 0;
    while (next < count) {
        // The list is built anew on each pass, from the piece the last read stopped in, less the
        // bytes already in it. When every read is complete, 150 pieces take three calls, of 64, 64
        // and 22.
        size_t n = 0;
        for (size_t i = next; i < count && n < kMostPieces; ++i, ++n)
            parts[n] = {pieces[i].buffer + (i == next ? within : 0), pieces[i].size - (i == next ? within : 0)};
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) break;
        const off_t at = static_cast<off_t>(offset + done);
        ssize_t got = -1;
#if defined(__linux__) && defined(RWF_NOWAIT)
        got = ifCached ? ::preadv2(file->descriptor, parts, static_cast<int>(n), at, RWF_NOWAIT)
                       : ::preadv(file->descriptor, parts, static_cast<int>(n), at);
        if (ifCached && got < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL))
            file->readsIfCached.store(false, std::memory_order_relaxed);
#else
        got = ::preadv(file->descriptor, parts, static_cast<int>(n), at);
#endif
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
        // Moves the position past the bytes just read. For pieces of 100, 200 and 50 bytes and a
        // read of 250, the first piece is finished and within becomes 150 in the second, so the
        // next call asks for its last 50 bytes and then the third piece.
        for (size_t left = static_cast<size_t>(got); left > 0 && next < count;) {
            const size_t step = std::min(left, pieces[next].size - within);
            left -= step;
            within += step;
            if (within == pieces[next].size) ++next, within = 0;
        }
        while (next < count && pieces[next].size == 0) ++next;
    }
    // A plain read leaves errno alone, so that the caller can learn why it fell short.
    if (ifCached) errno = saved;
    return done;
}

namespace {

bool DeviceSize(int descriptor, uint64_t& bytes)
{
#ifdef BLKGETSIZE64
    uint64_t size = 0;
    // fstat does not give a block device's capacity in st_size, so the driver is asked. bytes is
    // written only on success.
    if (::ioctl(descriptor, BLKGETSIZE64, &size) != 0) return false;
    bytes = size;
    return true;
#else
    (void)descriptor;
    (void)bytes;
    return false;
#endif
}

}  // namespace

bool PlatformVolumeSize(PlatformFile* file, uint64_t& bytes)
{
    const int saved = errno;  // the catch-all line reports the walk's own last error
    struct stat status;
    bool known = false;
    if (::fstat(file->descriptor, &status) == 0) {
        // A regular file's size comes from its status and a block device's from DeviceSize. For
        // any other kind, such as a character device, the answer is false and bytes stays as it
        // was.
        if (S_ISREG(status.st_mode) && status.st_size >= 0) {
            bytes = static_cast<uint64_t>(status.st_size);
            known = true;
        } else if (S_ISBLK(status.st_mode)) {
            known = DeviceSize(file->descriptor, bytes);
        }
    }
    errno = saved;
    return known;
}

// Frees the structure too, so no read may still be running on it; file must not be null.
void PlatformClose(PlatformFile* file)
{
    ::close(file->descriptor);
    delete file;
}

// Names are added after whatever the vector already holds.
bool PlatformFolderNames(const std::string& folder, std::vector<std::string>& names)
{
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return false;
    // A folder holds a bounded number of entries; each is read once.
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    return true;
}

void* PlatformReserveRoom(size_t bytes)
{
    // mmap refuses a length of 0.
    if (bytes == 0) return nullptr;
    // Anonymous pages are zero until written, and MAP_NORESERVE charges
    // none of them beforehand.
    void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not a null pointer; callers test for nullptr.
    return room == MAP_FAILED ? nullptr : room;
}

void PlatformReleaseRoom(void* room, size_t bytes)
{
    if (room != nullptr) ::munmap(room, bytes);
}

std::string PlatformResolvedPath(const char* path)
{
    std::string name = path;
    // Given no buffer, realpath allocates the result, which must be freed here. It fails when the
    // path does not exist, and path itself is then returned.
    if (char* resolved = ::realpath(path, nullptr)) {
        name = resolved;
        std::free(resolved);
    }
    return name;
}

// Follows links, so a link to nothing is Missing, as is a path that stat cannot reach for any
// other reason. errno is put back because PlatformOpenForReading calls this while errno still
// holds its open's failure.
PlatformFileKind PlatformKindOf(const char* path)
{
    const int saved = errno;
    struct stat status;
    const bool there = ::stat(path, &status) == 0;
    errno = saved;
    if (!there) return PlatformFileKind::Missing;
    if (S_ISDIR(status.st_mode)) return PlatformFileKind::Directory;
    if (S_ISBLK(status.st_mode)) return PlatformFileKind::BlockDevice;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return PlatformFileKind::FifoOrSocket;
    if (S_ISCHR(status.st_mode)) return PlatformFileKind::CharacterDevice;
    return PlatformFileKind::Regular;
}

std::string PlatformLinkTarget(const char* path)
{
    const int saved = errno;
    struct stat status;
    // lstat looks at the link itself, where stat would describe the file behind it.
    const bool link = ::lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
    errno = saved;
    return link ? PlatformResolvedPath(path) : std::string();
}

std::string PlatformPathBeside(const std::string& path, const std::string& name)
{
    const size_t slash = path.rfind('/');
    // The slash stays with the folder: "/img/disk.001" and "disk.002" give "/img/disk.002". A path
    // without a slash lies in the working directory, so the name alone is enough.
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// The same code as PlatformBadSectorError, so a unit that an image cannot give is
// indistinguishable from a bad sector.
int PlatformReadFailure() { return EIO; }

// errno belongs to each thread, so saving and restoring it around a call does not touch other
// threads.
int PlatformLastError() { return errno; }

void PlatformSetLastError(int error) { errno = error; }

int PlatformBadSectorError() { return EIO; }

namespace {

// Appends one code point as UTF-8 if it fits; false when it does not.
bool AppendUtf8(uint32_t codePoint, char* out, size_t limit, size_t& written)
{
    // The lead byte tells the length and each further byte carries six bits: U+20AC becomes E2 82
    // AC.
    char bytes[4];
    size_t length;
    if (codePoint < 0x80) {
        bytes[0] = static_cast<char>(codePoint);
        length = 1;
    } else if (codePoint < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        length = 2;
    } else if (codePoint < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        length = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (codePoint >> 18));
        bytes[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
        length = 4;
    }
    // A character is written whole or not at all, so the output never ends inside one. written
    // never passes limit, so the subtraction cannot wrap.
    if (limit - written < length) return false;
    for (size_t i = 0; i < length; ++i) out[written++] = bytes[i];
    return true;
}

}  // namespace

size_t PlatformWideToAnsi(const uint16_t* units, size_t count, char* out, size_t limit)
{
    constexpr uint32_t kReplacement = 0xFFFD;
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        // Most names are ASCII, which UTF-8 keeps as it is.
        while (i < count && units[i] < 0x80 && written < limit) out[written++] = static_cast<char>(units[i++]);
        // The run of ASCII may have used up the input; units[i] would then lie past its end.
        if (i == count) break;
        uint32_t unit = units[i];
        uint32_t codePoint = unit;
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half of a surrogate pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200, which is U+1F600. The extra step of i skips the second half.
            codePoint = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (high || low) {
            // Half a pair on its own has no valid UTF-8 form, so the replacement character stands
            // in for it.
            codePoint = kReplacement;
        }
        // Stops at the first character that does not fit, even if a shorter one after it would, so
        // the output is an unbroken beginning of the text.
        if (!AppendUtf8(codePoint, out, limit, written)) break;
    }
    return written;
}

bool PlatformIsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

namespace {

// Carries the function and its context through the single pointer that a thread's start routine
// takes.
struct ThreadTask {
    void (*task)(void*);
    void* context;
};

void* RunThreadTask(void* argument)
{
    auto* job = static_cast<ThreadTask*>(argument);
    job->task(job->context);
    return nullptr;
}

}  // namespace

bool PlatformRunWithStack(size_t stackBytes, void (*task)(void*), void* context)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    ThreadTask job{task, context};
    pthread_t thread;
    // A stack size the system refuses, such as one below its minimum, counts as not started, and
    // task has not run.
    bool started = pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                   pthread_create(&thread, &attributes, RunThreadTask, &job) == 0;
    pthread_attr_destroy(&attributes);
    // The thread reads job from this function's stack, so returning before it ends would leave it
    // a dangling pointer.
    if (started) pthread_join(thread, nullptr);
    return started;
}

namespace {

double CpuSeconds(clockid_t clock)
{
    timespec now{};
    // A clock that cannot be read counts as 0 seconds.
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double PlatformThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

double PlatformProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

void PlatformReturnFreedMemory()
{
#if defined(__GLIBC__)
    // glibc keeps the free space between blocks resident; only the top is trimmed on free.
    ::malloc_trim(0);
#endif
}

void PlatformShareHeapArenas()
{
#if defined(__GLIBC__)
    // One arena serialised the threads' allocations: about 2% slower on 15 cores.
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

// Replaces the limit set by PlatformShareHeapArenas but never goes below its 2: one thread still
// gives 2, and 16 give 16.
void PlatformAllowHeapArenas(unsigned threads)
{
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(threads, 2u)));
#else
    (void)threads;
#endif
}

void PlatformWillRead(PlatformFile* file, uint64_t offset, uint64_t size)
{
    // A range that off_t cannot express is dropped, as the hint is optional. The offset is tested
    // first, so the subtraction cannot wrap.
    if (offset > static_cast<uint64_t>(INT64_MAX) || size > static_cast<uint64_t>(INT64_MAX) - offset) return;
    const int saved = errno;
    ::posix_fadvise(file->descriptor, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_WILLNEED);
    errno = saved;
}

void* PlatformLoadLibrary(const char* name, std::string& why)
{
    // RTLD_NOW makes a library with unresolved functions fail here, where the reason can be
    // reported, and not at a later call. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded afterwards.
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror may return null, from which a string cannot be made; the library's name then
        // stands as the reason.
        const char* error = ::dlerror();
        why = error != nullptr ? error : name;
    }
    return library;
}

void* PlatformLibraryFunction(void* library, const char* name) { return ::dlsym(library, name); }

unsigned PlatformProcessorCount()
{
    cpu_set_t allowed;
    // The affinity mask counts only processors this process may use. Where it cannot be read, for
    // one when the machine has more processors than cpu_set_t holds, the number online is used,
    // and 1 if that fails too.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}
