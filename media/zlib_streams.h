// zlib's inflating and checksum for the forms whose units are deflated (EWF
// chunks, AFF pages, qcow2 clusters, VMDK grains).
#pragma once

#include <cstddef>
#include <cstdint>

// zlib's Adler-32 of size bytes, from its start value, computed 32 bytes at a
// time where the processor can: what an uncompressed chunk is checked with.
uint32_t Adler32(const uint8_t* bytes, size_t size);

// zlib's inflating of a unit's stored bytes into out, room bytes at most; made
// is set to the bytes made. False unless the stream ends inside stored and
// inflates without error. Raw deflate (a qcow2 cluster's) here; a zlib stream
// (a VMDK grain's, an EWF chunk's), its header and its Adler-32 checked, as
// zlib's uncompress checks them, in the second.
bool InflateRawDeflate(const uint8_t* stored, size_t storedBytes, uint8_t* out, size_t room, size_t& made);
bool InflateZlibStream(const uint8_t* stored, size_t storedBytes, uint8_t* out, size_t room, size_t& made);
