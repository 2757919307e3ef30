// $FILE_NAME values, also the keys of directory index entries: the name's
// text as the listing prints it, and its identity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs/ntfs_layout.h"

using NameBuffer = char[NAME_BUFFER_SIZE];

// Converts the value's name into the buffer, each control
// character, bidirectional control and backslash written in the notation of
// media/platform/visible_text.h, so that the text holds no control byte and stays on
// its line. Units that would lie past the end of the value are left out; the
// text is cut at a character or escape before NAME_CONVERT_LIMIT bytes.
// Returns the bytes written.
size_t FileNameToAnsi(ByteSpan fileNameValue, NameBuffer& buffer);

// The printed text: the converted name (which holds no zero byte, U+0000
// being escaped). Returns its length.
size_t PrintedNameText(ByteSpan fileNameValue, NameBuffer& buffer);

// A hash of the name units FileNameToAnsi converts, so that a name in an
// index entry and the same name in a record compare equal.
uint32_t FileNameHash(ByteSpan fileNameValue);

// DOS names (namespace 2) are not printed; their Win32 twin is.
bool IsListedNamespace(ByteSpan fileNameValue);
