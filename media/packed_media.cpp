/*
 * Serves reads of an image by cutting them at unit boundaries and choosing each piece's source
 * from its unit's table entry: zeros are filled in, stored units are read from the file, and
 * packed units go through the cache in packed_, which calls back into Unpack. PieceAt does the
 * cutting for reads, hints and probes alike. What the file or inflate_ does not give, ReadAt and
 * Unpack ask of the form's library, opened at the first such need; ReadHere stops there instead.
 */
#include "media/packed_media.h"

#include <algorithm>
#include <cstring>

#include "media/byte_span.h"
#include "media/inflated_media.h"
#include "media/platform/platform.h"

// A unit size of 0 becomes 1, since every offset is divided by it. packed_ gets the corrected
// member, not the parameter, so both cut the media alike.
PackedMedia::PackedMedia(PlatformFile* file, uint64_t mediaBytes, uint64_t unitBytes, std::vector<uint64_t> units,
                         Inflate inflate, Library library)
    : file_(file), mediaBytes_(mediaBytes), unitBytes_(std::max<uint64_t>(unitBytes, 1)), units_(std::move(units)),
      inflate_(std::move(inflate)), open_(std::move(library)),
      packed_(mediaBytes, unitBytes_, [this](uint64_t unit, std::vector<uint8_t>& out) { return Unpack(unit, out); },
              InflatingHelpers())
{
    // With the size unknown, 0 makes InFile refuse every piece, so stored units are read through
    // the library.
    if (!PlatformVolumeSize(file_, fileBytes_)) fileBytes_ = 0;
}

PackedMedia::~PackedMedia()
{
    // Helpers run Unpack, which uses library_ and file_, so they must have stopped before either
    // goes.
    packed_.StopHelpers();
    library_.reset();
    PlatformClose(file_);
}

PackedMedia::Piece PackedMedia::PieceAt(uint64_t at, uint64_t end, bool joinPacked) const
{
    uint64_t unit = at / unitBytes_;
    const uint64_t entry = EntryOf(unit);
    // With units of 65536 bytes, at 70000 and end 200000 lie in unit 1, so the piece ends at
    // 131072. If units 1 to 3 are all packed and joinPacked is set, it grows to 200000, which
    // makes 130000 bytes; the entry stays unit 1's.
    uint64_t to = std::min(end, (unit + 1) * unitBytes_);
    if (joinPacked && IsPacked(entry))
        while (to < end && IsPacked(EntryOf(++unit))) to = std::min(end, (unit + 1) * unitBytes_);
    return {entry, static_cast<size_t>(to - at)};
}

size_t PackedMedia::LibraryRead(uint64_t offset, uint8_t* buffer, size_t size)
{
    // Several threads may fall back at once; one opens the library and the others wait. A failed
    // open is not tried again: library_ stays null and each later call fails as a bad sector.
    std::call_once(opened_, [this] { library_ = open_(); });
    if (library_ == nullptr) {
        PlatformSetLastError(PlatformReadFailure());
        return 0;
    }
    return library_->ReadAt(offset, buffer, size);
}

bool PackedMedia::Unpack(uint64_t unit, std::vector<uint8_t>& out)
{
    const uint64_t start = unit * unitBytes_;
    // The last unit may be cut short by the end of the media: of 100000 bytes in units of 65536,
    // unit 1 wants 34464.
    const size_t wanted = static_cast<size_t>(std::min(unitBytes_, mediaBytes_ - start));
    const uint64_t entry = EntryOf(unit);
    if (entry == kZeros) {
        out.assign(wanted, 0);
        return true;
    }
    bool made = false;
    if (IsPacked(entry)) {
        made = inflate_(file_, fileBytes_, unit, entry & ~kPacked, out) && out.size() >= wanted;
    } else if (InFile(entry, wanted)) {
        out.resize(wanted);
        made = PlatformReadAt(file_, entry, out.data(), wanted) == wanted;
    }
    if (made) {
        // Inflating may give more than the media holds of its last unit; the surplus is dropped.
        out.resize(wanted);
        return true;
    }
    // What the library gives of it: a unit it fails part of reads as far as
    // it gave, sector by sector.
    const int saved = PlatformLastError();
    out.resize(wanted);
    // The size of out tells how far the unit reads, so it shrinks to what the library gave; a unit
    // with nothing at all counts as failed.
    out.resize(LibraryRead(start, out.data(), wanted));
    PlatformSetLastError(saved);
    return !out.empty();
}

