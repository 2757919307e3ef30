#include "media/forms/aff_media.h"

#include <afflib/afflib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <deque>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "media/byte_span.h"
#include "media/form_media.h"
#ifdef RAWTREE_EWF
#include "media/zlib_streams.h"
#endif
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
// Helpers unpacking pieces, and builders checking pages ahead: one of each
// for each processor the run may use but one, up to this many; each holds a
// piece or two and the stored bytes of the page it inflates.
constexpr unsigned kMostHelpers = 64;
// The pieces that zlib pages are kept and read in; a page inflates whole
// the first time, and later a piece from the mark at its start. The marks and
// stored bytes kept for the pages used last take at most kMarksBudget.
constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
constexpr uint64_t kMarksBudget = uint64_t{128} << 20;
// afflib writes pages of 16 MiB unless told otherwise (affconvert -s); a
// larger page than this is refused before afflib allocates it in each file.
constexpr uint64_t kLargestPage = uint64_t{64} << 20;

// An AFF file: its signature, then segments: "AFF\0", its name's length,
// its data's length and its argument (big-endian), the name, the data, and
// "ATT\0" with the segment's length.
constexpr size_t kSegmentHead = 16, kSegmentTail = 8, kLongestSegmentName = 64;
// The metadata segments come before the pages; this many are looked at.
constexpr size_t kSegmentsLooked = 1024;
// The most segments walked to find the pages rawtree inflates itself (a page
// and a few hashes of it each); past them every page is read through afflib.
constexpr size_t kMostSegments = size_t{1} << 18;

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

// Where a zlib page's stored bytes lie in the file: rawtree reads and
// inflates those itself, on any thread.
struct StoredPage {
    uint64_t at = 0;
    uint32_t bytes = 0;
};
using StoredPages = std::unordered_map<uint64_t, StoredPage>;

// The page number a segment's name gives ("page" and a number written as
// afflib writes it), or -1 when it names no page; -2 when it names one in a
// way afflib may read otherwise (a leading zero, the older "seg").
int64_t PageNumber(const std::string& name)
{
    const bool page = name.compare(0, 4, "page") == 0, seg = name.compare(0, 3, "seg") == 0;
    const size_t digits = page ? 4 : seg ? 3 : 0;
    if (digits == 0 || name.size() == digits || name[digits] < '0' || name[digits] > '9') return -1;
    const size_t end = name.find_first_not_of("0123456789", digits);
    if (end != std::string::npos) return -1;  // page7_md5 and the like
    if (seg || (name[digits] == '0' && name.size() > digits + 1) || name.size() - digits > 15) return -2;
    return std::stoll(name.substr(digits));
}

// The zlib pages of a plain AFF file, found by walking all its segments.
// Empty, so that afflib reads every page, where anything is not as afflib
// writes it: a segment that does not end where its head says, a page named
// twice or otherwise, an encrypted or signed image, a walk that is too long.
StoredPages FindStoredPages(PlatformFile* file, uint64_t fileBytes, uint64_t pageBytes)
{
    StoredPages pages;
    uint64_t at = sizeof AFF_SIGNATURE;
    for (size_t walked = 0; at < fileBytes; ++walked) {
        uint8_t head[kSegmentHead + kLongestSegmentName] = {}, tail[kSegmentTail] = {};
        const ByteSpan bytes{head, PlatformReadAt(file, at, head, sizeof head)};
        if (walked == kMostSegments || !Fits(bytes, 0, kSegmentHead) || std::memcmp(head, "AFF", 4) != 0) return {};
        const uint32_t nameBytes = LoadU32BigEndian(bytes, 4), dataBytes = LoadU32BigEndian(bytes, 8);
        const uint32_t flags = LoadU32BigEndian(bytes, 12);
        if (nameBytes > kLongestSegmentName || !Fits(bytes, kSegmentHead, nameBytes)) return {};
        const std::string name(reinterpret_cast<const char*>(head) + kSegmentHead, nameBytes);
        const uint64_t data = at + kSegmentHead + nameBytes, end = data + dataBytes + kSegmentTail;
        if (PlatformReadAt(file, data + dataBytes, tail, sizeof tail) != sizeof tail ||
            std::memcmp(tail, "ATT", 4) != 0 || LoadU32BigEndian({tail, sizeof tail}, 4) != end - at)
            return {};
        if (name.find('/') != std::string::npos || name.compare(0, 6, "affkey") == 0) return {};
        const int64_t page = PageNumber(name);
        if (page == -2 || (page >= 0 && pages.count(static_cast<uint64_t>(page)) != 0)) return {};
        // Deflated with zlib (at its most or not); other pages go through afflib.
        if (page >= 0 && (flags & ~uint32_t{AF_PAGE_COMP_MAX}) == AF_PAGE_COMPRESSED && dataBytes <= pageBytes)
            pages[static_cast<uint64_t>(page)] = {data, dataBytes};
        else if (page >= 0)
            pages[static_cast<uint64_t>(page)] = {};
        at = end;
    }
    return pages;
}

