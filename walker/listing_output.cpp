#include "walker/listing_output.h"

#include <cerrno>
#include <cstring>

namespace {

// Converted names are cut at 508 bytes; this leaves room.
constexpr size_t kLongestName = 512;

[[noreturn]] void Fail() { throw OutputFailed{errno}; }

}  // namespace

void WriteLine(std::FILE* out, std::string_view text)
{
    // The walk's own lines are short: one write with the newline, as for names.
    char line[64];
    if (text.size() < sizeof line) {
        std::memcpy(line, text.data(), text.size());
        line[text.size()] = '\n';
        if (std::fwrite(line, 1, text.size() + 1, out) != text.size() + 1) Fail();
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fputc('\n', out) == EOF) Fail();
}

void WriteNameLine(std::FILE* out, std::string_view name)
{
    static constexpr std::string_view kPrefix = "\tFile Name: ";
    // One write per line: stdio locks the stream once.
    char line[kPrefix.size() + kLongestName + 1];
    if (name.size() > kLongestName) name = name.substr(0, kLongestName);
    std::memcpy(line, kPrefix.data(), kPrefix.size());
    std::memcpy(line + kPrefix.size(), name.data(), name.size());
    line[kPrefix.size() + name.size()] = '\n';
    const size_t length = kPrefix.size() + name.size() + 1;
    if (std::fwrite(line, 1, length, out) != length) Fail();
}

void FlushListing(std::FILE* out)
{
    if (std::fflush(out) != 0 || std::ferror(out)) Fail();
}
