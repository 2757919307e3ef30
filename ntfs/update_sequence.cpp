/*
 * Checks an update sequence and undoes it in place. Both forms first test the array's header
 * fields against the structure's full size, then compare stretch ends with the array's first
 * element, and only then copy saved bytes back. The whole form refuses on one mismatch; the
 * partial form keeps the matching stretches before it. Fix up a structure once: afterwards its
 * stretch ends hold data, not the sequence number.
 */
#include "ntfs/update_sequence.h"

#include <algorithm>
#include <optional>

#include "ntfs/ntfs_layout.h"

bool ApplyUpdateSequence(std::vector<uint8_t>& structure)
{
    return ApplyUpdateSequence(structure.data(), structure.size());
}

namespace {

// The update sequence array's offset, when the array is sound for a structure of size bytes.
std::optional<size_t> SoundArrayOffset(const uint8_t* structure, size_t size)
{
    using namespace MultiSectorHeader;
    const ByteSpan bytes{structure, size};
    if (bytes.size < StrideBytes || bytes.size % StrideBytes != 0) return std::nullopt;
    const size_t stretches = bytes.size / StrideBytes;
    const size_t arrayOffset = LoadU16(bytes, UpdateSequenceOffset);
    const size_t count = LoadU16(bytes, UpdateSequenceCount);
    // One element for the sequence number and one per stretch: 1024 bytes make 2 stretches, so the
    // count must be 3.
    if (count != stretches + 1) return std::nullopt;
    if (arrayOffset % 2 != 0 || arrayOffset < LowestArrayOffset) return std::nullopt;
    // The array must end before the first stretch's last two bytes, which the fix-up overwrites;
    // for 4096 bytes it takes 18, so it may start at 492 at most.
    if (arrayOffset + 2 * count > StrideBytes - 2) return std::nullopt;
    return arrayOffset;
}

// Stretches [0, stretches) that end with the sequence number, up to the first that does not.
size_t UntornStretches(const uint8_t* structure, size_t arrayOffset, size_t stretches)
{
    using MultiSectorHeader::StrideBytes;
    const ByteSpan bytes{structure, stretches * StrideBytes};
    const uint16_t sequenceNumber = LoadU16(bytes, arrayOffset);
    size_t i = 0;
    while (i < stretches && LoadU16(bytes, (i + 1) * StrideBytes - 2) == sequenceNumber) ++i;
    return i;
}

void FixUpStretches(uint8_t* structure, size_t arrayOffset, size_t stretches)
{
    using MultiSectorHeader::StrideBytes;
    for (size_t i = 1; i <= stretches; ++i) {
        // Element 0 is the sequence number, so stretch i, counted from 1, takes element i.
        structure[i * StrideBytes - 2] = structure[arrayOffset + 2 * i];
        structure[i * StrideBytes - 1] = structure[arrayOffset + 2 * i + 1];
    }
}

}  // namespace

bool ApplyUpdateSequence(uint8_t* structure, size_t size)
{
    const std::optional<size_t> arrayOffset = SoundArrayOffset(structure, size);
    if (!arrayOffset) return false;
    const size_t stretches = size / MultiSectorHeader::StrideBytes;
    const uint16_t sequenceNumber = LoadU16({structure, size}, *arrayOffset);
    // Every stretch is compared before any byte is written, so a torn last stretch leaves the
    // earlier ones as read.
    for (size_t i = 1; i <= stretches; ++i) {
        if (LoadU16({structure, size}, i * MultiSectorHeader::StrideBytes - 2) != sequenceNumber) return false;
    }
    FixUpStretches(structure, *arrayOffset, stretches);
    return true;
}

size_t ApplyUpdateSequenceToPart(uint8_t* structure, size_t size, size_t present)
{
    const std::optional<size_t> arrayOffset = SoundArrayOffset(structure, size);
    if (!arrayOffset) return 0;
    // A stretch only partly present is left out, as its end was not read: 1300 bytes present of
    // 4096 give 2 stretches, and at most 1024 is returned.
    const size_t whole = std::min(present, size) / MultiSectorHeader::StrideBytes;
    const size_t stretches = UntornStretches(structure, *arrayOffset, whole);
    FixUpStretches(structure, *arrayOffset, stretches);
    return stretches * MultiSectorHeader::StrideBytes;
}
