// Bytes read from an image or a volume, and the bounds-checked little-endian
// loads through which every on-disk field, at any stage, is read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

struct ByteSpan {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Raised when a load would leave its span. The walk guards every structure
// before it reads it, so this only fires on a missing guard; the driver's
// catch-all takes it.
struct OnDiskReadOutOfRange : std::out_of_range {
    OnDiskReadOutOfRange() : std::out_of_range("read outside an on-disk buffer") {}
};

inline bool Fits(ByteSpan bytes, uint64_t offset, uint64_t length)
{
    return offset <= bytes.size && length <= bytes.size - offset;
}

inline ByteSpan SubSpan(ByteSpan bytes, uint64_t offset, uint64_t length)
{
    if (!Fits(bytes, offset, length)) throw OnDiskReadOutOfRange();
    return {bytes.data + offset, static_cast<size_t>(length)};
}

// Everything from offset to the end of the span.
inline ByteSpan TailSpan(ByteSpan bytes, uint64_t offset)
{
    if (offset > bytes.size) throw OnDiskReadOutOfRange();
    return {bytes.data + offset, bytes.size - static_cast<size_t>(offset)};
}

// width is 1 to 8.
inline uint64_t LoadLittleEndian(ByteSpan bytes, uint64_t offset, unsigned width)
{
    if (!Fits(bytes, offset, width)) throw OnDiskReadOutOfRange();
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // One load once inlined with a constant width; compilers do not merge the loop's bytes.
        std::memcpy(&value, bytes.data + offset, width);
    } else {
        for (unsigned i = width; i > 0; --i) value = (value << 8) | bytes.data[offset + i - 1];
    }
    return value;
}

// count little-endian 16-bit units from offset, with one bounds check for all of them.
inline void LoadU16Units(ByteSpan bytes, uint64_t offset, size_t count, uint16_t* out)
{
    if (count > SIZE_MAX / 2 || !Fits(bytes, offset, 2 * uint64_t{count})) throw OnDiskReadOutOfRange();
    const uint8_t* in = bytes.data + offset;
    if constexpr (std::endian::native == std::endian::little) {
        if (count > 0) std::memcpy(out, in, 2 * count);
    } else {
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8);
    }
}

inline uint8_t LoadU8(ByteSpan b, uint64_t off) { return static_cast<uint8_t>(LoadLittleEndian(b, off, 1)); }
inline uint16_t LoadU16(ByteSpan b, uint64_t off) { return static_cast<uint16_t>(LoadLittleEndian(b, off, 2)); }
inline uint32_t LoadU32(ByteSpan b, uint64_t off) { return static_cast<uint32_t>(LoadLittleEndian(b, off, 4)); }
inline uint64_t LoadU64(ByteSpan b, uint64_t off) { return LoadLittleEndian(b, off, 8); }
// Container headers written big-endian (qcow2, VHD).
inline uint32_t LoadU32BigEndian(ByteSpan b, uint64_t off)
{
    return static_cast<uint32_t>(LoadU8(b, off)) << 24 | static_cast<uint32_t>(LoadU8(b, off + 1)) << 16 |
           static_cast<uint32_t>(LoadU8(b, off + 2)) << 8 | LoadU8(b, off + 3);
}
inline uint64_t LoadU64BigEndian(ByteSpan b, uint64_t off)
{
    return uint64_t{LoadU32BigEndian(b, off)} << 32 | LoadU32BigEndian(b, off + 4);
}
inline int8_t LoadS8(ByteSpan b, uint64_t off) { return static_cast<int8_t>(LoadU8(b, off)); }

// a * b, or UINT64_MAX where that would wrap: sizes that hostile fields claim.
inline uint64_t SaturatingMultiply(uint64_t a, uint64_t b)
{
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}
