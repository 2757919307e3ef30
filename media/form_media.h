// What the container forms read through a library share: the line that names
// the form, the rule for the names a container gives its other files, and
// media read through a small pool of library handles, one per reader at a
// time, so that several threads unpack at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/media.h"

// 135266304 as "135,266,304".
std::string GroupedNumber(uint64_t number);

// "rawtree: PATH is FORM of N bytes" on standard error.
void SayForm(const char* path, const std::string& form, uint64_t bytes);

// The file name that a container's reference to another file (an extent, a
// parent) comes down to: its last component, whichever slash the writer used.
// Empty when nothing is left that names a file ("", ".", "..").
std::string NameAsWritten(const std::string& written);

// One open library handle (or chain of handles, a child and its parents).
class FormReader {
public:
    virtual ~FormReader() = default;
    // Reads size bytes at offset, all inside the media. The bytes read, or -1
    // with why set to the library's reason.
    virtual int64_t Read(uint64_t offset, uint8_t* buffer, size_t size, std::string& why) = 0;
};

class PooledMedia final : public Media {
public:
    using Open = std::function<std::unique_ptr<FormReader>()>;

    // first is a reader already open; open makes more, up to most in all.
    // form names the image in the line its failed reads end with.
    PooledMedia(uint64_t mediaBytes, std::unique_ptr<FormReader> first, Open open, size_t most, std::string form);
    ~PooledMedia() override;

    std::optional<uint64_t> Size() const override { return mediaBytes_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override;

private:
    std::unique_ptr<FormReader> Borrow();
    void Return(std::unique_ptr<FormReader> reader);
    // Reads the whole range or fails; a failure is counted.
    bool ReadWhole(FormReader& reader, uint64_t offset, uint8_t* buffer, size_t size);

    const uint64_t mediaBytes_;
    const Open open_;
    const size_t most_;
    const std::string form_;
    std::mutex lock_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<FormReader>> idle_;
    size_t made_ = 1;
    bool cannotMakeMore_ = false;
    uint64_t failedReads_ = 0;
    std::string firstFailure_;
};

// How many readers a pooled image keeps: one per reading thread, at most.
inline constexpr size_t kReadersPerImage = 8;
