// A progress line for a step that can take long, on a terminal. It shows
// only once the step has run a while, redraws a few times a second, and is
// erased when the step ends, so that nothing of it stays on the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

class ProgressLine {
public:
    // terminal nullptr: no line at all.
    ProgressLine(const char* what, std::FILE* terminal,
                 std::chrono::milliseconds quietStart = std::chrono::milliseconds(1000));
    ~ProgressLine() { Erase(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Update(uint64_t done, uint64_t total);
    void Erase();

private:
    using Clock = std::chrono::steady_clock;
    const char* what_;
    std::FILE* terminal_;
    Clock::time_point shownFrom_;
    Clock::time_point drawn_{};
    int width_ = 0;  // of the line on the screen; 0 when none is
};
