// Media whose units (a compressed qcow2 image's clusters, a stream-optimised
// VMDK's grains) lie in one file where the form's tables place them, most of
// them deflated: read by rawtree itself. A deflated unit's stored bytes are
// read with pread and inflated here, by helpers on every core ahead of the
// announced reads, into a cache that every reader shares, and from memory on
// the pass workers (media/chunked_media.h); a unit stored whole reads as
// MappedMedia reads it, and one never written as zeros. A unit that does not
// inflate and check out here, or does not read there, is read through the
// form's library, which reads or fails it as it always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/chunked_media.h"
#include "media/media.h"

struct PlatformFile;

class PackedMedia final : public Media {
public:
    // A unit whose bytes read as zeros; a unit whose entry, without the
    // mark, the form inflates.
    static constexpr uint64_t kZeros = UINT64_MAX;
    static constexpr uint64_t kPacked = uint64_t{1} << 63;
    // Units this large at most (a qcow2 image's largest clusters).
    static constexpr uint64_t kMostUnitBytes = uint64_t{2} << 20;
    // The bytes of the packed unit, entry as its table gives it, into out
    // (resized); false where they do not read, inflate or check out. Called
    // from several threads at once.
    using Inflate =
        std::function<bool(PlatformFile* file, uint64_t fileBytes, uint64_t unit, uint64_t entry, std::vector<uint8_t>& out)>;
    using Library = std::function<std::unique_ptr<Media>()>;

    // Takes the open file; units[i] is unit i's entry: where it starts in the
    // file, kZeros, or kPacked and the form's entry for inflate; library
    // opens the form's own reading, when first needed.
    PackedMedia(PlatformFile* file, uint64_t mediaBytes, uint64_t unitBytes, std::vector<uint64_t> units,
                Inflate inflate, Library library);
    ~PackedMedia() override;
    PackedMedia(const PackedMedia&) = delete;
    PackedMedia& operator=(const PackedMedia&) = delete;

    std::optional<uint64_t> Size() const override { return mediaBytes_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override;
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override;
    bool IsInMemory(uint64_t offset, size_t size) override;
    void WillRead(uint64_t offset, uint64_t size) override;

    // The bytes read and inflated here, up to the first that cannot be,
    // without the cache and nothing of the library's. Leaves the last error
    // code as it was.
    size_t ReadHere(uint64_t offset, uint8_t* buffer, size_t size, bool ifCached);

private:
    // A piece of a read inside one unit, or a run of packed units.
    struct Piece {
        uint64_t entry;  // the first unit's
        size_t bytes;
    };
    Piece PieceAt(uint64_t at, uint64_t end, bool joinPacked) const;
    uint64_t EntryOf(uint64_t unit) const { return unit < units_.size() ? units_[unit] : kZeros; }
    static bool IsPacked(uint64_t entry) { return entry != kZeros && (entry & kPacked) != 0; }
    // The unit's bytes for the cache: inflated here, else the library's.
    bool Unpack(uint64_t unit, std::vector<uint8_t>& out);
    // size bytes at offset, inside the media, through the library.
    size_t LibraryRead(uint64_t offset, uint8_t* buffer, size_t size);
    // Whether the stored unit's piece lies whole in the file.
    bool InFile(uint64_t start, uint64_t bytes) const { return start <= fileBytes_ && bytes <= fileBytes_ - start; }

    PlatformFile* file_;
    const uint64_t mediaBytes_, unitBytes_;
    uint64_t fileBytes_ = 0;
    const std::vector<uint64_t> units_;
    const Inflate inflate_;
    const Library open_;
    std::once_flag opened_;
    std::unique_ptr<Media> library_;
    ChunkedMedia packed_;  // last: its helpers unpack through everything above
};
