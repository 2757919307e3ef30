#include "media/forms/split_media.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <mutex>
#include <vector>

#include "media/form_media.h"
#include "media/forms/piece_reads.h"
#include "media/platform/platform.h"
#include "media/platform/visible_text.h"

namespace {

// The pieces' names run out long before this; it bounds the table all the same.
constexpr size_t kMostPieces = 1000000;
// How many names past a missing piece are looked for before the set is
// taken to end there.
constexpr size_t kMostMissingInARow = 8;
// Pieces held open at once: a set of thousands stays within the open file limit.
constexpr size_t kOpenPieces = 32;
// Missing pieces named one by one; the rest are counted.
constexpr size_t kMissingNamed = 10;

constexpr size_t kShortestSuffix = 2;
constexpr size_t kLongestSuffix = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Where the piece number starts in name: after its last dot, in its last
// component. npos when the suffix is no piece number's.
size_t SuffixStart(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) return std::string::npos;
    const size_t length = name.size() - dot - 1;
    if (length < kShortestSuffix || length > kLongestSuffix || dot == 0) return std::string::npos;
    const std::string suffix = name.substr(dot + 1);
    const bool digits = std::all_of(suffix.begin(), suffix.end(), IsDigit);
    const bool lower = std::all_of(suffix.begin(), suffix.end(), IsLower);
    const bool upper = std::all_of(suffix.begin(), suffix.end(), IsUpper);
    return digits || lower || upper ? dot + 1 : std::string::npos;
}

struct Piece {
    std::string path;
    uint64_t start;
    uint64_t bytes;
    bool missing;
};

class SplitImage final : public Media {
public:
    SplitImage(std::vector<Piece> pieces, uint64_t bytes) : pieces_(std::move(pieces)), bytes_(bytes) {}
    ~SplitImage() override
    {
        for (Open& open : open_) PlatformClose(open.file);
    }
    SplitImage(const SplitImage&) = delete;
    SplitImage& operator=(const SplitImage&) = delete;

    std::optional<uint64_t> Size() const override { return bytes_; }

    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override { return Read(offset, buffer, size, false); }

    // Each piece is a raw file: what its page cache holds is read as a raw file's is.
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return Read(offset, buffer, size, true);
    }

private:
    size_t Read(uint64_t offset, uint8_t* buffer, size_t size, bool cachedOnly)
    {
        return ReadPieces(pieces_, bytes_, offset, buffer, size, cachedOnly,
                          [&](const Piece& piece, uint64_t inPiece, uint8_t* into, size_t want) -> size_t {
                              if (piece.missing) return 0;
                              const size_t index = static_cast<size_t>(&piece - pieces_.data());
                              return ReadPiece(index, inPiece, into, want, cachedOnly);
                          });
    }

    struct Open {
        size_t piece;
        PlatformFile* file;
        size_t readers;
    };

    // Reads from one piece's file, opened when first needed and kept among
    // the last few used.
    size_t ReadPiece(size_t index, uint64_t offset, uint8_t* buffer, size_t size, bool cachedOnly)
    {
        std::list<Open>::iterator entry;
        {
            const std::lock_guard<std::mutex> held(lock_);
            entry = std::find_if(open_.begin(), open_.end(), [index](const Open& o) { return o.piece == index; });
            if (entry == open_.end()) {
                PlatformFile* file = PlatformOpenForReading(pieces_[index].path.c_str());
                if (file == nullptr) return 0;
                open_.push_front(Open{index, file, 0});
                entry = open_.begin();
                // The least recently used piece that no read holds goes.
                for (auto old = std::prev(open_.end()); open_.size() > kOpenPieces && old != open_.begin();) {
                    const auto before = std::prev(old);
                    if (old->readers == 0) {
                        PlatformClose(old->file);
                        open_.erase(old);
                    }
                    old = before;
                }
            } else {
                open_.splice(open_.begin(), open_, entry);
            }
            ++entry->readers;
        }
        const size_t got = cachedOnly ? PlatformReadAtIfCached(entry->file, offset, buffer, size)
                                      : PlatformReadAt(entry->file, offset, buffer, size);
        const std::lock_guard<std::mutex> held(lock_);
        --entry->readers;
        return got;
    }

    const std::vector<Piece> pieces_;
    const uint64_t bytes_;
    std::mutex lock_;
    std::list<Open> open_;  // most recently used first
};

