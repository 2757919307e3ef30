// Media read through a pool of library handles, with a library that is
// slow enough for reading ahead to pay: forward reads must come back as the
// library gives them whether a worker read them ahead or the reader did, and
// a range the library cannot give must fail there, as a bad sector does.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "media/pooled_media.h"

namespace {

constexpr uint64_t kMediaBytes = uint64_t{48} << 20;
constexpr size_t kSlice = size_t{1} << 20;

uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 4099); }

struct Library {
    std::atomic<int> readers{0};
    std::mutex lock;
    std::set<std::thread::id> threads;
    uint64_t badFrom = UINT64_MAX, badTo = 0;  // a range it fails
};

// About 50 MB/s, as a form that unpacks each read is.
class SlowReader final : public FormReader {
public:
    explicit SlowReader(Library& library) : library_(library) { ++library_.readers; }
    int64_t Read(uint64_t offset, uint8_t* buffer, size_t size, std::string& why) override
    {
        {
            const std::lock_guard<std::mutex> held(library_.lock);
            library_.threads.insert(std::this_thread::get_id());
        }
        if (offset < library_.badTo && offset + size > library_.badFrom) {
            why = "a damaged grain";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(size / 50));
        for (size_t i = 0; i < size; ++i) buffer[i] = ByteAt(offset + i);
        return static_cast<int64_t>(size);
    }

private:
    Library& library_;
};

std::unique_ptr<PooledMedia> Pooled(Library& library, size_t hintBytes = 0)
{
    return std::make_unique<PooledMedia>(
        kMediaBytes, std::make_unique<SlowReader>(library),
        [&library] { return std::make_unique<SlowReader>(library); }, kReadersPerImage, "the test image", kSlice, 0,
        hintBytes);
}

TEST(PooledMedia, ForwardReadsThroughASlowLibraryAreReadAheadAndComeBackWhole)
{
    Library library;
    std::unique_ptr<PooledMedia> media = Pooled(library);
    std::vector<uint8_t> buffer(64 * 1024 + 3);
    size_t wrong = 0;
    for (uint64_t offset = 0; offset < kMediaBytes; offset += buffer.size()) {
        const size_t got = media->ReadAt(offset, buffer.data(), buffer.size());
        ASSERT_EQ(got, std::min<uint64_t>(buffer.size(), kMediaBytes - offset)) << offset;
        for (size_t i = 0; i < got; ++i) wrong += buffer[i] != ByteAt(offset + i);
    }
    EXPECT_EQ(wrong, 0u);
    // Workers with handles of their own read the slices ahead.
    EXPECT_GT(library.threads.size(), 2u);
    EXPECT_LE(library.readers.load(), static_cast<int>(kReadersPerImage));
}

TEST(PooledMedia, ARangeTheLibraryCannotGiveFailsAtItsFirstSectorAheadOrNot)
{
    Library library;
    library.badFrom = 30 * kSlice + 4096;
    library.badTo = library.badFrom + 512;
    std::unique_ptr<PooledMedia> media = Pooled(library);
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t offset = 0;
    for (;; offset += buffer.size()) {
        errno = 0;
        const size_t got = media->ReadAt(offset, buffer.data(), buffer.size());
        if (got < buffer.size()) {
            EXPECT_EQ(offset + got, library.badFrom);
            EXPECT_EQ(errno, EIO);
            break;
        }
        ASSERT_LT(offset, kMediaBytes);
    }
    // Past the bad sector the media reads on.
    EXPECT_EQ(media->ReadAt(library.badTo, buffer.data(), 512), 512u);
    EXPECT_EQ(buffer[0], ByteAt(library.badTo));
}

// Reads announced ahead and made with gaps between them, as the index pass
// makes them: they come back as the library gives them, read ahead by the
// workers or not (more are announced than the units held), and a unit the
// library cannot give fails at its first bad sector, only its own reads.
TEST(PooledMedia, AnnouncedReadsWithGapsComeBackWholeAndFailOnlyTheirOwnBytes)
{
    constexpr size_t kUnit = 64 * 1024, kBlock = 4096, kAhead = 300;
    std::vector<uint64_t> blocks;  // a block, then a gap of some units
    for (uint64_t at = 0; at + kBlock <= kMediaBytes; at += kBlock * (1 + at / kBlock % 37)) blocks.push_back(at);
    Library library;
    library.badFrom = blocks[blocks.size() / 2] + 1024;
    library.badTo = library.badFrom + 512;
    std::unique_ptr<PooledMedia> media = Pooled(library, kUnit);
    for (size_t i = 0; i < kAhead && i < blocks.size(); ++i) media->WillRead(blocks[i], kBlock);
    std::vector<uint8_t> buffer(kBlock);
    size_t wrong = 0, failed = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i + kAhead < blocks.size()) media->WillRead(blocks[i + kAhead], kBlock);
        errno = 0;
        const size_t got = media->ReadAt(blocks[i], buffer.data(), kBlock);
        for (size_t k = 0; k < got; ++k) wrong += buffer[k] != ByteAt(blocks[i] + k);
        if (got == kBlock) continue;
        ++failed;
        EXPECT_EQ(blocks[i] + got, library.badFrom);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(failed, 1u);
    EXPECT_GT(library.threads.size(), 2u);
    // Announcing past the end, or nothing, reads nothing and fails nothing.
    media->WillRead(kMediaBytes, kUnit);
    media->WillRead(0, 0);
    EXPECT_EQ(media->ReadAt(kMediaBytes - 10, buffer.data(), kBlock), 10u);
}

}  // namespace
