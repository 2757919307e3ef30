#include "disk/volume_search.h"

#include <algorithm>

#include "boot/boot_sector.h"
#include "media/byte_span.h"
#include "ntfs/ntfs_layout.h"

namespace {

constexpr uint64_t kSectorBytes = BOOT_SECTOR_SIZE;
// The sectors read before a candidate, where the volume before it may end
// with its backup: 4096 bytes before a 1 MiB boundary (a sector of 4096 or
// 512 bytes), 512 elsewhere (cylinder-aligned disks have 512-byte sectors).
constexpr uint64_t kLargeSectorBytes = 4096;
// Showing a candidate sound reads a record's signature: at the $MFT, and
// when that fails at $MFTMirr.
constexpr uint64_t kSoundnessReads = 2;
constexpr uint64_t kSoundnessBytes = 8;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t RoundUp(uint64_t value, uint64_t step)
{
    const uint64_t rest = value % step;
    return rest == 0 ? value : SaturatingAdd(value, step - rest);
}

// The first place at or past `at` where a volume may start, in a stretch
// searched from `from`; UINT64_MAX when there is none before end.
uint64_t NextCandidate(uint64_t at, uint64_t from, uint64_t end)
{
    uint64_t next = std::min(RoundUp(at, VOLUME_SEARCH_MIB_BYTES), RoundUp(at, VOLUME_SEARCH_CYLINDER_BYTES));
    const uint64_t pastEbr = at <= VOLUME_SEARCH_TRACK_BYTES
                                 ? VOLUME_SEARCH_TRACK_BYTES
                                 : SaturatingAdd(RoundUp(at - VOLUME_SEARCH_TRACK_BYTES, VOLUME_SEARCH_CYLINDER_BYTES),
                                                 VOLUME_SEARCH_TRACK_BYTES);
    next = std::min(next, pastEbr);
    if (at < SaturatingAdd(from, VOLUME_SEARCH_CYLINDER_BYTES))
        next = std::min(next, RoundUp(at, VOLUME_SEARCH_TRACK_BYTES));
    return next < end ? next : UINT64_MAX;
}

// Its total sectors and the backup's own sector.
uint64_t VolumeExtent(ByteSpan bootSector)
{
    return SaturatingAdd(VolumeByteCount(bootSector), LoadU16(bootSector, BootSector::BytesPerSector));
}

class Searcher {
public:
    Searcher(const VolumeHandle& disk, uint64_t diskBytes, const std::vector<PassedOverStretch>& passOver)
        : disk_(disk), diskBytes_(diskBytes), passOver_(passOver)
    {
    }

    VolumeSearch Run(const std::vector<BootSectorCopy>& laterBackups)
    {
        uint64_t from = 0;
        while (from < diskBytes_ && !result_.budgetSpent) {
            std::optional<FoundVolume> found = SearchStretch(from);
            if (!found) break;
            from = SaturatingAdd(found->firstByte, found->byteCount);
            result_.volumes.push_back(std::move(*found));
        }
        // A last volume whose boot sector is destroyed, by its backup near the disk's end.
        std::vector<BootSectorCopy> backups = laterBackups;
        std::sort(backups.begin(), backups.end(),
                  [](const BootSectorCopy& a, const BootSectorCopy& b) { return a.offset < b.offset; });
        for (const BootSectorCopy& backup : backups) {
            if (result_.budgetSpent) break;
            if (backup.offset < from || backup.bytes.size() < kSectorBytes) continue;
            if (std::optional<FoundVolume> found = AsBackup({backup.bytes.data(), kSectorBytes}, backup.offset, from)) {
                from = SaturatingAdd(found->firstByte, found->byteCount);
                result_.volumes.push_back(std::move(*found));
            }
        }
        return std::move(result_);
    }

private:
    // Counts a read against the budget; false, and the search ends, past it.
    bool Spend(uint64_t reads, uint64_t bytes)
    {
        if (result_.reads + reads > VOLUME_SEARCH_MAX_READS || result_.bytes + bytes > VOLUME_SEARCH_MAX_BYTES) {
            result_.budgetSpent = true;
            return false;
        }
        result_.reads += reads;
        result_.bytes += bytes;
        return true;
    }

    bool PassedOver(uint64_t at) const
    {
        return std::any_of(passOver_.begin(), passOver_.end(),
                           [at](const PassedOverStretch& stretch) { return at >= stretch.first && at < stretch.end; });
    }

