/*
 * Turns the name in a $FILE_NAME value into bytes for the listing or into a hash. Both start from
 * the same bounded load of UTF-16 units, so a truncated value gives the same units to each.
 * Printing goes from the attribute through the residency, size and namespace checks to the name
 * line.
 */
#include "walker/file_name.h"

#include <algorithm>
#include <cstring>

#include "driver/platform.h"
#include "walker/attribute.h"
#include "walker/listing_output.h"

namespace {

// The name's units, as far as they lie within the value.
size_t LoadNameUnits(ByteSpan fileNameValue, uint16_t (&name)[255])
{
    if (!Fits(fileNameValue, FileNameValue::NameLength, 1)) return 0;
    size_t units = LoadU8(fileNameValue, FileNameValue::NameLength);
    // With 10 bytes after the fixed part and a stated length of 20, 5 units are loaded. The length
    // is one byte, so it cannot exceed the array's 255.
    size_t available = fileNameValue.size > FileNameValue::Name ? (fileNameValue.size - FileNameValue::Name) / 2 : 0;
    units = std::min(units, available);
    LoadU16Units(fileNameValue, FileNameValue::Name, units, name);
    return units;
}

}  // namespace

size_t FileNameToAnsi(ByteSpan fileNameValue, NameBuffer& buffer)
{
    std::memset(buffer, 0, sizeof buffer);
    uint16_t name[255];
    const size_t units = LoadNameUnits(fileNameValue, name);
    return PlatformWideToAnsi(name, units, buffer, NAME_CONVERT_LIMIT);
}

uint32_t FileNameHash(ByteSpan fileNameValue)
{
    // FNV-1a over the units.
    uint16_t name[255];
    const size_t units = LoadNameUnits(fileNameValue, name);
    uint32_t hash = 2166136261u;
    // Each step mixes in a whole 16-bit unit, so the result differs from a bytewise FNV-1a; the
    // product wraps at 32 bits.
    for (size_t i = 0; i < units; ++i) hash = (hash ^ name[i]) * 16777619u;
    return hash;
}

bool IsListedNamespace(ByteSpan fileNameValue)
{
    // Reads without a bounds check, so the caller must know that the fixed part of the value is
    // present.
    return LoadU8(fileNameValue, FileNameValue::Namespace) != NAMESPACE_DOS;
}

void PrintNameLine(WalkContext& walk, ByteSpan fileNameValue)
{
    NameBuffer name;
    const size_t length = FileNameToAnsi(fileNameValue, name);
    // A name holding U+0000 converts to a zero byte; the printed name ends there.
    const void* zero = std::memchr(name, 0, length);
    WriteNameLine(walk.out, std::string_view(name, zero ? static_cast<size_t>(static_cast<const char*>(zero) - name) : length));
}

void AnalyseFileName(WalkContext& walk, ByteSpan attribute)
{
    WriteLine(walk.out, "File Name");
    if (!IsResident(attribute)) return;
    std::optional<ByteSpan> value = ResidentValue(attribute);
    // Ensures the fixed part, namespace byte included, before IsListedNamespace reads it.
    if (!value || !Fits(*value, 0, FileNameValue::Name)) return;
    if (IsListedNamespace(*value)) PrintNameLine(walk, *value);
}
