/*
 * Keeps one percentage line on a terminal, redrawn in place after a quiet start and at most once
 * per interval. Update records the width it drew, and Erase blanks that many columns.
 */
#include "walker/passes/progress_line.h"

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

}  // namespace

ProgressLine::ProgressLine(const char* what, std::FILE* terminal, std::chrono::milliseconds quietStart)
    : what_(what), terminal_(terminal), shownFrom_(Clock::now() + quietStart)
{
}

void ProgressLine::Update(uint64_t done, uint64_t total)
{
    if (terminal_ == nullptr || total == 0) return;
    const Clock::time_point now = Clock::now();
    if (now < shownFrom_ || (width_ > 0 && now - drawn_ < kRedrawEvery)) return;
    drawn_ = now;
    const unsigned percent = static_cast<unsigned>(done >= total ? 100 : done * 100 / total);
    // The carriage return is counted by fprintf but fills no column: "\rrawtree: x: 5%" returns 15
    // and 14 is kept.
    width_ = std::fprintf(terminal_, "\rrawtree: %s: %u%%", what_, percent) - 1;
    std::fflush(terminal_);
}

void ProgressLine::Erase()
{
    if (width_ <= 0) return;
    std::fprintf(terminal_, "\r%*s\r", width_, "");
    std::fflush(terminal_);
    width_ = 0;
}
