#include "ntfs/file_name.h"

#include <algorithm>
#include <cstring>

#include "media/platform.h"

namespace {

// The bytes of the name's units, as far as they lie within the value.
ByteSpan NameBytes(ByteSpan fileNameValue)
{
    if (!Fits(fileNameValue, FileNameValue::NameLength, 1)) return {};
    size_t units = LoadU8(fileNameValue, FileNameValue::NameLength);
    size_t available = fileNameValue.size > FileNameValue::Name ? (fileNameValue.size - FileNameValue::Name) / 2 : 0;
    return SubSpan(fileNameValue, FileNameValue::Name, 2 * std::min(units, available));
}

}  // namespace

size_t FileNameToAnsi(ByteSpan fileNameValue, NameBuffer& buffer)
{
    std::memset(buffer, 0, sizeof buffer);
    const ByteSpan bytes = NameBytes(fileNameValue);
    uint16_t name[255];
    LoadU16Units(bytes, 0, bytes.size / 2, name);
    return PlatformWideToAnsi(name, bytes.size / 2, buffer, NAME_CONVERT_LIMIT);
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

size_t PrintedNameText(ByteSpan fileNameValue, NameBuffer& buffer)
{
    const size_t length = FileNameToAnsi(fileNameValue, buffer);
    const void* zero = std::memchr(buffer, 0, length);
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - buffer) : length;
}
