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


// Whether the file at path, which an image reads beside itself (a segment, a
// piece, an extent, a parent, a backing file), can be read: a regular file or
// a block device, told before anything opens it. Empty when it can; else why
// not, in words that follow its name ("is missing", "is a FIFO or a socket,
// which cannot be read at offsets"). A link that leads out of the folder it
// lies in is followed, since examiners link evidence in; what names it
// ("the parent image base.qcow2 of /images/child.qcow2") and where it leads
// are said on standard error, once per file.
std::string CompanionProblem(const std::string& path, const std::string& what);

// The memory that the tables of every image open at once may take (the
// libraries' copies of their L1, grain and block tables, and rawtree's):
// a claim past it refuses the image, or the extra reader that would take it.
inline constexpr uint64_t kTableBudgetBytes = uint64_t{256} << 20;

// Takes bytes of the budget; false, taking nothing, when they do not fit.
bool TakeTableBytes(uint64_t bytes);
void GiveTableBytes(uint64_t bytes);

// "256 MiB" for a size of whole MiB, else grouped bytes.
std::string SizeInWords(uint64_t bytes);