size_t PackedMedia::ReadHere(uint64_t offset, uint8_t* buffer, size_t size, bool ifCached)
{
    const int saved = PlatformLastError();
    // Clamping the size before adding it keeps the sum from wrapping; an offset past the media
    // gives an empty range and a result of 0.
    const uint64_t end = offset >= mediaBytes_ ? offset : offset + std::min<uint64_t>(size, mediaBytes_ - offset);
    size_t done = 0;
    std::vector<uint8_t> unit;
    for (uint64_t at = offset; at < end;) {
        // Packed units are not joined here, because the buffer called unit holds one inflated unit
        // at a time.
        const Piece piece = PieceAt(at, end, false);
        const uint64_t within = at % unitBytes_;
        size_t got = piece.bytes;
        if (piece.entry == kZeros) {
            std::memset(buffer + done, 0, piece.bytes);
        } else if (IsPacked(piece.entry)) {
            const bool made = inflate_(file_, fileBytes_, at / unitBytes_, piece.entry & ~kPacked, unit) &&
                              unit.size() >= within + piece.bytes;
            if (made) std::memcpy(buffer + done, unit.data() + within, piece.bytes);
            got = made ? piece.bytes : 0;
        } else if (!InFile(piece.entry + within, piece.bytes)) {
            got = 0;
        } else {
            got = ifCached ? PlatformReadAtIfCached(file_, piece.entry + within, buffer + done, piece.bytes)
                           : PlatformReadAt(file_, piece.entry + within, buffer + done, piece.bytes);
        }
        done += got;
        at += got;
        if (got < piece.bytes) break;
    }
    PlatformSetLastError(saved);
    return done;
}

size_t PackedMedia::ReadAt(uint64_t offset, uint8_t* buffer, size_t size)
{
    const int saved = PlatformLastError();
    const uint64_t end = offset >= mediaBytes_ ? offset : offset + std::min<uint64_t>(size, mediaBytes_ - offset);
    size_t done = 0;
    for (uint64_t at = offset; at < end;) {
        const Piece piece = PieceAt(at, end, true);
        const uint64_t within = at % unitBytes_;
        size_t got = piece.bytes;
        if (piece.entry == kZeros) {
            std::memset(buffer + done, 0, piece.bytes);
        } else if (IsPacked(piece.entry)) {
            // The cache hands a read's later units to its helpers, and sets
            // the last error where it falls short.
            got = packed_.ReadAtAsMedia(at, buffer + done, piece.bytes);
        } else {
            got = InFile(piece.entry + within, piece.bytes)
                      ? PlatformReadAt(file_, piece.entry + within, buffer + done, piece.bytes)
                      : 0;
            // The library takes over at the first byte the file did not give, so what was already
            // read is kept.
            if (got < piece.bytes) got += LibraryRead(at + got, buffer + done + got, piece.bytes - got);
        }
        done += got;
        at += got;
        // The last error is left as the failing read set it, for the caller to see; only a
        // complete read restores the saved one.
        if (got < piece.bytes) return done;
    }
    PlatformSetLastError(saved);
    return done;
}

size_t PackedMedia::ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size)
{
    const int saved = PlatformLastError();
    const uint64_t end = offset >= mediaBytes_ ? offset : offset + std::min<uint64_t>(size, mediaBytes_ - offset);
    size_t done = 0;
    for (uint64_t at = offset; at < end;) {
        const Piece piece = PieceAt(at, end, true);
        // ReadHere would inflate a packed unit anew, so only zeros and stored pieces go to it.
        const size_t got = IsPacked(piece.entry) ? packed_.ReadAtIfCached(at, buffer + done, piece.bytes)
                                                 : ReadHere(at, buffer + done, piece.bytes, true);
        done += got;
        at += got;
        if (got < piece.bytes) break;
    }
    PlatformSetLastError(saved);
    return done;
}

bool PackedMedia::IsInMemory(uint64_t offset, size_t size)
{
    constexpr size_t kProbeBytes = 4096;
    // The offset is tested before the subtraction, which would wrap for one past the end.
    if (size == 0 || size > kProbeBytes || offset >= mediaBytes_ || size > mediaBytes_ - offset) return false;
    for (uint64_t at = offset; at < offset + size;) {
        const Piece piece = PieceAt(at, offset + size, true);
        uint8_t probe[kProbeBytes];
        // A packed piece is only looked up in the cache, while a stored one is probed by reading
        // it into a buffer that is thrown away.
        if (IsPacked(piece.entry) ? !packed_.IsKept(at, piece.bytes)
                                  : ReadHere(at, probe, piece.bytes, true) < piece.bytes)
            return false;
        at += piece.bytes;
    }
    return true;
}

void PackedMedia::WillRead(uint64_t offset, uint64_t size)
{
    // The packed units' runs go to the helpers; the stored units' runs that
    // lie together in the file, joined, to the system's read-ahead.
    const uint64_t end = offset >= mediaBytes_ ? offset : offset + std::min(size, mediaBytes_ - offset);
    uint64_t runStart = 0, runBytes = 0;
    for (uint64_t at = offset; at < end;) {
        const Piece piece = PieceAt(at, end, true);
        // This means something only for a stored unit; for the other kinds the sum is never used.
        const uint64_t from = piece.entry + at % unitBytes_;
        const bool stored = piece.entry != kZeros && !IsPacked(piece.entry);
        // Stored units at 327680 and 393216, each 65536 bytes, become one hint of 131072 bytes at
        // 327680. A gap, a packed unit or zeros ends the run and sends it off.
        if (stored && runBytes > 0 && runStart + runBytes == from) {
            runBytes += piece.bytes;
        } else {
            if (runBytes > 0) PlatformWillRead(file_, runStart, runBytes);
            runBytes = stored ? piece.bytes : 0;
            runStart = stored ? from : 0;
        }
        if (IsPacked(piece.entry)) packed_.WillRead(at, piece.bytes);
        at += piece.bytes;
    }
    if (runBytes > 0) PlatformWillRead(file_, runStart, runBytes);
}

