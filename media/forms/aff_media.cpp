#include "media/forms/aff_media.h"

#include <afflib/afflib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>

#include "media/byte_span.h"
#include "media/form_media.h"
#include "media/forms/split_media.h"
#include "media/platform/loaded_library.h"
#include "media/chunked_media.h"
#include "media/platform/platform.h"
#include "media/platform/visible_text.h"

namespace {

// afflib's functions, from the library loaded at the first AFF image: linked,
// it would bring curl, GnuTLS, Kerberos and LDAP into every run, some 6.5 MiB
// resident. Its headers give the functions' types.
#define AFFLIB_FUNCTIONS(F)        \
    F(open, af_open)               \
    F(close, af_close)             \
    F(seek, af_seek)               \
    F(read, af_read)               \
    F(imageSize, af_get_imagesize) \
    F(pageSize, af_get_pagesize)

struct Afflib {
    AFFLIB_FUNCTIONS(RAWTREE_FUNCTION_MEMBER)
};

bool Find(void* library, Afflib& table)
{
    return AFFLIB_FUNCTIONS(RAWTREE_FIND_FUNCTION) true;
}

// Debian's soname of afflib.
constexpr const char* kAfflibName = "libafflib.so.0";

// Process-wide, as the loaded library is: set at each AFF image's open, before
// any reader's thread starts, to the one table the process keeps.
const Afflib* afflib = nullptr;

// afflib keeps 32 pages in each file's cache by default, 512 MiB at 16 MiB a
// page. Here each page is unpacked once, into the cache below that every
// reader shares, so a file needs only the page being read. afflib takes the
// number from its environment when a file opens (an examiner's own setting
// stays).
constexpr const char* kCachedPages = "1";
// Pages kept unpacked for the reads that come back to them, and for those
// unpacked ahead of the reads, in parallel: 8 pages of 16 MiB take 128 MiB.
constexpr uint64_t kCacheBytes = uint64_t{128} << 20;
// The most raw pieces of an AFM looked at.
constexpr size_t kMostAfmPieces = 100000;
constexpr unsigned kHelpers = 4;
// afflib writes pages of 16 MiB unless told otherwise (affconvert -s); a
// larger page than this is refused before afflib allocates it in each file.
constexpr uint64_t kLargestPage = uint64_t{64} << 20;

// An AFF file: its signature, then segments: "AFF\0", its name's length,
// its data's length and its argument (big-endian), the name, the data, and
// "ATT\0" with the segment's length.
constexpr size_t kSegmentHead = 16, kSegmentTail = 8, kLongestSegmentName = 64;
// The metadata segments come before the pages; this many are looked at.
constexpr size_t kSegmentsLooked = 1024;

// What afflib will take from the image before it reads any page.
struct AffPlan {
    uint64_t pageBytes = 0;  // 0: the image gives none
    bool afm = false;        // its data lies in raw pieces beside it
    std::string extension;   // the first raw piece's
};

std::string SegmentData(PlatformFile* file, uint64_t at, uint32_t bytes)
{
    std::string data(std::min<uint32_t>(bytes, 16), '\0');
    data.resize(PlatformReadAt(file, at, reinterpret_cast<uint8_t*>(data.data()), data.size()));
    return data.substr(0, data.find('\0'));
}

AffPlan ReadPlan(const std::string& path)
{
    AffPlan plan;
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    uint64_t fileBytes = 0;
    if (file == nullptr || !PlatformVolumeSize(file, fileBytes)) {
        if (file != nullptr) PlatformClose(file);
        return plan;
    }
    uint64_t at = sizeof AFF_SIGNATURE;
    for (size_t looked = 0; looked < kSegmentsLooked && at < fileBytes; ++looked) {
        uint8_t head[kSegmentHead + kLongestSegmentName] = {};
        const ByteSpan bytes{head, PlatformReadAt(file, at, head, sizeof head)};
        if (!Fits(bytes, 0, kSegmentHead) || std::memcmp(head, "AFF", 4) != 0) break;
        const uint32_t nameBytes = LoadU32BigEndian(bytes, 4), dataBytes = LoadU32BigEndian(bytes, 8);
        if (nameBytes > kLongestSegmentName || !Fits(bytes, kSegmentHead, nameBytes)) break;
        const std::string name(reinterpret_cast<const char*>(head) + kSegmentHead, nameBytes);
        if (name.compare(0, 4, "page") == 0 && name.size() > 4 && name[4] >= '0' && name[4] <= '9') break;
        const uint64_t data = at + kSegmentHead + nameBytes;
        if (name == "pagesize" || name == "segsize") plan.pageBytes = LoadU32BigEndian(bytes, 12);
        if (name == "aff_file_type") plan.afm = SegmentData(file, data, dataBytes) == "AFM";
        if (name == "raw_image_file_extension") plan.extension = SegmentData(file, data, dataBytes);
        at = data + dataBytes + kSegmentTail;
    }
    PlatformClose(file);
    return plan;
}

// Why an AFM's raw pieces cannot be read: afflib opens every one there is
// beside it, in order, and a FIFO's open would wait for a writer. Empty when
// they can.
std::string AfmPiecesProblem(const std::string& path, const std::string& extension)
{
    const size_t dot = path.rfind('.');
    if (extension.empty() || dot == std::string::npos || path.find('/', dot) != std::string::npos) return {};
    std::string piece = path.substr(0, dot + 1) + extension;
    for (size_t count = 0; !piece.empty() && count < kMostAfmPieces; ++count, piece = NextSplitPiece(piece)) {
        const std::string problem = CompanionProblem(piece, "the AFM's raw piece");
        if (problem == "is missing") return {};
        if (!problem.empty()) return "the AFM's raw piece " + piece + " " + problem;
    }
    return {};
}

AFFILE* Open(const std::string& path)
{
    return afflib->open(path.c_str(), O_RDONLY, 0);
}

// The AFFILEs open on the image: afflib keeps a file position and a page in
// each, so a thread unpacking a page borrows one for itself.
class AffFiles {
public:
    AffFiles(std::string path, AFFILE* first) : path_(std::move(path)) { idle_.push_back(first); }
    ~AffFiles()
    {
        for (AFFILE* file : idle_) afflib->close(file);
    }
    AffFiles(const AffFiles&) = delete;
    AffFiles& operator=(const AffFiles&) = delete;

