/*
 * Draws repeatable pseudo-random numbers and uses them to make file names, and converts, measures
 * and checks names held as UTF-8. Lengths are counted in UTF-16 units, so the measuring and
 * checking functions go through utf8_to_utf16() and throw std::invalid_argument on input it
 * rejects. The generators draw from the caller's Rng, so equal names need both the same state and
 * the same order of calls.
 */
#include "names.h"

#include <stdexcept>

// This is SplitMix64: the state moves on by a fixed odd step, and the shifts and multiplications
// scramble only a copy. Changing a constant changes every tree built from a given seed.
std::uint64_t Rng::next()
{
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

namespace {

// Decodes one code point starting at s[i] and advances i.
char32_t decode_utf8(const std::string& s, std::size_t& i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // The mask keeps the payload bits of the lead byte. For "é", C3 A9, it leaves 3, and the
        // loop below makes (3 << 6) | 0x29 = 0xE9.
        cp = lead & 0x1F;
        extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F;
        extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
        cp = lead & 0x07;
        extra = 3;
    } else {
        throw std::invalid_argument("bad UTF-8 lead byte in \"" + s + "\"");
    }
    // The sum is the index of the last byte needed, so testing it here keeps the loop inside the
    // string.
    if (i + static_cast<std::size_t>(extra) >= s.size())
        throw std::invalid_argument("truncated UTF-8 in \"" + s + "\"");
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(i + static_cast<std::size_t>(k));
        if ((c & 0xC0) != 0x80)
            throw std::invalid_argument("bad UTF-8 continuation in \"" + s + "\"");
        cp = (cp << 6) | (c & 0x3F);
    }
    i += 1 + static_cast<std::size_t>(extra);
    // Four-byte forms can encode values past U+10FFFF, and surrogates would come out of
    // utf8_to_utf16() as unpaired halves.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw std::invalid_argument("UTF-8 holds an invalid code point in \"" + s + "\"");
    return cp;
}

}  // namespace

std::u16string utf8_to_utf16(const std::string& utf8)
{
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = decode_utf8(utf8, i);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // U+1F600 leaves 0xF600, whose upper bits give 0xD83D and lower ten bits 0xDE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

std::size_t utf16_units(const std::string& utf8) { return utf8_to_utf16(utf8).size(); }

void check_windows_name(const std::string& name)
{
    const std::u16string units = utf8_to_utf16(name);
    // The limit counts units, not bytes or characters: an emoji outside the BMP takes two of the
    // 255.
    if (units.empty() || units.size() > 255)
        throw std::invalid_argument("name must have 1 to 255 UTF-16 units: \"" + name + "\"");
    if (name == "." || name == "..")
        throw std::invalid_argument("name \"" + name + "\" is reserved");
    for (const char16_t u : units) {
        if (u < 0x20 || u == 0x7F || std::u16string_view(u"\\/:*?\"<>|").find(u) != std::u16string_view::npos)
            throw std::invalid_argument("name holds a character Windows forbids: \"" + name + "\"");
    }
    if (units.back() == u'.' || units.back() == u' ')
        throw std::invalid_argument("name ends with a dot or space: \"" + name + "\"");
}

// Folds ASCII letters only. Bytes of multi-byte characters pass unchanged, so "É" and "é" stay
// different.
std::string fold_case(const std::string& name)
{
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string random_word(Rng& rng, std::size_t len)
{
    static const char consonants[] = "bcdfghjklmnprstvwz";
    static const char vowels[] = "aeiou";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        // Consonants and vowels alternate, consonant first. The - 1 leaves out the terminating NUL
        // of each array.
        if (i % 2 == 0)
            out.push_back(consonants[rng.below(sizeof consonants - 1)]);
        else
            out.push_back(vowels[rng.below(sizeof vowels - 1)]);
    }
    return out;
}

std::string name_with_units(const std::string& prefix, std::size_t units, const std::string& suffix,
                            const std::string& filler)
{
    // With prefix "ab", suffix ".txt" and 10 units, 6 are fixed and four fillers follow. A filler
    // of exactly one unit lets the loop hit the length exactly.
    const std::size_t fixed = utf16_units(prefix) + utf16_units(suffix);
    if (fixed > units || utf16_units(filler) != 1)
        throw std::invalid_argument("cannot make a name of " + std::to_string(units) + " units from \"" + prefix +
                                    "\"");
    std::string out = prefix;
    for (std::size_t i = fixed; i < units; ++i)
        out += filler;
    return out + suffix;
}

std::string zero_padded(int n, int width)
{
    const std::string digits = std::to_string(n);
    const std::size_t w = static_cast<std::size_t>(width);
    // A number wider than WIDTH is kept whole; the test also stops the unsigned subtraction from
    // wrapping.
    return std::string(digits.size() < w ? w - digits.size() : 0, '0') + digits;
}

std::string long_ascii_name(Rng& rng, int number, std::size_t len)
{
    // The number leads so that cutting to LEN spares it; LEN must be at least 4 for that.
    std::string out = zero_padded(number, 4);
    while (out.size() < len)
        out += (rng.percent(80) ? " " : "-") + random_word(rng, rng.between(3, 9));
    out.resize(len);
    // Windows drops a trailing dot or space, so end on a letter.
    if (out.back() == ' ' || out.back() == '-')
        out.back() = 'z';
    return out;
}

std::string dos_alias(const std::string& long_name, int n)
{
    const std::size_t dot = long_name.rfind('.');
    const std::string stem = dot == std::string::npos ? long_name : long_name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : long_name.substr(dot + 1);
    const auto upper_alnum = [](const std::string& in, std::size_t max) {
        std::string out;
        for (const char c : in) {
            if (out.size() == max)
                break;
            if (c >= 'a' && c <= 'z')
                out.push_back(static_cast<char>(c - 'a' + 'A'));
            else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                out.push_back(c);
        }
        return out;
    };
    const std::string tail = "~" + std::to_string(n);
    // "Quarterly report 2010.docx" with N = 1 gives "QUARTE~1.DOC". A longer tail shortens the
    // stem, and N up to 999 keeps even the "FILE" fallback within eight characters.
    std::string alias = upper_alnum(stem, 8 - tail.size());
    if (alias.empty())
        alias = "FILE";
    alias += tail;
    const std::string short_ext = upper_alnum(ext, 3);
    if (!short_ext.empty())
        alias += "." + short_ext;
    return alias;
}

const std::vector<std::string>& unicode_words()
{
    static const std::vector<std::string> words = {
        "Ünïcødé",    "日本語",     "Русский",    "Ελληνικά",   "עברית",      "العربية",
        "中文目录",   "한국어",     "Tiếng Việt", "हिन्दी",      "ไทย",        "Ærøskøbing",
        "\U0001F600", "\U00010348", "\U0001D11E", "\U0001F389", "naïve café", "Zürich",
    };
    return words;
}
