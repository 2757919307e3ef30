#include "media/form_media.h"

#include <algorithm>
#include <cstdio>

#include "media/platform.h"

namespace {

// A failed read is retried a sector at a time, so that it costs its own
// sectors and no more, as a bad sector does.
constexpr size_t kSectorBytes = 512;

}  // namespace

std::string GroupedNumber(uint64_t number)
{
    std::string digits = std::to_string(number);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

void SayForm(const char* path, const std::string& form, uint64_t bytes)
{
    std::fprintf(stderr, "rawtree: %s is %s of %s bytes\n", path, form.c_str(), GroupedNumber(bytes).c_str());
}

std::string NameAsWritten(const std::string& written)
{
    const size_t slash = written.find_last_of("/\\");
    std::string name = slash == std::string::npos ? written : written.substr(slash + 1);
    // A drive prefix ("C:parent.vhd") names no folder beside the image either.
    const size_t colon = name.find_last_of(':');
    if (colon != std::string::npos) name = name.substr(colon + 1);
    if (name == "." || name == "..") return {};
    return name;
}

PooledMedia::PooledMedia(uint64_t mediaBytes, std::unique_ptr<FormReader> first, Open open, size_t most,
                         std::string form)
    : mediaBytes_(mediaBytes), open_(std::move(open)), most_(std::max<size_t>(most, 1)), form_(std::move(form))
{
    idle_.push_back(std::move(first));
}

PooledMedia::~PooledMedia()
{
    if (failedReads_ == 0) return;
    std::fprintf(stderr, "rawtree: %s read%s of %s failed (%s); the sectors read as bad sectors\n",
                 GroupedNumber(failedReads_).c_str(), failedReads_ == 1 ? "" : "s", form_.c_str(),
                 firstFailure_.c_str());
}

std::unique_ptr<FormReader> PooledMedia::Borrow()
{
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        if (!idle_.empty()) {
            std::unique_ptr<FormReader> reader = std::move(idle_.back());
            idle_.pop_back();
            return reader;
        }
        if (made_ < most_ && !cannotMakeMore_) {
            ++made_;
            held.unlock();
            const int saved = PlatformLastError();
            std::unique_ptr<FormReader> reader = open_();
            PlatformSetLastError(saved);
            if (reader != nullptr) return reader;
            held.lock();
            --made_;
            cannotMakeMore_ = true;  // the ones there are serve
            continue;
        }
        returned_.wait(held);
    }
}

void PooledMedia::Return(std::unique_ptr<FormReader> reader)
{
    {
        const std::lock_guard<std::mutex> held(lock_);
        idle_.push_back(std::move(reader));
    }
    returned_.notify_one();
}

bool PooledMedia::ReadWhole(FormReader& reader, uint64_t offset, uint8_t* buffer, size_t size)
{
    std::string why;
    const int64_t got = reader.Read(offset, buffer, size, why);
    if (got >= 0 && static_cast<uint64_t>(got) == size) return true;
    // Fewer bytes than asked inside the media, or more: the library erred.
    if (why.empty()) why = "the library gave " + std::to_string(got) + " bytes for " + std::to_string(size);
    return false;
}

size_t PooledMedia::ReadAt(uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset >= mediaBytes_ || size == 0) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, mediaBytes_ - offset));
    std::unique_ptr<FormReader> reader = Borrow();
    const int saved = PlatformLastError();
    size_t done = 0;
    if (ReadWhole(*reader, offset, buffer, want)) {
        done = want;
    } else {
        // Sector by sector, up to the first that fails.
        std::string why;
        while (done < want) {
            const size_t piece = std::min(kSectorBytes - static_cast<size_t>((offset + done) % kSectorBytes),
                                          want - done);
            const int64_t got = reader->Read(offset + done, buffer + done, piece, why);
            if (got < 0 || static_cast<uint64_t>(got) != piece) {
                if (why.empty()) why = "a short read";
                break;
            }
            done += piece;
        }
        const std::lock_guard<std::mutex> held(lock_);
        if (done < want) {
            ++failedReads_;
            if (firstFailure_.empty()) firstFailure_ = why;
        }
    }
    Return(std::move(reader));
    PlatformSetLastError(done < want ? PlatformReadFailure() : saved);
    return done;
}
