#include "media/aff_media.h"

#include <afflib/afflib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>

#include "media/form_media.h"
#include "media/pooled_media.h"
#include "media/platform.h"

namespace {

// afflib's functions, from the library loaded at the first AFF image (see
// CMakeLists.txt: linking it costs every run its dependencies' memory).
struct Afflib {
    decltype(&af_open) open = nullptr;
    decltype(&af_close) close = nullptr;
    decltype(&af_seek) seek = nullptr;
    decltype(&af_read) read = nullptr;
    decltype(&af_get_imagesize) imageSize = nullptr;
    decltype(&af_get_pagesize) pageSize = nullptr;
};

// Debian's soname of afflib.
constexpr const char* kAfflibName = "libafflib.so.0";

template <typename Function>
bool Find(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// nullptr, with why, when it cannot be loaded. Kept loaded to the end.
const Afflib* LoadAfflib(std::string& why)
{
    static std::once_flag once;
    static Afflib afflib;
    static std::string failure;
    std::call_once(once, [] {
        void* library = ::dlopen(kAfflibName, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* error = ::dlerror();
            failure = error != nullptr ? error : kAfflibName;
            return;
        }
        Afflib found;
        if (Find(library, "af_open", found.open) && Find(library, "af_close", found.close) &&
            Find(library, "af_seek", found.seek) && Find(library, "af_read", found.read) &&
            Find(library, "af_get_imagesize", found.imageSize) && Find(library, "af_get_pagesize", found.pageSize)) {
            afflib = found;
        } else {
            failure = std::string(kAfflibName) + " lacks a function rawtree calls";
        }
    });
    if (afflib.open == nullptr) {
        why = failure;
        return nullptr;
    }
    return &afflib;
}

// One AFFILE: afflib keeps a file position and a page cache in it, so each
// reader has its own.
class AffReader final : public FormReader {
public:
    AffReader(const Afflib& afflib, AFFILE* file) : afflib_(afflib), file_(file) {}
    ~AffReader() override { afflib_.close(file_); }
    AffReader(const AffReader&) = delete;
    AffReader& operator=(const AffReader&) = delete;

    int64_t Read(uint64_t offset, uint8_t* buffer, size_t size, std::string& why) override
    {
        if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
        errno = 0;
        if (afflib_.seek(file_, static_cast<int64_t>(offset), SEEK_SET) != offset) {
            why = "afflib cannot seek to byte " + std::to_string(offset);
            return -1;
        }
        const ssize_t got = afflib_.read(file_, buffer, static_cast<ssize_t>(size));
        if (got < 0) why = std::string("afflib: ") + (errno != 0 ? std::strerror(errno) : "a page is unreadable");
        return got;
    }

private:
    const Afflib& afflib_;
    AFFILE* file_;
};

// afflib keeps 32 pages in each file's cache by default, 512 MiB at 16 MiB
// a page; a reader needs the page it is in, and the pool has several. afflib
// takes the number from its environment when a file opens (an examiner's own
// setting stays).
constexpr const char* kCachedPages = "2";
// Pages that a forward read may skip and still be read ahead: any read in a
// page unpacks all of it, so the index blocks, read in volume order, have
// their pages unpacked ahead too.
constexpr uint64_t kForwardGapPages = 2;
// A read ahead takes a page at a time, so that no two workers unpack one.
constexpr int kLargestSlice = 64 << 20;

AFFILE* Open(const Afflib& afflib, const std::string& path)
{
    return afflib.open(path.c_str(), O_RDONLY, 0);
}

std::unique_ptr<FormReader> OpenReader(const Afflib& afflib, const std::string& path)
{
    AFFILE* file = Open(afflib, path);
    if (file == nullptr) return nullptr;
    return std::make_unique<AffReader>(afflib, file);
}

}  // namespace

std::unique_ptr<Media> OpenAffMedia(const char* path, int& error)
{
    const std::string resolved = PlatformResolvedPath(path);
    std::string why;
    const Afflib* afflib = LoadAfflib(why);
    if (afflib == nullptr) {
        error = ENOSYS;
        std::fprintf(stderr, "rawtree: cannot load afflib to read the AFF image %s: %s\n", resolved.c_str(),
                     why.c_str());
        return nullptr;
    }
    ::setenv(AFFLIB_CACHE_PAGES, kCachedPages, 0);  // before any reader's thread starts
    errno = 0;
    AFFILE* file = Open(*afflib, resolved);
    if (file == nullptr) {
        error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "rawtree: afflib cannot open the AFF image %s: %s\n", resolved.c_str(),
                     std::strerror(error));
        return nullptr;
    }
    const int64_t bytes = afflib->imageSize(file);
    if (bytes < 0) {
        afflib->close(file);
        error = EIO;
        std::fprintf(stderr, "rawtree: afflib cannot tell the media size of the AFF image %s\n", resolved.c_str());
        return nullptr;
    }
    SayForm(path, "an AFF image", static_cast<uint64_t>(bytes));
    const int page = afflib->pageSize(file);
    const size_t slice = page > 0 && page <= kLargestSlice ? static_cast<size_t>(page) : size_t{1} << 20;
    return std::make_unique<PooledMedia>(
        static_cast<uint64_t>(bytes), std::make_unique<AffReader>(*afflib, file),
        [afflib, resolved] { return OpenReader(*afflib, resolved); },
        kReadersPerImage, "the AFF image", slice, kForwardGapPages);
}
