// What a walk of a synthetic image printed, for tests that check it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "synthetic_volume.h"

// The output after the header lines of a MakeImage volume; expects the run
// to end with expectedStatus.
inline std::string WalkOutput(const SyntheticImage& image, int expectedStatus = 0)
{
    RunResult result = RunOnImage(image);
    EXPECT_EQ(result.status, expectedStatus);
    const std::string header = kImageHeader;
    EXPECT_EQ(result.output.substr(0, header.size()), header);
    return result.output.substr(std::min(header.size(), result.output.size()));
}
