// Reading a printed name's escapes (\xHH, \uHHHH, \\) back into UTF-8, for
// tests that compare the listing with the names as they were written.
#pragma once

#include <string>

inline std::string ReadNotationBack(const std::string& printed)
{
    std::string text;
    for (size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] != '\\' || i + 1 == printed.size()) {
            text += printed[i];
            continue;
        }
        const char kind = printed[++i];
        if (kind == '\\') {
            text += '\\';
            continue;
        }
        const size_t digits = kind == 'x' ? 2 : 4;
        const unsigned long unit = std::stoul(printed.substr(i + 1, digits), nullptr, 16);
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | unit >> 6);
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | unit >> 12);
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
        i += digits;
    }
    return text;
}
