// $FILE_NAME attributes, and the name line that every listed name uses.
#pragma once

#include "walker/ntfs_layout.h"
#include "walker/walk_context.h"

using NameBuffer = char[NAME_BUFFER_SIZE];

// Clears the buffer and converts the value's name into it. Units that would
// lie past the end of the value are left out. Returns the bytes written.
size_t FileNameToAnsi(ByteSpan fileNameValue, NameBuffer& buffer);

// A hash of the name units FileNameToAnsi converts, so that a name in an
// index entry and the same name in a record compare equal.
uint32_t FileNameHash(ByteSpan fileNameValue);

// The name line, for a $FILE_NAME value of an attribute or an index entry.
// DOS names (namespace 2) are not printed; their Win32 twin is.
bool IsListedNamespace(ByteSpan fileNameValue);
void PrintNameLine(WalkContext& walk, ByteSpan fileNameValue);

void AnalyseFileName(WalkContext& walk, ByteSpan attribute);