    // Reads [offset, offset + size) whole through a file of its own; false
    // when afflib gives less (errno tells why).
    bool Read(uint64_t offset, uint8_t* buffer, size_t size)
    {
        AFFILE* file = Borrow();
        if (file == nullptr) return false;
        errno = 0;
        bool read = offset <= static_cast<uint64_t>(INT64_MAX) &&
                    afflib->seek(file, static_cast<int64_t>(offset), SEEK_SET) == offset;
        if (read) {
            const ssize_t got = afflib->read(file, buffer, static_cast<ssize_t>(size));
            read = got >= 0 && static_cast<size_t>(got) == size;
        }
        if (!read && errno == 0) errno = EIO;
        Return(file);
        return read;
    }

private:
    AFFILE* Borrow()
    {
        {
            const std::lock_guard<std::mutex> held(lock_);
            if (!idle_.empty()) {
                AFFILE* file = idle_.back();
                idle_.pop_back();
                return file;
            }
        }
        // One more: at most one for each helper and each reading thread.
        return Open(path_);
    }
    void Return(AFFILE* file)
    {
        const std::lock_guard<std::mutex> held(lock_);
        idle_.push_back(file);
    }

    const std::string path_;
    std::mutex lock_;
    std::vector<AFFILE*> idle_;
};

// The image read a page at a time, each page unpacked once for every reader;
// a page afflib cannot give fails its own bytes' reads, as a bad sector does.
class AffImage final : public Media {
public:
    AffImage(std::string path, AFFILE* first, uint64_t bytes, uint64_t pageBytes)
        : files_(std::move(path), first), bytes_(bytes),
          pages_(bytes, pageBytes,
                 [this, pageBytes](uint64_t page, std::vector<uint8_t>& out) {
                     const uint64_t start = page * pageBytes;
                     out.resize(static_cast<size_t>(std::min(pageBytes, bytes_ - start)));
                     return files_.Read(start, out.data(), out.size());
                 },
                 kHelpers, kCacheBytes)
    {
    }
    ~AffImage() override
    {
        const size_t bad = pages_.DamagedChunks();
        if (bad > 0)
            std::fprintf(stderr, "rawtree: %s page%s of the AFF image could not be read, and read as bad sectors\n",
                         GroupedNumber(bad).c_str(), bad == 1 ? "" : "s");
    }
    std::optional<uint64_t> Size() const override { return bytes_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        const int saved = PlatformLastError();
        const size_t got = pages_.ReadAt(offset, buffer, size);
        PlatformSetLastError(got < std::min<uint64_t>(size, offset < bytes_ ? bytes_ - offset : 0)
                                 ? PlatformReadFailure()
                                 : saved);
        return got;
    }
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return pages_.ReadAtIfCached(offset, buffer, size);
    }
    bool IsInMemory(uint64_t offset, size_t size) override { return pages_.IsKept(offset, size); }
    void WillRead(uint64_t offset, uint64_t size) override { pages_.WillRead(offset, size); }

private:
    AffFiles files_;
    const uint64_t bytes_;
    ChunkedMedia pages_;  // after files_, which its helpers read through
};

}  // namespace

