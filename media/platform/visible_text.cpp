/*
 * Walks UTF-8 text one character at a time, decoding each, testing it with IsShownEscaped, then
 * either copying its original bytes or writing its escape. Malformed input does not stop the walk,
 * which then moves on by a single byte. Grouping a number's digits stands apart from this, and
 * nothing here keeps state between calls.
 */
#include "media/platform/visible_text.h"

namespace {

// The length of the UTF-8 character at text[at], its code point in
// character; 0 when the bytes there are no well-formed UTF-8.
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& character)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length;
    uint32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, least = 0x80, character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, least = 0x800, character = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, least = 0x10000, character = lead & 0x07;
    } else {
        return 0;
    }
    // The caller keeps at below text.size(), so the subtraction cannot wrap.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        character = character << 6 | (byte(i) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates, and values past the
    // last code point, such as F4 90 80 80.
    if (character < least || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

size_t WriteEscape(uint32_t character, char* out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out[0] = '\\';
    if (character == '\\') {
        out[1] = '\\';
        return 2;
    }
    if (character < 0xA0) {
        out[1] = 'x';
        out[2] = kHex[(character >> 4) & 0xF];
        out[3] = kHex[character & 0xF];
        return 4;
    }
    out[1] = 'u';
    // Highest nibble first: 0x202E gives 202e.
    for (int i = 0; i < 4; ++i) out[2 + i] = kHex[(character >> (12 - 4 * i)) & 0xF];
    return 6;
}

std::string VisibleText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    char escape[LONGEST_ESCAPE];
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        uint32_t character = byte;
        size_t length = byte < 0x80 ? 1 : DecodeUtf8(text, at, character);
        if (length == 0) {
            // Not UTF-8: the byte alone.
            length = 1;
            // A failed decode may have left a partial value in character. The space merely passes
            // the test below, so a byte from 0xA0 up is copied unchanged.
            character = byte <= 0x9F ? byte : ' ';
        }
        if (IsShownEscaped(character))
            shown.append(escape, WriteEscape(character, escape));
        else
            shown.append(text, at, length);
        at += length;
    }
    return shown;
}

std::string GroupedNumber(uint64_t number)
{
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // With 1234567, commas go in where 6 and 3 digits remain: 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}
