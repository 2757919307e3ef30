// The marks by which one fuzz input carries more than one file's bytes, and
// long runs of zeros, in little room. Shared by the fuzz target, which lays
// the files out, and fuzz_pack_seed, which packs the real tools' files.
//
//   input  := file ( FILE_MARK name NUL file )*    the image, then files beside it
//   file   := ( bytes | HOLE_MARK count )*         count: 4 bytes, little-endian,
//                                                  of 512-byte sectors of zeros
//
// A name is 1 to kLongestName bytes of letters, digits, '.', '-' and '_',
// not starting with '.'; a mark whose name is not one is taken as bytes.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kFileMark[8] = {'~', 'F', 'I', 'L', 'E', '~', 0x01, 0x00};
inline constexpr uint8_t kHoleMark[8] = {'~', 'H', 'O', 'L', 'E', '~', 0x02, 0x00};
inline constexpr size_t kLongestName = 40;
// Enough for a chain of parents one deeper than rawtree reads.
inline constexpr size_t kMostFilesBeside = 40;
// A file laid out is cut at this size: the holes cost nothing on disk, but a
// reader may still walk them.
inline constexpr uint64_t kLongestFile = uint64_t{256} << 20;
