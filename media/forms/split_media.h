// A raw image split into pieces (split, dd | split, an acquisition tool's
// segments): disk.001 disk.002 ..., disk.000 disk.001 ..., disk.aa disk.ab
// ..., in either case. The pieces are found beside the first, in order,
// each with its own size; a piece missing between two that are there reads
// as bad sectors.
#pragma once

#include <memory>
#include <string>

#include "media/media.h"

// Whether name (a path) ends as the first piece of a split set does: a dot
// and 000, 001 (any width from 2 to 6 digits), or aa (2 to 6 letters).
bool IsFirstSplitPiece(const std::string& name);

// The piece that follows name in its set, or empty when name is no piece's
// or its naming has run out (.999, .zz).
std::string NextSplitPiece(const std::string& name);

// The split set whose first piece path names (links followed), when the
// piece after it lies beside it; nullptr when it does not, and the file is
// read as one raw image. Says on standard error what it found. A set that
// cannot be read (a piece that is a FIFO, a total past 2^63 bytes) is
// refused: nullptr with refused set, error its code, and one line said.
std::unique_ptr<Media> OpenSplitMedia(const char* path, bool& refused, int& error);
