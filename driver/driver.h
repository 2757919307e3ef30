// One run of rawtree: banner, volume, boot sector, $MFT location, and the walk
// from the root directory down.
#pragma once

#include <cstdio>

// Exit status of a run.
inline constexpr int EXIT_WALKED = 0;
inline constexpr int EXIT_OPEN_FAILED = 1;
inline constexpr int EXIT_WALK_FAILED = 2;  // the catch-all ended the walk, or no root record

int RunRawtree(const char* volumePath, std::FILE* out);
