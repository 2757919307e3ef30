// Writing the listing's lines. A line that cannot be written ends the run, so
// that a cut listing never looks complete.
#pragma once

#include <cstdio>
#include <string_view>

// Thrown when the stream refuses a line; error is the C library's errno.
struct OutputFailed {
    int error;
};

// text, then a newline.
void WriteLine(std::FILE* out, std::string_view text);

// "\tFile Name: " + name + newline.
void WriteNameLine(std::FILE* out, std::string_view name);

// Pushes buffered lines out; throws OutputFailed if that fails.
void FlushListing(std::FILE* out);