uint32_t Adler32Combined(uint32_t before, const uint8_t* bytes, size_t size)
{
    return static_cast<uint32_t>(adler32_combine(before, Adler32(bytes, size), static_cast<z_off_t>(size)));
}

// A place in a page's zlib stream at a piece's start: the inflate stream as
// it stood there (its window, its place in the block), copied, so that the
// piece inflates again from there and no earlier. Ended when dropped (a
// stream never set up, all zeros, ends as nothing).
struct StreamCopy {
    void operator()(z_stream* z) const
    {
        inflateEnd(z);
        delete z;
    }
};
using Mark = std::unique_ptr<z_stream, StreamCopy>;
// A mark's size: the stream, zlib's state and its window of 32 KiB.
constexpr uint64_t kMarkBytes = sizeof(z_stream) + (uint64_t{40} << 10);

// A page that inflated whole and checked out: its stored bytes, kept so that
// what inflates from its marks is what was checked (the marks point into
// them), and a mark at each piece's start but the first.
struct MarkedPage {
    std::vector<uint8_t> stored;
    std::vector<Mark> marks;  // marks[k - 1] at piece k
    uint64_t Bytes() const { return stored.capacity() + marks.capacity() * (sizeof(Mark) + kMarkBytes); }
};

constexpr size_t kZlibHeader = 2, kZlibTrailer = 4;

// Fills size bytes from the stream, into out; false if they do not come
// (the stream ends before, or is damaged).
bool InflateInto(z_stream& z, uint8_t* out, size_t size)
{
    z.next_out = out;
    z.avail_out = static_cast<uInt>(size);
    int result = Z_OK;
    while (result == Z_OK && z.avail_out > 0) result = inflate(&z, Z_NO_FLUSH);  // progress, or not Z_OK
    return z.avail_out == 0 && (result == Z_OK || result == Z_STREAM_END);
}

// Inflates a page's zlib stream a piece at a time through room (pieceBytes
// long), copying what lies in [offset, offset + out.size()) into out, and
// marking each piece's start; true when it fills its page exactly and its
// Adler-32 checks out (else afflib reads the page). Holds a piece, not the
// page.
bool InflateMarked(MarkedPage& page, size_t pageBytes, size_t pieceBytes, std::vector<uint8_t>& room, size_t offset,
                   std::vector<uint8_t>& out)
{
    const std::vector<uint8_t>& stored = page.stored;
    if (stored.size() < kZlibHeader + kZlibTrailer || pageBytes > UINT32_MAX || pieceBytes == 0) return false;
    const unsigned method = stored[0], flags = stored[1];
    // Deflate, a window of 32 KiB, as zlib's compress writes; no preset dictionary.
    if (method != 0x78 || (method * 256 + flags) % 31 != 0 || (flags & 0x20) != 0) return false;
    const Mark z(new z_stream{});
    if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) return false;
    z->next_in = const_cast<Bytef*>(stored.data() + kZlibHeader);
    z->avail_in = static_cast<uInt>(stored.size() - kZlibHeader);
    room.resize(std::min(pieceBytes, pageBytes));
    uint32_t adler = 1;
    page.marks.clear();
    for (size_t at = 0; at < pageBytes; at += pieceBytes) {
        const size_t size = std::min(pieceBytes, pageBytes - at);
        if (at > 0) {
            page.marks.emplace_back(new z_stream{});
            if (inflateCopy(page.marks.back().get(), z.get()) != Z_OK) return false;
        }
        if (!InflateInto(*z, room.data(), size)) return false;
        adler = at == 0 ? Adler32(room.data(), size) : Adler32Combined(adler, room.data(), size);
        const size_t from = std::max(at, offset), to = std::min(at + size, offset + out.size());
        if (from < to) std::memcpy(out.data() + (from - offset), room.data() + (from - at), to - from);
    }
    // The stream must end where the page does, its Adler-32 after it.
    uint8_t probe = 0;
    z->next_out = &probe;
    z->avail_out = 1;
    const bool ended = inflate(z.get(), Z_NO_FLUSH) == Z_STREAM_END && z->avail_out == 1 && z->avail_in >= kZlibTrailer;
    return ended && adler == LoadU32BigEndian({z->next_in, kZlibTrailer}, 0);
}

