#include "walker/file_name.h"

#include <algorithm>
#include <cstring>

#include "driver/platform.h"
#include "walker/attribute.h"

void FileNameToAnsi(ByteSpan fileNameValue, NameBuffer& buffer)
{
    std::memset(buffer, 0, sizeof buffer);
    if (!Fits(fileNameValue, FileNameValue::NameLength, 1)) return;
    size_t units = LoadU8(fileNameValue, FileNameValue::NameLength);
    size_t available = fileNameValue.size > FileNameValue::Name ? (fileNameValue.size - FileNameValue::Name) / 2 : 0;
    units = std::min(units, available);
    uint16_t name[255];
    for (size_t i = 0; i < units; ++i) name[i] = LoadU16(fileNameValue, FileNameValue::Name + 2 * i);
    PlatformWideToAnsi(name, units, buffer, NAME_CONVERT_LIMIT);
}

bool IsListedNamespace(ByteSpan fileNameValue)
{
    return LoadU8(fileNameValue, FileNameValue::Namespace) != NAMESPACE_DOS;
}

void PrintNameLine(WalkContext& walk, ByteSpan fileNameValue)
{
    NameBuffer name;
    FileNameToAnsi(fileNameValue, name);
    std::fprintf(walk.out, "\tFile Name: %s\n", name);
}

void AnalyseFileName(WalkContext& walk, ByteSpan attribute)
{
    std::fprintf(walk.out, "File Name\n");
    if (!IsResident(attribute)) return;
    std::optional<ByteSpan> value = ResidentValue(attribute);
    if (!value || !Fits(*value, 0, FileNameValue::Name)) return;
    if (IsListedNamespace(*value)) PrintNameLine(walk, *value);
}
