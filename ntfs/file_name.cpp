#include "ntfs/file_name.h"

#include <algorithm>
#include <cstring>

#include "media/platform/platform.h"
#include "media/platform/visible_text.h"

namespace {

// The bytes of the name's units, as far as they lie within the value.
ByteSpan NameBytes(ByteSpan fileNameValue)
{
    if (!Fits(fileNameValue, FileNameValue::NameLength, 1)) return {};
    size_t units = LoadU8(fileNameValue, FileNameValue::NameLength);
    size_t available = fileNameValue.size > FileNameValue::Name ? (fileNameValue.size - FileNameValue::Name) / 2 : 0;
    return SubSpan(fileNameValue, FileNameValue::Name, 2 * std::min(units, available));
}

// Eight units, checked at once (SSE2 on x86-64).
using UnitGroup = uint16_t __attribute__((vector_size(16)));
constexpr size_t kUnitGroup = sizeof(UnitGroup) / sizeof(uint16_t);

// The units of a name: room for 255, and for a group of harmless units after
// them that pads them to whole groups.
using NameUnits = uint16_t[255 + kUnitGroup];
constexpr uint16_t kPadding[kUnitGroup] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};

// What a name's units need: nearly every name is printable ASCII without a
// backslash, which the first test passes a group at a time and which every
// code page, UTF-8 included, writes as it is; only the others need the exact
// test. units is padded with harmless units to a whole number of groups.
enum class NameUnitsAre { PlainAscii, NoneEscaped, SomeEscaped };

NameUnitsAre ClassifyUnits(const NameUnits& units, size_t count)
{
    UnitGroup plain = ~UnitGroup{};
    for (size_t at = 0; at < count; at += kUnitGroup) {
        UnitGroup group;
        std::memcpy(&group, units + at, sizeof group);
        plain &= static_cast<UnitGroup>(group - 0x20 <= 0x7E - 0x20) & ~static_cast<UnitGroup>(group == '\\');
    }
    uint64_t halves[2];
    std::memcpy(halves, &plain, sizeof halves);
    if ((halves[0] & halves[1]) == ~uint64_t{0}) return NameUnitsAre::PlainAscii;
    for (size_t i = 0; i < count; ++i)
        if (IsShownEscaped(units[i])) return NameUnitsAre::SomeEscaped;
    return NameUnitsAre::NoneEscaped;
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
    const ByteSpan bytes = NameBytes(fileNameValue);
    NameUnits name;
    const size_t count = bytes.size / 2;
    LoadU16Units(bytes, 0, count, name);
    std::memcpy(name + count, kPadding, sizeof kPadding);
    switch (ClassifyUnits(name, count)) {
    case NameUnitsAre::PlainAscii:
        // 255 units at most: within the limit, a byte each.
        for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<char>(name[i]);
        return count;
    case NameUnitsAre::NoneEscaped:
        return PlatformWideToAnsi(name, count, buffer, NAME_CONVERT_LIMIT);
    case NameUnitsAre::SomeEscaped:
        break;
    }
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
