// The Windows name conversion, tried with code pages other than the system's.
// Runs under wine (or Windows); prints each failing case and exits 1 if any.
#include <cstdio>
#include <string>
#include <vector>

#include "media/platform/platform_windows.h"

namespace {

// WideCharToMultiByte as Windows 10 has it: for UTF-8 it refuses every flag
// but WC_ERR_INVALID_CHARS (wine takes them).
int WINAPI WindowsWideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int count, LPSTR out, int limit,
                                      LPCCH defaultChar, LPBOOL usedDefault)
{
    // The mask lets WC_ERR_INVALID_CHARS through. Any other bit with UTF-8 makes the call fail the
    // way the API reports it: 0 returned and the reason left for GetLastError.
    if (codePage == CP_UTF8 && (flags & ~DWORD{WC_ERR_INVALID_CHARS}) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return WideCharToMultiByte(codePage, flags, wide, count, out, limit, defaultChar, usedDefault);
}

// A code page that, like 437's glyph mappings, turns characters into control
// bytes: 1252, but U+2603 becomes ESC and U+2604 a carriage return.
int WINAPI ControlMakingWideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int count, LPSTR out, int limit,
                                            LPCCH defaultChar, LPBOOL usedDefault)
{
    // Converts with 1252 whatever codePage says, so a case using this stub should name 1252 too.
    const int written = WideCharToMultiByte(1252, flags, wide, count, out, limit, defaultChar, usedDefault);
    (void)codePage;
    // Byte i can be matched to wide[i] because 1252 gives one byte for each UTF-16 unit of the
    // names tested here. A failed conversion returns 0 and skips the loop.
    for (int i = 0; i < written && i < count; ++i) {
        if (wide[i] == 0x2603) out[i] = '\x1b';
        if (wide[i] == 0x2604) out[i] = '\r';
    }
    return written;
}

// One row of the table in main. expected holds raw bytes of the target code page, and a row that
// sets convert must also spell out limit, since the fields are filled in order.
struct ConversionCase {
    const char* what;
    unsigned codePage;
    std::u16string name;
    std::string expected;
    // Must not exceed the 512-byte buffer in main.
    size_t limit = 508;
    WideToMultiByteCall convert = WideCharToMultiByte;
};

// Iterates as unsigned char because a negative char would be widened with its sign and print as
// FFFFFF93 instead of 93. part holds two digits, a space and the terminator.
std::string Hex(const std::string& bytes)
{
    std::string text;
    char part[4];
    for (unsigned char byte : bytes) {
        std::snprintf(part, sizeof part, "%02X ", byte);
        text += part;
    }
    return text;
}

}  // namespace

int main()
{
    const std::u16string longJapanese(255, u'\u65E5');  // 510 bytes in code page 932
    std::string cutJapanese;
    // 254 characters of two bytes fill the default limit of 508 exactly, so the 255th must be
    // dropped.
    for (int i = 0; i < 254; ++i) cutJapanese += "\x93\xFA";

    // The short limits are chosen by arithmetic: "abc" plus a four-byte UTF-8 character needs 7 of
    // 6 bytes; "xy" plus a six-byte escape needs 8 of 5, and the z after it is not written either;
    // an escape plus "ab" fills 8 exactly.
    const ConversionCase cases[] = {
        {"UTF-8 converts", 65001, u"\u00DCn\u00EF \u65E5\u672C", "\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC"},
        {"UTF-8 converts where Windows refuses the composite flag", 65001, u"\u00DCn\u00EF \u65E5\u672C",
         "\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC", 508, WindowsWideCharToMultiByte},
        {"UTF-8 pairs surrogates", 65001, u"a\U0001F600", "a\xF0\x9F\x98\x80"},
        {"1252 maps Latin-1 letters", 1252, u"\u00DCn\u00EF", "\xDCn\xEF"},
        {"1252 turns other characters into ?", 1252, u"x\u65E5\u672C", "x??"},
        {"932 writes two bytes a character", 932, u"\u65E5\u672C", "\x93\xFA\x96\x7B"},
        {"932 cuts a name past the limit at a character", 932, longJapanese, cutJapanese},
        {"UTF-8 cuts a name past the limit before a surrogate pair", 65001, u"abc\U0001F600", "abc", 6},
        {"cutting goes on after the composite flag is refused", 65001, u"abc\U0001F600", "abc", 6,
         WindowsWideCharToMultiByte},
        // No character reaches the console as a control byte.
        {"437 turns U+263A into 0x01, U+266A into 0x0D: escaped", 437, u"smile \u263A note \u266A end",
         "smile \\u263a note \\u266a end"},
        {"a character the code page makes a control byte is escaped", 1252, u"x\u2603y\u00E9\u2604",
         "x\\u2603y\xE9\\u2604", 508, ControlMakingWideCharToMultiByte},
        {"an escape that does not fit is left out whole", 1252, u"xy\u2603z", "xy", 5,
         ControlMakingWideCharToMultiByte},
        {"a run after an escape is cut at the limit", 1252, u"\u2603abcdef", "\\u2603ab", 8,
         ControlMakingWideCharToMultiByte},
        {"a control unit given is escaped, not written", 1252, u"a\nb\x7f", "a\\x0ab\\x7f"},
    };
    int failed = 0;
    for (const ConversionCase& test : cases) {
        char out[512] = {};
        // The length passed is in UTF-16 units, so U+1F600 counts as two.
        const size_t written = WideToCodePage(test.codePage, reinterpret_cast<const uint16_t*>(test.name.data()),
                                              test.name.size(), out, test.limit, test.convert);
        // Built from the returned count rather than up to a terminator, so a wrong count fails the
        // case as well.
        const std::string got(out, written);
        if (got != test.expected) {
            std::printf("FAIL: %s: got %s, expected %s\n", test.what, Hex(got).c_str(), Hex(test.expected).c_str());
            ++failed;
        }
    }
    std::printf("code pages: %d of %zu cases failed\n", failed, sizeof cases / sizeof cases[0]);
    return failed == 0 ? 0 : 1;
}
