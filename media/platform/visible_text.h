// How text on standard error is written: the notation in which printed names,
// and the names and paths that standard error quotes, show characters that would break a line or drive a terminal:
// \xHH for U+0000..U+001F, U+007F..U+009F (C0, DEL, C1), \uHHHH for the
// bidirectional embedding, override and isolate controls (U+202A..U+202E,
// U+2066..U+2069), and \\ for a backslash, so that every escape reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The longest escape, \uHHHH.
inline constexpr size_t LONGEST_ESCAPE = 6;

// Whether the character (a code point, or a UTF-16 unit) is written as an escape.
inline bool IsShownEscaped(uint32_t character)
{
    if (character < 0x7F) return character < 0x20 || character == '\\';
    return character <= 0x9F || character - 0x202A <= 0x202E - 0x202A || character - 0x2066 <= 0x2069 - 0x2066;
}

// A byte no console may receive: C0 or DEL.
inline bool IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Writes character's escape into out, which has room for LONGEST_ESCAPE bytes;
// returns its length. Below U+00A0 it is \xHH, a backslash is \\, anything
// else \uHHHH (a UTF-16 unit).
size_t WriteEscape(uint32_t character, char* out);

// UTF-8 text (a path, a name, a library's message) with every such character
// escaped; a byte that is no part of a UTF-8 character and lies in 0x80..0x9F
// (a C1 control to an 8-bit terminal) is written \xHH too.
std::string VisibleText(std::string_view text);

// A byte count, an offset or another count on standard error, grouped by
// thousands: 135266304 as "135,266,304".
std::string GroupedNumber(uint64_t number);
