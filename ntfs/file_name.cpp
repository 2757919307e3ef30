#include "ntfs/file_name.h"

#include <algorithm>
#include <cstring>

#include "media/platform.h"
#include "media/visible_text.h"

namespace {

// The bytes of the name's units, as far as they lie within the value.
ByteSpan NameBytes(ByteSpan fileNameValue)
{
    if (!Fits(fileNameValue, FileNameValue::NameLength, 1)) return {};
    size_t units = LoadU8(fileNameValue, FileNameValue::NameLength);
    size_t available = fileNameValue.size > FileNameValue::Name ? (fileNameValue.size - FileNameValue::Name) / 2 : 0;
    return SubSpan(fileNameValue, FileNameValue::Name, 2 * std::min(units, available));
}

// Whether any unit is one that IsShownEscaped picks. Branch-free, so that the
// compiler checks many units at a time: nearly every name has none.
bool AnyShownEscaped(const uint16_t* units, size_t count)
{
    unsigned found = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t unit = units[i];
        found |= static_cast<unsigned>(unit < 0x20) | static_cast<unsigned>(unit == '\\') |
                 static_cast<unsigned>(static_cast<uint16_t>(unit - 0x7F) <= 0x9F - 0x7F) |
                 static_cast<unsigned>(static_cast<uint16_t>(unit - 0x202A) <= 0x202E - 0x202A) |
                 static_cast<unsigned>(static_cast<uint16_t>(unit - 0x2066) <= 0x2069 - 0x2066);
    }
    return found != 0;
}

// The name converted with each character IsShownEscaped picks written as its
// escape, cut before the first character or escape that would pass the limit.
size_t EscapedToAnsi(const uint16_t* name, size_t count, char* out)
{
    // The most a run of units converts to: three bytes a unit in UTF-8, or an
    // escape where a code page makes a control byte.
    char converted[LONGEST_ESCAPE * 255];
    size_t written = 0;
    for (size_t at = 0; at < count;) {
        size_t end = at;
        while (end < count && !IsShownEscaped(name[end])) ++end;
        if (end > at) {
            const size_t length = PlatformWideToAnsi(name + at, end - at, converted, sizeof converted);
            if (length > NAME_CONVERT_LIMIT - written)
                return written + PlatformWideToAnsi(name + at, end - at, out + written, NAME_CONVERT_LIMIT - written);
            std::memcpy(out + written, converted, length);
            written += length;
        }
        if (end == count) break;
        char escape[LONGEST_ESCAPE];
        const size_t length = WriteEscape(name[end], escape);
        if (length > NAME_CONVERT_LIMIT - written) break;
        std::memcpy(out + written, escape, length);
        written += length;
        at = end + 1;
    }
    return written;
}

}  // namespace

size_t FileNameToAnsi(ByteSpan fileNameValue, NameBuffer& buffer)
{
    std::memset(buffer, 0, sizeof buffer);
    const ByteSpan bytes = NameBytes(fileNameValue);
    uint16_t name[255];
    const size_t count = bytes.size / 2;
    LoadU16Units(bytes, 0, count, name);
    // Names that need no escape, nearly all, convert in one call.
    if (!AnyShownEscaped(name, count)) return PlatformWideToAnsi(name, count, buffer, NAME_CONVERT_LIMIT);
    return EscapedToAnsi(name, count, buffer);
}

uint32_t FileNameHash(ByteSpan fileNameValue)
{
    const ByteSpan name = NameBytes(fileNameValue);
    // Eight bytes at a time, each mixed in by a multiply: the same bytes give
    // the same hash wherever the name lies.
    uint64_t hash = 0x9E3779B97F4A7C15u ^ name.size;
    size_t offset = 0;
    for (; offset + 8 <= name.size; offset += 8) hash = (hash ^ LoadU64(name, offset)) * 0xFF51AFD7ED558CCDu;
    if (offset < name.size)
        hash = (hash ^ LoadLittleEndian(name, offset, static_cast<unsigned>(name.size - offset))) * 0xFF51AFD7ED558CCDu;
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

bool IsListedNamespace(ByteSpan fileNameValue)
{
    return LoadU8(fileNameValue, FileNameValue::Namespace) != NAMESPACE_DOS;
}

size_t PrintedNameText(ByteSpan fileNameValue, NameBuffer& buffer) { return FileNameToAnsi(fileNameValue, buffer); }