    // The first volume at or past from, within the stretch; from 0, the
    // disk's own first sector is known not to be one.
    std::optional<FoundVolume> SearchStretch(uint64_t from)
    {
        const uint64_t end = std::min(diskBytes_, SaturatingAdd(from, VOLUME_SEARCH_STRETCH_BYTES));
        const auto next = [&](uint64_t at) {
            for (at = NextCandidate(at, from, end); at != UINT64_MAX && at <= diskBytes_ - kSectorBytes;
                 at = NextCandidate(at + 1, from, end))
                if (!PassedOver(at)) return at;
            return UINT64_MAX;
        };
        for (uint64_t at = next(std::max<uint64_t>(from, 1)); at != UINT64_MAX;) {
            // Candidates whose reads would overlap are read together, so
            // that the reads go on in ascending order.
            uint64_t low = ReadStart(at, from);
            std::vector<uint64_t> candidates{at};
            for (at = next(at + 1); at != UINT64_MAX && ReadStart(at, from) < candidates.back() + kSectorBytes;
                 at = next(at + 1)) {
                low = std::min(low, ReadStart(at, from));
                candidates.push_back(at);
            }
            std::optional<FoundVolume> found = AtCandidates(low, candidates, from);
            if (found || result_.budgetSpent) return found;
        }
        return std::nullopt;
    }

    // A candidate is read with the sectors before it where the volume before
    // it may end with its backup.
    static uint64_t ReadStart(uint64_t at, uint64_t from)
    {
        const uint64_t before = at % VOLUME_SEARCH_MIB_BYTES == 0 ? kLargeSectorBytes : kSectorBytes;
        return std::max(from, at >= before ? at - before : 0);
    }

    // One read from low through the last candidate's sector. Each sector in
    // it, in order, may be a candidate's boot sector, or a backup that ends
    // a volume that started earlier (a candidate's own volume first: a boot
    // sector read as a backup would place a volume where none starts).
    std::optional<FoundVolume> AtCandidates(uint64_t low, const std::vector<uint64_t>& candidates, uint64_t from)
    {
        const uint64_t high = candidates.back() + kSectorBytes;
        const size_t size = static_cast<size_t>(high - low);
        if (!Spend(1, size)) return std::nullopt;
        buffer_.assign(size, 0);
        ReadVolumeInto(disk_, static_cast<int64_t>(low), buffer_.data(), size);
        for (uint64_t at = low; at < high && !result_.budgetSpent; at += kSectorBytes) {
            const ByteSpan sector{buffer_.data() + (at - low), kSectorBytes};
            std::optional<FoundVolume> found;
            if (std::binary_search(candidates.begin(), candidates.end(), at)) found = AsBootSector(sector, at);
            if (!found && !result_.budgetSpent) found = AsBackup(sector, at, from);
            if (found) return found;
        }
        return std::nullopt;
    }

    std::optional<FoundVolume> AsBootSector(ByteSpan sector, uint64_t at)
    {
        if (!HasSoundBootFields(sector, diskBytes_ - at)) return std::nullopt;
        return Sound(sector, at, std::nullopt);
    }

    // The sector at `at` is the backup of a volume that starts at or past from.
    std::optional<FoundVolume> AsBackup(ByteSpan sector, uint64_t at, uint64_t from)
    {
        const uint64_t volumeBytes = VolumeByteCount(sector);
        if (volumeBytes == 0 || volumeBytes > at || at - volumeBytes < from) return std::nullopt;
        const uint64_t first = at - volumeBytes;
        if (PassedOver(first) || !HasSoundBootFields(sector, diskBytes_ - first)) return std::nullopt;
        return Sound(sector, first, volumeBytes);
    }

    // A volume at first whose records lie where the boot sector puts them.
    std::optional<FoundVolume> Sound(ByteSpan sector, uint64_t first, std::optional<uint64_t> backupOffset)
    {
        if (!Spend(kSoundnessReads, kSoundnessBytes)) return std::nullopt;
        const uint64_t extent = VolumeExtent(sector);
        const VolumeHandle window = VolumeWindow(disk_, first, extent);
        if (!IsSoundBootSector(window, sector, VolumeSize(window))) return std::nullopt;
        return FoundVolume{first, extent, std::vector<uint8_t>(sector.data, sector.data + sector.size), backupOffset};
    }

    const VolumeHandle& disk_;
    uint64_t diskBytes_;
    const std::vector<PassedOverStretch>& passOver_;
    std::vector<uint8_t> buffer_;
    VolumeSearch result_;
};

}  // namespace

VolumeSearch SearchForVolumes(const VolumeHandle& disk, uint64_t diskBytes,
                              const std::vector<PassedOverStretch>& passOver,
                              const std::vector<BootSectorCopy>& laterBackups)
{
    if (diskBytes < 2 * kSectorBytes) return {};
    return Searcher(disk, diskBytes, passOver).Run(laterBackups);
}