std::unique_ptr<Media> OpenAffMedia(const char* path, int& error)
{
    const std::string resolved = PlatformResolvedPath(path);
    afflib = LoadFormLibrary<Afflib>(kAfflibName, Find, "afflib", "the AFF image", resolved, error);
    if (afflib == nullptr) return nullptr;
    ::setenv(AFFLIB_CACHE_PAGES, kCachedPages, 0);  // before any reader's thread starts
    const AffPlan plan = ReadPlan(resolved);
    if (plan.pageBytes > kLargestPage) {
        error = EFBIG;
        std::fprintf(stderr, "rawtree: the AFF image %s has pages of %s bytes, past the %s that rawtree reads\n",
                     VisibleText(resolved).c_str(), GroupedNumber(plan.pageBytes).c_str(),
                     SizeInWords(kLargestPage).c_str());
        return nullptr;
    }
    if (const std::string problem = plan.afm ? AfmPiecesProblem(resolved, plan.extension) : ""; !problem.empty()) {
        error = ESPIPE;
        std::fprintf(stderr, "rawtree: %s\n", VisibleText(problem).c_str());
        return nullptr;
    }
    errno = 0;
    AFFILE* file = Open(resolved);
    if (file == nullptr) {
        error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "rawtree: afflib cannot open the AFF image %s: %s\n", VisibleText(resolved).c_str(),
                     std::strerror(error));
        return nullptr;
    }
    const int64_t bytes = afflib->imageSize(file);
    if (bytes < 0) {
        afflib->close(file);
        error = EIO;
        std::fprintf(stderr, "rawtree: afflib cannot tell the media size of the AFF image %s\n",
                     VisibleText(resolved).c_str());
        return nullptr;
    }
    SayForm(path, "an AFF image", static_cast<uint64_t>(bytes));
    const int page = afflib->pageSize(file);
    const uint64_t pageBytes =
        page > 0 && static_cast<uint64_t>(page) <= kLargestPage ? static_cast<uint64_t>(page) : uint64_t{1} << 20;
    return std::make_unique<AffImage>(resolved, file, static_cast<uint64_t>(bytes), pageBytes);
}
