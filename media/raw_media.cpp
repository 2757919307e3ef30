/*
 * Serves a raw file or device as Media by handing reads and hints to the platform at the same
 * offsets. RawMediaPrefix sets a byte limit, and Within trims requests to it before the platform
 * sees them. The object owns the platform file and closes it when destroyed.
 */
#include "media/raw_media.h"

#include "media/platform/platform.h"

#include <algorithm>

namespace {

class RawFile final : public Media {
public:
    explicit RawFile(PlatformFile* file, std::optional<uint64_t> bytes = std::nullopt) : file_(file), bytes_(bytes) {}
    ~RawFile() override { PlatformClose(file_); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    std::optional<uint64_t> Size() const override
    {
        // A limit is reported as given, without checking that the file is that long.
        if (bytes_) return bytes_;
        uint64_t bytes = 0;
        if (!PlatformVolumeSize(file_, bytes)) return std::nullopt;
        return bytes;
    }

    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return PlatformReadAt(file_, offset, buffer, Within(offset, size));
    }

    void WillRead(uint64_t offset, uint64_t size) override { PlatformWillRead(file_, offset, Within(offset, size)); }

    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return PlatformReadAtIfCached(file_, offset, buffer, Within(offset, size));
    }

private:
    // size, or as much of it as lies before the end given.
    size_t Within(uint64_t offset, size_t size) const
    {
        if (!bytes_) return size;
        // With a limit of 1000, 200 bytes at 900 become 100, and a request at 1000 or later
        // becomes 0. Testing the offset first keeps the subtraction from wrapping.
        return offset >= *bytes_ ? 0 : static_cast<size_t>(std::min<uint64_t>(size, *bytes_ - offset));
    }

    PlatformFile* file_;
    const std::optional<uint64_t> bytes_;
};

}  // namespace

std::unique_ptr<Media> RawMedia(PlatformFile* file) { return std::make_unique<RawFile>(file); }

std::unique_ptr<Media> RawMediaPrefix(PlatformFile* file, uint64_t bytes) { return std::make_unique<RawFile>(file, bytes); }
