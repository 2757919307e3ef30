/*
 * Reads units straight from the file by a table of their places, and falls back to a library for
 * the rest. ReadAt first tries ReadHere, which stops at the first byte it cannot supply, then
 * opens the library once and continues from there. WillRead walks the same table to announce file
 * ranges.
 */
#include "media/mapped_media.h"

#include <algorithm>
#include <cstring>

#include "media/platform/platform.h"

MappedMedia::MappedMedia(PlatformFile* file, uint64_t mediaBytes, uint64_t unitBytes, std::vector<uint64_t> units,
                         Library library)
    : file_(file), mediaBytes_(mediaBytes), unitBytes_(std::max<uint64_t>(unitBytes, 1)), units_(std::move(units)),
      open_(std::move(library))
{
    // With the size unknown, 0 makes ReadHere refuse every unit but zeros, so ReadAt takes those
    // from the library.
    if (!PlatformVolumeSize(file_, fileBytes_)) fileBytes_ = 0;
}

MappedMedia::~MappedMedia()
{
    // Released by hand, as the member would otherwise be destroyed only after the file is closed.
    library_.reset();
    PlatformClose(file_);
}

size_t MappedMedia::ReadHere(uint64_t offset, uint8_t* buffer, size_t size, bool ifCached)
{
    const int saved = PlatformLastError();
    size_t done = 0;
    while (done < size && offset + done < mediaBytes_) {
        const uint64_t at = offset + done;
        const uint64_t unit = at / unitBytes_, within = at % unitBytes_;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>({size - done, unitBytes_ - within, mediaBytes_ - at}));
        const uint64_t start = unit < units_.size() ? units_[unit] : kZeros;
        if (start == kZeros) {
            std::memset(buffer + done, 0, piece);
            done += piece;
            continue;
        }
        // Subtracting after the first test keeps a huge start from wrapping round.
        if (start > fileBytes_ || fileBytes_ - start < within + piece) break;
        const size_t got = ifCached ? PlatformReadAtIfCached(file_, start + within, buffer + done, piece)
                                    : PlatformReadAt(file_, start + within, buffer + done, piece);
        done += got;
        if (got < piece) break;
    }
    PlatformSetLastError(saved);
    return done;
}

size_t MappedMedia::ReadAt(uint64_t offset, uint8_t* buffer, size_t size)
{
    const size_t want = offset >= mediaBytes_ ? 0 : static_cast<size_t>(std::min<uint64_t>(size, mediaBytes_ - offset));
    const size_t done = ReadHere(offset, buffer, want, false);
    if (done == want) return done;
    // Concurrent readers wait for one opening; a null result is kept, not retried.
    std::call_once(opened_, [this] { library_ = open_(); });
    if (library_ == nullptr) {
        PlatformSetLastError(PlatformReadFailure());
        return done;
    }
    return done + library_->ReadAt(offset + done, buffer + done, want - done);
}

void MappedMedia::WillRead(uint64_t offset, uint64_t size)
{
    // Unit by unit, the runs that lie together in the file joined.
    const uint64_t end = offset >= mediaBytes_ ? offset : offset + std::min(size, mediaBytes_ - offset);
    uint64_t runStart = 0, runBytes = 0;
    for (uint64_t at = offset; at < end;) {
        const uint64_t unit = at / unitBytes_, within = at % unitBytes_;
        const uint64_t piece = std::min(unitBytes_ - within, end - at);
        const uint64_t start = unit < units_.size() ? units_[unit] : kZeros;
        // With units of 100 placed at 500 and 600, announcing 50 to 200 joins 550 to 600 and 600
        // to 700 into one run of 150; a zero unit ends the run.
        if (start != kZeros && runBytes > 0 && runStart + runBytes == start + within) {
            runBytes += piece;
        } else {
            if (runBytes > 0) PlatformWillRead(file_, runStart, runBytes);
            runBytes = start == kZeros ? 0 : piece;
            runStart = start == kZeros ? 0 : start + within;
        }
        at += piece;
    }
    if (runBytes > 0) PlatformWillRead(file_, runStart, runBytes);
}