// Inflates out's bytes, from offset in a page that checked out, from the
// mark before them; false if they do not come.
bool InflateFromMark(const MarkedPage& page, size_t pieceBytes, size_t offset, std::vector<uint8_t>& out)
{
    const size_t piece = std::min(offset / pieceBytes, page.marks.size());
    const Mark z(new z_stream{});
    bool ok = true;
    if (piece == 0) {
        ok = inflateInit2(z.get(), -MAX_WBITS) == Z_OK;
        z->next_in = const_cast<Bytef*>(page.stored.data() + kZlibHeader);
        z->avail_in = static_cast<uInt>(page.stored.size() - kZlibHeader);
    } else {
        // Copied, as other threads inflate from the same mark.
        ok = inflateCopy(z.get(), page.marks[piece - 1].get()) == Z_OK;
    }
    // The bytes from the mark to offset, made and dropped.
    size_t skip = offset - piece * pieceBytes;
    std::vector<uint8_t> skipped(std::min<size_t>(skip, size_t{256} << 10));
    while (ok && skip > 0) {
        const size_t step = std::min(skip, skipped.size());
        ok = InflateInto(*z, skipped.data(), step);
        skip -= step;
    }
    return ok && InflateInto(*z, out.data(), out.size());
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

// The zlib pages that rawtree reads and inflates itself, from any thread: a
// page the first time a piece of it is asked for inflated whole and checked,
// its marks then kept (within kMarksBudget, the pages used last) for its other
// pieces, which inflate from the mark before them.
class PageInflater {
public:
    PageInflater(const std::string& path, uint64_t mediaBytes, uint64_t pageBytes, uint64_t pieceBytes,
                 unsigned builders)
        : file_(PlatformOpenForReading(path.c_str())), mediaBytes_(mediaBytes), pageBytes_(pageBytes),
          pieceBytes_(pieceBytes), pageCount_((mediaBytes + pageBytes - 1) / pageBytes), builderCount_(builders)
    {
        uint64_t fileBytes = 0;
        if (file_ != nullptr && PlatformVolumeSize(file_, fileBytes))
            pages_ = FindStoredPages(file_, fileBytes, pageBytes);
    }
    ~PageInflater()
    {
        {
            const std::lock_guard<std::mutex> held(lock_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& builder : builders_) builder.join();
        if (file_ != nullptr) PlatformClose(file_);
    }
    PageInflater(const PageInflater&) = delete;
    PageInflater& operator=(const PageInflater&) = delete;

    // Whether any page is inflated here (an image of LZMA or stored pages is
    // read by afflib a page at a time, as one of its pages costs it whole).
    bool Any() const
    {
        return std::any_of(pages_.begin(), pages_.end(), [](const auto& page) { return page.second.bytes != 0; });
    }

    // Fills out with the page's bytes from offset, the page pageLength bytes
    // long; false when it is not a zlib page found here, or it does not check out.
    bool Read(uint64_t page, size_t pageLength, size_t offset, std::vector<uint8_t>& out)
    {
        const auto found = pages_.find(page);
        if (found == pages_.end() || found->second.bytes == 0) return false;
        bool filled = false;
        const std::shared_ptr<const MarkedPage> marked = Marked(page, pageLength, offset, out, filled);
        return filled || (marked != nullptr && InflateFromMark(*marked, pieceBytes_, offset, out));
    }

    // Bytes the run will read later: their pages are checked ahead by the
    // builders, in the order announced, while the marks have room for them.
    void WillReadLater(uint64_t offset, uint64_t size)
    {
        if (builderCount_ == 0 || size == 0 || offset >= mediaBytes_) return;
        const uint64_t last = (offset + std::min(size, mediaBytes_ - offset) - 1) / pageBytes_;
        const std::lock_guard<std::mutex> held(lock_);
        const size_t before = ahead_.size();
        for (uint64_t page = offset / pageBytes_; page <= last; ++page) Queue(page);
        if (ahead_.size() > before) StartBuilders();
    }

private:
    struct Entry {
        bool ready = false;  // inflated (or found not to check out)
        std::shared_ptr<const MarkedPage> marked;
        uint64_t bytes = 0;
        std::list<uint64_t>::iterator used;
    };

    // The page's marks, the page inflated here first (and out filled from it)
    // if no other thread has it or is inflating it, or waited for if one is.
    std::shared_ptr<const MarkedPage> Marked(uint64_t page, size_t pageLength, size_t offset,
                                             std::vector<uint8_t>& out, bool& filled)
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (auto entry = entries_.find(page); entry != entries_.end(); entry = entries_.find(page)) {
            if (entry->second.ready) {
                used_.splice(used_.end(), used_, entry->second.used);
                return entry->second.marked;
            }
            inflated_.wait(hold);
        }
        entries_[page];  // being inflated
        QueueAfter(page);
        hold.unlock();
        std::shared_ptr<const MarkedPage> marked = Inflate(pages_.at(page), pageLength, offset, out, filled);
        hold.lock();
        Settle(page, marked);
        return marked;
    }

    // Keeps what a page's inflating gave, the pages used longest ago dropped
    // past the budget. Under lock_.
    void Settle(uint64_t page, const std::shared_ptr<const MarkedPage>& marked)
    {
        Entry& entry = entries_[page];
        entry.ready = true;
        entry.marked = marked;
        entry.bytes = sizeof(Entry) + (marked != nullptr ? marked->Bytes() : 0);
        entry.used = used_.insert(used_.end(), page);
        held_ += entry.bytes;
        while (held_ > kMarksBudget && used_.front() != page) {
            held_ -= entries_[used_.front()].bytes;
            entries_.erase(used_.front());
            used_.pop_front();
        }
        inflated_.notify_all();
    }

    // The pages after one inflated on demand are inflated ahead by the
    // builders, one each, as the passes read on through the image; those
    // before it where the reads go back (the search for a backup boot sector
    // from the image's end). Under lock_.
    void QueueAfter(uint64_t page)
    {
        const bool back = page < lastDemanded_, jump = page > lastDemanded_ + 1;
        lastDemanded_ = page;
        for (uint64_t k = 1; k <= builderCount_; ++k) {
            if (back ? k > page : page + k >= pageCount_) break;
            Queue(back ? page - k : page + k);
        }
        // A read far ahead may be the first of reads going back.
        if (jump) Queue(page - 1);
        StartBuilders();
    }

    // Under lock_.
    void Queue(uint64_t page)
    {
        if (IsStored(page) && entries_.count(page) == 0 && announced_.insert(page).second) ahead_.push_back(page);
    }

    bool IsStored(uint64_t page) const
    {
        const auto found = pages_.find(page);
        return found != pages_.end() && found->second.bytes != 0;
    }

    // Under lock_.
    void StartBuilders()
    {
        if (builders_.empty() && builderCount_ > 0)
            for (unsigned i = 0; i < builderCount_; ++i) builders_.emplace_back([this] { Build(); });
        work_.notify_all();
    }

    void Build()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            work_.wait(hold, [this] { return stopping_ || !ahead_.empty(); });
            if (stopping_) return;
            const uint64_t page = ahead_.front();
            ahead_.pop_front();
            announced_.erase(page);
            // Past the budget, checking ahead would drop pages still to be read.
            const uint64_t holds = PageHeld(page);
            if (entries_.count(page) != 0 || held_ + building_ + holds > kMarksBudget) continue;
            entries_[page];
            building_ += holds;
            hold.unlock();
            std::vector<uint8_t> none;
            bool filled = false;
            const uint64_t length = std::min(pageBytes_, mediaBytes_ - page * pageBytes_);
            std::shared_ptr<const MarkedPage> marked = Inflate(pages_.at(page), static_cast<size_t>(length), 0, none, filled);
            hold.lock();
            building_ -= holds;
            Settle(page, marked);
        }
    }

    // What a page's marks and stored bytes will hold.
    uint64_t PageHeld(uint64_t page) const
    {
        return sizeof(Entry) + pages_.at(page).bytes + pageBytes_ / pieceBytes_ * (sizeof(Mark) + kMarkBytes);
    }

    std::shared_ptr<const MarkedPage> Inflate(const StoredPage& where, size_t pageLength, size_t offset,
                                              std::vector<uint8_t>& out, bool& filled) const
    {
        // A piece's room for each thread that inflates, kept for its next page.
        thread_local std::vector<uint8_t> room;
        auto marked = std::make_shared<MarkedPage>();
        marked->stored.resize(where.bytes);
        if (offset + out.size() > pageLength ||
            PlatformReadAt(file_, where.at, marked->stored.data(), where.bytes) != where.bytes ||
            !InflateMarked(*marked, pageLength, static_cast<size_t>(pieceBytes_), room, offset, out))
            return nullptr;
        filled = true;
        return marked;
    }

    PlatformFile* file_;
    const uint64_t mediaBytes_, pageBytes_, pieceBytes_, pageCount_;
    const unsigned builderCount_;
    StoredPages pages_;  // not changed once found
    std::condition_variable work_;  // pages ahead for the builders, or their end
    std::deque<uint64_t> ahead_;
    std::unordered_set<uint64_t> announced_;  // in ahead_
    uint64_t lastDemanded_ = 0;  // the last page inflated on demand
    bool stopping_ = false;
    std::vector<std::thread> builders_;  // started at the first page inflated
    std::mutex lock_;
    std::condition_variable inflated_;
    std::unordered_map<uint64_t, Entry> entries_;
    std::list<uint64_t> used_;  // the pages ready, the one used longest ago first
    uint64_t held_ = 0;
    uint64_t building_ = 0;  // what the pages the builders check will hold
};

