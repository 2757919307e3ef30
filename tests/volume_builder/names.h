// Names and randomness for the test volume builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Small deterministic generator (splitmix64), so a seed gives the same volume
// with every compiler and standard library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform-enough value in [0, n); n must be > 0.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Value in [lo, hi].
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
    bool percent(unsigned p) { return below(100) < p; }
    template <typename T>
    const T& pick(const std::vector<T>& v)
    {
        return v[below(v.size())];
    }

private:
    std::uint64_t state_;
};

// UTF-8 to UTF-16 code units (host order). Throws std::invalid_argument on bad UTF-8.
std::u16string utf8_to_utf16(const std::string& utf8);

// Throws std::invalid_argument unless NAME is one that Windows accepts: 1 to 255
// UTF-16 units, none of \ / : * ? " < > | or control characters, no trailing dot
// or space, not "." or "..".
void check_windows_name(const std::string& name);

// ASCII letters folded to lower case, so names that differ only by case collide.
// (Only ASCII: the profiles never put two names differing only in the case of
// other letters into one directory.)
std::string fold_case(const std::string& name);

// Lowercase word of LEN letters, e.g. "kelomira".
std::string random_word(Rng& rng, std::size_t len);

// Name of exactly UNITS UTF-16 units: PREFIX, then copies of FILLER, then SUFFIX.
// All are UTF-8 and may hold characters outside the BMP; FILLER must be one unit.
std::string name_with_units(const std::string& prefix, std::size_t units, const std::string& suffix,
                            const std::string& filler = "x");

// N in decimal with leading zeros to WIDTH digits, e.g. "007".
std::string zero_padded(int n, int width);

// "0042 " followed by random words, cut to exactly LEN characters (ASCII), for
// directories that need many long names. The number keeps names unique.
std::string long_ascii_name(Rng& rng, int number, std::size_t len);

// Short name in the style Windows makes: up to six letters or digits of LONG_NAME
// in upper case, "~", N, and up to three characters of its extension.
std::string dos_alias(const std::string& long_name, int n);

// Number of UTF-16 units in a UTF-8 name.
std::size_t utf16_units(const std::string& utf8);

// A few words in several scripts, some outside the BMP (emoji U+1F600, Gothic U+10348).
const std::vector<std::string>& unicode_words();
