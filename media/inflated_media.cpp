/*
 * Serves reads of a pooled library image out of shared unpacked units. Reads, cache queries and
 * announcements all go to a ChunkedMedia, which calls back into a lambda for a unit's bytes; that
 * lambda reads them from the pool. The helper count is the lower of the caller's limit and what
 * the processors allow.
 */
#include "media/inflated_media.h"

#include <algorithm>
#include <vector>

#include "media/chunked_media.h"
#include "media/platform/platform.h"
#include "media/pooled_media.h"

namespace {

class Inflated final : public Media {
public:
    // A pool that cannot tell its size counts as 0 bytes.
    Inflated(std::unique_ptr<PooledMedia> pool, uint64_t unitBytes, unsigned mostHelpers)
        : pool_(std::move(pool)), bytes_(pool_->Size().value_or(0)),
          units_(bytes_, unitBytes,
                 [this, unitBytes](uint64_t unit, std::vector<uint8_t>& out) {
                     // What the library gives of it: a unit it fails part of
                     // reads as far as it gave, sector by sector.
                     const uint64_t start = unit * unitBytes;
                     // The last unit may be short: with 100 bytes in units of 64, unit 1 starts at
                     // 64 and gets 36.
                     out.resize(static_cast<size_t>(std::min(unitBytes, bytes_ - start)));
                     // Shrinks the unit to what was read; an empty one is reported as failed.
                     out.resize(pool_->ReadAt(start, out.data(), out.size()));
                     return !out.empty();
                 },
                 std::min(InflatingHelpers(), mostHelpers))
    {
    }

    std::optional<uint64_t> Size() const override { return bytes_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return units_.ReadAtAsMedia(offset, buffer, size);
    }
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return units_.ReadAtIfCached(offset, buffer, size);
    }
    bool IsInMemory(uint64_t offset, size_t size) override { return units_.IsKept(offset, size); }
    void WillRead(uint64_t offset, uint64_t size) override { units_.WillRead(offset, size); }

private:
    std::unique_ptr<PooledMedia> pool_;
    const uint64_t bytes_;
    ChunkedMedia units_;  // after pool_, which its helpers read through
};

}  // namespace

unsigned InflatingHelpers()
{
    constexpr unsigned kMostHelpers = 63;
    const unsigned processors = PlatformProcessorCount();
    // 8 processors give 7 helpers, 100 give 63.
    return processors <= 1 ? 0 : std::min(processors - 1, kMostHelpers);
}

std::unique_ptr<Media> InflatedMedia(std::unique_ptr<PooledMedia> pool, uint64_t unitBytes, unsigned mostHelpers)
{
    return std::make_unique<Inflated>(std::move(pool), unitBytes, mostHelpers);
}
