// Turns rawtree's Linux listing (UTF-8) into what the Windows build prints
// when the ANSI code page is 1252: each character of the code page as its
// byte, every UTF-16 unit of any other character as "?".
//
// Usage: utf8_to_cp1252 < linux.out > expected.out
#include <cstdint>
#include <cstdio>

namespace {

// Code points of bytes 0x80 to 0x9F; 0 where the code page has none.
constexpr uint16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

int ToCp1252(uint32_t codePoint)
{
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) return static_cast<int>(codePoint);
    for (int i = 0; i < 32; ++i)
        if (kHighControls[i] != 0 && kHighControls[i] == codePoint) return 0x80 + i;
    return -1;
}

}  // namespace

int main()
{
    int lead;
    while ((lead = std::getchar()) != EOF) {
        uint32_t codePoint = static_cast<uint32_t>(lead);
        int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (more > 0) codePoint &= 0x3Fu >> more;
        for (int i = 0; i < more; ++i) codePoint = (codePoint << 6) | (static_cast<uint32_t>(std::getchar()) & 0x3F);
        const int byte = ToCp1252(codePoint);
        if (byte >= 0) {
            std::putchar(byte);
        } else {
            std::fputs(codePoint >= 0x10000 ? "??" : "?", stdout);
        }
    }
    return 0;
}
