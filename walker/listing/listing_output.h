// Writing the listing's lines. A line that cannot be written ends the run, so
// that a cut listing never looks complete.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class StageTimes;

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

// Writes bytes as they are; throws OutputFailed if the stream refuses them.
void WriteBytes(std::FILE* out, const char* bytes, size_t size);

// Blocks for kept lines, used again once written: taken and given back by
// any thread, they are not scattered over each thread's allocator.
class LineBlocks {
public:
    std::string Take();
    void Give(std::string block);

private:
    std::mutex mutex_;
    std::vector<std::string> free_;
};

// The listing's lines gathered in memory: handed to the stream in large
// writes, or kept by a thread that renders a part of the listing for another
// to write, in blocks of about 64 KiB, so that a large directory's lines
// grow without being copied.
class ListingLines {
public:
    // file nullptr: the lines are kept until taken, in blocks from blocks if given.
    explicit ListingLines(std::FILE* file, StageTimes* stages = nullptr, LineBlocks* blocks = nullptr)
        : file_(file), stages_(stages), pool_(blocks)
    {
        if (pool_ != nullptr) text_ = pool_->Take();
    }

    void Line(std::string_view text)
    {
        text_.append(text);
        text_.push_back('\n');
        if (text_.size() >= kSpillBytes) Spill();
    }
    void NameLine(std::string_view name)
    {
        text_.append("\tFile Name: ");
        Line(name);
    }
    // Bytes of many lines; those of a large directory go to the stream as they are, not gathered again.
    void Bytes(const char* bytes, size_t size)
    {
        if (file_ != nullptr && size >= kSpillBytes) {
            Spill();
            SpillBytes(bytes, size);
            return;
        }
        text_.append(bytes, size);
        if (text_.size() >= kSpillBytes) Spill();
    }
    // Hands what is gathered to the stream, or, kept, closes its block.
    void Spill();
    void SpillBytes(const char* bytes, size_t size);
    // Bytes gathered so far, kept ones included.
    size_t Size() const { return keptBytes_ + text_.size(); }
    // The blocks kept, in order; then none.
    std::vector<std::string> TakeBlocks();

    // Every line fits what is left of a block past the spill point: a block is allocated once.
    static constexpr size_t kBlockBytes = (size_t{64} << 10) + 1024;

private:
    static constexpr size_t kSpillBytes = size_t{64} << 10;
    std::FILE* file_;
    StageTimes* stages_;
    LineBlocks* pool_;
    std::string text_;
    std::vector<std::string> blocks_;
    size_t keptBytes_ = 0;
};
