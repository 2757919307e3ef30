// What the image forms share: the line that names the form, and the rule for
// the names a container gives its other files.
#pragma once

#include <cstdint>
#include <string>

#include "media/platform/visible_text.h"  // GroupedNumber, for the forms' lines

// "rawtree: PATH is FORM of N bytes" on standard error.
void SayForm(const char* path, const std::string& form, uint64_t bytes);

// The file name that a container's reference to another file (an extent, a
// parent) comes down to: its last component, whichever slash the writer used.
// Empty when nothing is left that names a file ("", ".", "..").
std::string NameAsWritten(const std::string& written);

