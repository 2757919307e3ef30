#include "media/raw_media.h"

#include "media/platform/platform.h"

namespace {

class RawFile final : public Media {
public:
    explicit RawFile(PlatformFile* file) : file_(file) {}
    ~RawFile() override { PlatformClose(file_); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    std::optional<uint64_t> Size() const override
    {
        uint64_t bytes = 0;
        if (!PlatformVolumeSize(file_, bytes)) return std::nullopt;
        return bytes;
    }

    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return PlatformReadAt(file_, offset, buffer, size);
    }

    void WillRead(uint64_t offset, uint64_t size) override { PlatformWillRead(file_, offset, size); }

    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return PlatformReadAtIfCached(file_, offset, buffer, size);
    }

private:
    PlatformFile* file_;
};

}  // namespace

std::unique_ptr<Media> RawMedia(PlatformFile* file) { return std::make_unique<RawFile>(file); }
