// Media whose units (a sparse VMDK's grains, a qcow2 image's clusters) each
// lie whole in one file, where the form's tables place them, or read as
// zeros: read by rawtree itself, from any thread without a lock, and from
// memory on the pass workers, as a raw file is. What does not read there (a
// unit past the file's end, a read cut short) is read through the form's
// library, which fails it as it always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/media.h"

struct PlatformFile;

// Whether a table of units (8 bytes each) is small beside the file that
// claims it: at most 64 times the file's size, and 1 MiB, so that a small
// crafted file cannot make rawtree build a large table. Else the library reads.
inline bool MappedTableFits(uint64_t units, uint64_t fileBytes)
{
    return units <= fileBytes / 8 * 64 + (uint64_t{1} << 17);
}

class MappedMedia final : public Media {
public:
    // A unit whose bytes read as zeros.
    static constexpr uint64_t kZeros = UINT64_MAX;
    using Library = std::function<std::unique_ptr<Media>()>;

    // Takes the open file; units[i] is where unit i starts in it (kZeros
    // for none); library opens the form's own reading, when first needed.
    MappedMedia(PlatformFile* file, uint64_t mediaBytes, uint64_t unitBytes, std::vector<uint64_t> units,
                Library library);
    ~MappedMedia() override;
    MappedMedia(const MappedMedia&) = delete;
    MappedMedia& operator=(const MappedMedia&) = delete;

    std::optional<uint64_t> Size() const override { return mediaBytes_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override;
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return ReadHere(offset, buffer, size, true);
    }
    void WillRead(uint64_t offset, uint64_t size) override;

    // The bytes read here, up to the first that cannot be; nothing of the
    // library's. Leaves the last error code as it was.
    size_t ReadHere(uint64_t offset, uint8_t* buffer, size_t size, bool ifCached);

private:
    PlatformFile* file_;
    const uint64_t mediaBytes_, unitBytes_;
    uint64_t fileBytes_ = 0;
    const std::vector<uint64_t> units_;
    const Library open_;
    std::once_flag opened_;
    std::unique_ptr<Media> library_;
};
