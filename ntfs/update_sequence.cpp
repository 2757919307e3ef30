/*
 * Validates the whole structure before writing to it, then restores each stretch's last two bytes
 * in place, so a tear in a late stretch leaves the earlier ones as read.
 */
#include "ntfs/update_sequence.h"

#include "ntfs/ntfs_layout.h"

bool ApplyUpdateSequence(std::vector<uint8_t>& structure)
{
    return ApplyUpdateSequence(structure.data(), structure.size());
}

bool ApplyUpdateSequence(uint8_t* structure, size_t size)
{
    using namespace MultiSectorHeader;
    const ByteSpan bytes{structure, size};
    if (bytes.size < StrideBytes || bytes.size % StrideBytes != 0) return false;
    const size_t stretches = bytes.size / StrideBytes;
    const size_t arrayOffset = LoadU16(bytes, UpdateSequenceOffset);
    const size_t count = LoadU16(bytes, UpdateSequenceCount);
    // One element is the sequence number, the rest one per stretch: 1,024 bytes need a count of 3.
    if (count != stretches + 1) return false;
    if (arrayOffset % 2 != 0 || arrayOffset < LowestArrayOffset) return false;
    // The array must end before byte 510, where the first restored bytes lie; a count of 3 allows
    // offsets up to 504.
    if (arrayOffset + 2 * count > StrideBytes - 2) return false;

    const uint16_t sequenceNumber = LoadU16(bytes, arrayOffset);
    for (size_t i = 1; i <= stretches; ++i) {
        if (LoadU16(bytes, i * StrideBytes - 2) != sequenceNumber) return false;
    }
    for (size_t i = 1; i <= stretches; ++i) {
        structure[i * StrideBytes - 2] = structure[arrayOffset + 2 * i];
        structure[i * StrideBytes - 1] = structure[arrayOffset + 2 * i + 1];
    }
    return true;
}