unsigned HelperCount()
{
    const unsigned processors = PlatformProcessorCount();
    return processors <= 1 ? 0 : std::min(processors - 1, kMostHelpers);
}

// The image read a page at a time, each page unpacked once for every reader;
// a page afflib cannot give fails its own bytes' reads, as a bad sector does.
class AffImage final : public Media {
public:
    AffImage(std::string path, AFFILE* first, uint64_t bytes, uint64_t pageBytes)
        : inflater_(path, bytes, pageBytes, kPieceBytes, HelperCount()), files_(std::move(path), first), bytes_(bytes),
          pageBytes_(pageBytes),
          pieceBytes_(inflater_.Any() && pageBytes % kPieceBytes == 0 ? kPieceBytes : pageBytes),
          pieces_(bytes, pieceBytes_, [this](uint64_t piece, std::vector<uint8_t>& out) { return Unpack(piece, out); },
                  HelperCount(), kCacheBytes)
    {
    }
    ~AffImage() override
    {
        // The pages whose pieces reads found damaged.
        const size_t bad = pieces_.DamagedChunks() == 0 ? 0 : std::max<size_t>(1, damagedPages_.size());
        if (bad > 0)
            std::fprintf(stderr, "rawtree: %s page%s of the AFF image could not be read, and read as bad sectors\n",
                         GroupedNumber(bad).c_str(), bad == 1 ? "" : "s");
    }
    std::optional<uint64_t> Size() const override { return bytes_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        // Reads stepping back through the image (the search for a backup boot
        // sector, from its end) have the next reads' pieces unpacked ahead,
        // which reading on ahead cannot do.
        const uint64_t last = lastRead_.exchange(offset, std::memory_order_relaxed);
        if (size > 0 && offset < last && last - offset <= 2 * uint64_t{size}) {
            const uint64_t from = offset > kStepsAhead * size ? offset - kStepsAhead * size : 0;
            pieces_.WillRead(from, offset - from);
        }
        return pieces_.ReadAtAsMedia(offset, buffer, size);
    }
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return pieces_.ReadAtIfCached(offset, buffer, size);
    }
    bool IsInMemory(uint64_t offset, size_t size) override { return pieces_.IsKept(offset, size); }
    void WillRead(uint64_t offset, uint64_t size) override { pieces_.WillRead(offset, size); }
    void WillReadLater(uint64_t offset, uint64_t size) override { inflater_.WillReadLater(offset, size); }

private:
    // A piece inflated here, or read through afflib.
    bool Unpack(uint64_t piece, std::vector<uint8_t>& out)
    {
        const uint64_t start = piece * pieceBytes_, page = start / pageBytes_;
        const uint64_t pageLength = std::min(pageBytes_, bytes_ - page * pageBytes_);
        out.resize(static_cast<size_t>(std::min(pieceBytes_, bytes_ - start)));
        if (inflater_.Read(page, static_cast<size_t>(pageLength), static_cast<size_t>(start % pageBytes_), out) ||
            files_.Read(start, out.data(), out.size()))
            return true;
        const std::lock_guard<std::mutex> held(damagedLock_);
        damagedPages_.insert(page);
        return false;
    }

    PageInflater inflater_;
    AffFiles files_;
    const uint64_t bytes_, pageBytes_, pieceBytes_;
    static constexpr uint64_t kStepsAhead = 4;
    std::atomic<uint64_t> lastRead_{0};
    std::mutex damagedLock_;
    std::set<uint64_t> damagedPages_;
    ChunkedMedia pieces_;  // last, as its helpers read through the rest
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