// The size of the file at path, or false when it is not there or tells none;
// refused is set to why a file there cannot be a piece (a FIFO, a socket).
bool PieceSize(const std::string& path, uint64_t& bytes, std::string& refused)
{
    const std::string problem = CompanionProblem(path, "the split image's piece");
    if (problem == "is missing") return false;
    if (!problem.empty()) {
        refused = "the split image's piece " + path + " " + problem;
        return false;
    }
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    if (file == nullptr) return false;
    const bool known = PlatformVolumeSize(file, bytes);
    PlatformClose(file);
    return known;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsFirstSplitPiece(const std::string& name)
{
    const size_t start = SuffixStart(name);
    if (start == std::string::npos) return false;
    const std::string suffix = name.substr(start);
    if (IsDigit(suffix[0])) {
        // 000 or 001
        return suffix.find_first_not_of('0') == std::string::npos ||
               (suffix.find_first_not_of('0') == suffix.size() - 1 && suffix.back() == '1');
    }
    return suffix.find_first_not_of(suffix[0]) == std::string::npos && (suffix[0] == 'a' || suffix[0] == 'A');
}

std::string NextSplitPiece(const std::string& name)
{
    const size_t start = SuffixStart(name);
    if (start == std::string::npos) return {};
    std::string next = name;
    for (size_t i = next.size(); i-- > start;) {
        char& c = next[i];
        const char last = IsDigit(c) ? '9' : IsLower(c) ? 'z' : 'Z';
        const char first = IsDigit(c) ? '0' : IsLower(c) ? 'a' : 'A';
        if (c != last) {
            ++c;
            return next;
        }
        c = first;
    }
    return {};  // the naming has run out
}

namespace {

// No disk holds more; a larger total is a crafted set's.
constexpr uint64_t kMostSplitBytes = uint64_t{1} << 63;

// total + bytes, or past kMostSplitBytes where it would pass it; total is not past it.
uint64_t SaturatingTotal(uint64_t total, uint64_t bytes)
{
    return bytes > kMostSplitBytes - total ? kMostSplitBytes + 1 : total + bytes;
}

// Says why the set is refused; nullptr.
std::unique_ptr<Media> Refused(const std::string& why, bool& refused, int& error, int code)
{
    std::fprintf(stderr, "rawtree: %s\n", VisibleText(why).c_str());
    refused = true;
    error = code;
    return nullptr;
}

}  // namespace

std::unique_ptr<Media> OpenSplitMedia(const char* path, bool& refused, int& error)
{
    refused = false;
    const std::string first = PlatformResolvedPath(path);
    if (!IsFirstSplitPiece(first)) return nullptr;
    uint64_t bytes = 0;
    uint64_t second = 0;
    std::string problem;
    if (!PieceSize(first, bytes, problem) || !PieceSize(NextSplitPiece(first), second, problem))
        return problem.empty() ? nullptr : Refused(problem, refused, error, PlatformReadFailure());

    std::vector<Piece> pieces{Piece{first, 0, bytes, false}};
    const uint64_t pieceBytes = bytes;  // what a missing piece is taken to hold
    uint64_t total = bytes;
    std::vector<size_t> missing;
    std::string name = first;
    while (pieces.size() < kMostPieces) {
        std::vector<std::string> skipped;
        uint64_t size = 0;
        bool found = false;
        for (size_t look = 0; look <= kMostMissingInARow; ++look) {
            name = NextSplitPiece(name);
            if (name.empty()) break;
            if (PieceSize(name, size, problem)) {
                found = true;
                break;
            }
            if (!problem.empty()) return Refused(problem, refused, error, PlatformReadFailure());
            skipped.push_back(name);
        }
        if (!found) break;
        for (const std::string& gap : skipped) {
            missing.push_back(pieces.size());
            pieces.push_back(Piece{gap, total, pieceBytes, true});
            total = SaturatingTotal(total, pieceBytes);
        }
        pieces.push_back(Piece{name, total, size, false});
        total = SaturatingTotal(total, size);
        if (total > kMostSplitBytes)
            return Refused("the split image's pieces " + BaseName(first) + " to " + BaseName(name) +
                               " hold more than 2^63 bytes, more than any disk; it is not read",
                           refused, error, PlatformReadFailure());
    }
    // Empty pieces hold no byte; the search for a byte's piece skips them.
    std::vector<Piece> holding;
    for (const Piece& piece : pieces)
        if (piece.bytes > 0) holding.push_back(piece);
    if (holding.empty()) holding.push_back(Piece{first, 0, 0, false});

    SayForm(path,
            "a split raw image (" + GroupedNumber(pieces.size()) + " pieces, " + BaseName(first) + " to " +
                BaseName(pieces.back().path) + ")",
            total);
    for (size_t i = 0; i < missing.size() && i < kMissingNamed; ++i) {
        const Piece& piece = pieces[missing[i]];
        std::fprintf(stderr,
                     "rawtree: the split image's piece %s is missing; its %s bytes from byte %s read as bad sectors\n",
                     VisibleText(piece.path).c_str(), GroupedNumber(piece.bytes).c_str(), GroupedNumber(piece.start).c_str());
    }
    if (missing.size() > kMissingNamed)
        std::fprintf(stderr, "rawtree: %s more pieces of the split image are missing, and read as bad sectors\n",
                     GroupedNumber(missing.size() - kMissingNamed).c_str());
    if (pieces.size() == kMostPieces)
        std::fprintf(stderr, "rawtree: the split image has more than %s pieces; those past %s are not read\n",
                     GroupedNumber(kMostPieces).c_str(), VisibleText(BaseName(pieces.back().path)).c_str());
    return std::make_unique<SplitImage>(std::move(holding), total);
}
