#include "walker/listing/listing_output.h"

#include <cerrno>
#include <cstring>

#include "walker/passes/stage_times.h"

namespace {

[[noreturn]] void Fail() { throw OutputFailed{errno}; }

// prefix, text and a newline in one write, so that stdio locks the stream once.
// Every line fits the buffer (names are cut at 508 bytes, the OEM text ends
// within the 512-byte sector); anything longer goes out in pieces.
void WriteJoined(std::FILE* out, std::string_view prefix, std::string_view text)
{
    char line[640];
    const size_t length = prefix.size() + text.size() + 1;
    if (length <= sizeof line) {
        // An empty view may hold no pointer, which memcpy must not be given.
        if (!prefix.empty()) std::memcpy(line, prefix.data(), prefix.size());
        if (!text.empty()) std::memcpy(line + prefix.size(), text.data(), text.size());
        line[length - 1] = '\n';
        if (std::fwrite(line, 1, length, out) != length) Fail();
        return;
    }
    if (std::fwrite(prefix.data(), 1, prefix.size(), out) != prefix.size() ||
        std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fputc('\n', out) == EOF)
        Fail();
}

}  // namespace

void WriteLine(std::FILE* out, std::string_view text) { WriteJoined(out, {}, text); }

void WriteNameLine(std::FILE* out, std::string_view name) { WriteJoined(out, "\tFile Name: ", name); }

void FlushListing(std::FILE* out)
{
    if (std::fflush(out) != 0 || std::ferror(out)) Fail();
}

void WriteBytes(std::FILE* out, const char* bytes, size_t size)
{
    if (size != 0 && std::fwrite(bytes, 1, size, out) != size) Fail();
}

std::string LineBlocks::Take()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            std::string block = std::move(free_.back());
            free_.pop_back();
            return block;
        }
    }
    std::string block;
    block.reserve(ListingLines::kBlockBytes);
    return block;
}

void LineBlocks::Give(std::string block)
{
    if (block.capacity() < ListingLines::kBlockBytes) return;
    block.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(block));
}

void ListingLines::Spill()
{
    if (text_.empty()) return;
    if (file_ == nullptr) {
        keptBytes_ += text_.size();
        blocks_.push_back(std::move(text_));
        if (pool_ != nullptr) {
            text_ = pool_->Take();
        } else {
            text_ = std::string();
            text_.reserve(kBlockBytes);
        }
        return;
    }
    const StageTimer timer(stages_, Stage::Writing);
    const bool written = std::fwrite(text_.data(), 1, text_.size(), file_) == text_.size();
    // A refused write leaves nothing to hand over again.
    text_.clear();
    if (!written) Fail();
}

std::vector<std::string> ListingLines::TakeBlocks()
{
    if (!text_.empty()) {
        blocks_.push_back(std::move(text_));
    } else if (pool_ != nullptr) {
        pool_->Give(std::move(text_));
    }
    text_ = std::string();
    std::vector<std::string> blocks;
    blocks.swap(blocks_);
    keptBytes_ = 0;
    return blocks;
}

void ListingLines::SpillBytes(const char* bytes, size_t size)
{
    const StageTimer timer(stages_, Stage::Writing);
    if (std::fwrite(bytes, 1, size, file_) != size) Fail();
}
