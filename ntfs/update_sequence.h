// Multi-sector protection of file records and index blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Puts back the bytes that the update sequence array saved from the end of
// each 512-byte stretch. Returns false, changing nothing, when the array is
// not sound or a stretch is torn; the structure is then walked as read.
bool ApplyUpdateSequence(std::vector<uint8_t>& structure);
bool ApplyUpdateSequence(uint8_t* structure, size_t size);

// For a structure of size bytes of which only the first present hold what was
// read: fixes up its whole stretches among them, up to the first torn one,
// and returns the bytes fixed up; 0, changing nothing, when the array is not
// sound or the first stretch is torn.
size_t ApplyUpdateSequenceToPart(uint8_t* structure, size_t size, size_t present);
