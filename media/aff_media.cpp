#include "media/aff_media.h"

#include <afflib/afflib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "media/form_media.h"
#include "media/pooled_media.h"
#include "media/platform.h"

namespace {

// One AFFILE: afflib keeps a file position and a page cache in it, so each
// reader has its own.
class AffReader final : public FormReader {
public:
    explicit AffReader(AFFILE* file) : file_(file) {}
    ~AffReader() override { af_close(file_); }
    AffReader(const AffReader&) = delete;
    AffReader& operator=(const AffReader&) = delete;

    int64_t Read(uint64_t offset, uint8_t* buffer, size_t size, std::string& why) override
    {
        if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
        errno = 0;
        if (af_seek(file_, static_cast<int64_t>(offset), SEEK_SET) != offset) {
            why = "afflib cannot seek to byte " + std::to_string(offset);
            return -1;
        }
        const ssize_t got = af_read(file_, buffer, static_cast<ssize_t>(size));
        if (got < 0) why = std::string("afflib: ") + (errno != 0 ? std::strerror(errno) : "a page is unreadable");
        return got;
    }

private:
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

AFFILE* Open(const std::string& path)
{
    return af_open(path.c_str(), O_RDONLY, 0);
}

std::unique_ptr<FormReader> OpenReader(const std::string& path)
{
    AFFILE* file = Open(path);
    if (file == nullptr) return nullptr;
    return std::make_unique<AffReader>(file);
}

}  // namespace

std::unique_ptr<Media> OpenAffMedia(const char* path, int& error)
{
    const std::string resolved = PlatformResolvedPath(path);
    ::setenv(AFFLIB_CACHE_PAGES, kCachedPages, 0);  // before any reader's thread starts
    errno = 0;
    AFFILE* file = Open(resolved);
    if (file == nullptr) {
        error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "rawtree: afflib cannot open the AFF image %s: %s\n", resolved.c_str(),
                     std::strerror(error));
        return nullptr;
    }
    const int64_t bytes = af_get_imagesize(file);
    if (bytes < 0) {
        af_close(file);
        error = EIO;
        std::fprintf(stderr, "rawtree: afflib cannot tell the media size of the AFF image %s\n", resolved.c_str());
        return nullptr;
    }
    SayForm(path, "an AFF image", static_cast<uint64_t>(bytes));
    const int page = af_get_pagesize(file);
    const size_t slice = page > 0 && page <= kLargestSlice ? static_cast<size_t>(page) : size_t{1} << 20;
    return std::make_unique<PooledMedia>(
        static_cast<uint64_t>(bytes), std::make_unique<AffReader>(file), [resolved] { return OpenReader(resolved); },
        kReadersPerImage, "the AFF image", slice, kForwardGapPages);
}
