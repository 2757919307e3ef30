// Reading media laid out as pieces end to end, each read on its own (a split
// image's files, a flat VMDK's extents).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/platform/platform.h"

// Reads [offset, offset + size) of media of bytes made of pieces (each with
// its start in the media and its bytes, sorted by start, none empty):
// read(piece, offset in it, buffer, size) reads within one. Ends at the first
// piece read short, with the read failure as the last error code, or, where
// cachedOnly (a read of what memory holds, which may end short), with the code
// as it was. Returns the bytes read.
template <class Piece, class PieceReader>
size_t ReadPieces(const std::vector<Piece>& pieces, uint64_t bytes, uint64_t offset, uint8_t* buffer, size_t size,
                  bool cachedOnly, PieceReader read)
{
    const int saved = PlatformLastError();
    size_t done = 0;
    while (done < size && offset + done < bytes) {
        const uint64_t at = offset + done;
        // The last piece that starts at or before at.
        const auto after = std::upper_bound(pieces.begin(), pieces.end(), at,
                                            [](uint64_t value, const Piece& piece) { return value < piece.start; });
        const Piece& piece = *(after - 1);
        const uint64_t within = at - piece.start;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, piece.bytes - within));
        const size_t got = read(piece, within, buffer + done, want);
        done += got;
        if (got < want) {
            PlatformSetLastError(cachedOnly ? saved : PlatformReadFailure());
            return done;
        }
    }
    PlatformSetLastError(saved);
    return done;
}
