/*
 * Decides which boot sector a run reads. ChooseBootSector keeps the first sector when it is sound;
 * otherwise, if the device's size is known, FindBackupBootSector goes through the device's end
 * backwards and the first backup it meets takes over. Soundness is more than the sector's own
 * fields: a file record's signature must also stand at one of the two clusters it names, so the
 * check reads elsewhere on the volume. Sectors are handed back as copies, and no state is kept
 * between calls.
 */
#include "boot/backup_boot_sector.h"

#include <algorithm>
#include <cstring>

#include "boot/boot_sector.h"
#include "ntfs/attribute.h"

namespace {

// Backups are looked for at every 512-byte boundary, which covers 512-byte
// and 4 KiB sectors alike.
constexpr uint64_t kSearchStep = BOOT_SECTOR_SIZE;
// The search window is read in a few large reads, not one per sector.
constexpr size_t kSearchReadBytes = size_t{4} << 20;

// The cluster must already have passed HasSoundBootFields, whose bound keeps this product from
// wrapping.
bool HasFileRecordAt(const VolumeHandle& volume, uint64_t cluster, uint32_t clusterBytes)
{
    const std::vector<uint8_t> head = ReadVolume(volume, static_cast<int64_t>(cluster * clusterBytes), 4);
    return HasFileRecordSignature(ByteSpan{head.data(), head.size()});
}

// The sector at offset is a backup: sound, and where its own fields put it.
bool IsBackupAt(const VolumeHandle& volume, ByteSpan sector, uint64_t offset, uint64_t deviceBytes)
{
    // The comparisons within the sector come first, so the volume is read again just for the rare
    // sector that passes them. With 204799 sectors of 512 bytes, the backup has to lie at byte
    // 104857088.
    return LoadU16(sector, BootSector::EndSignature) == BOOT_SECTOR_SIGNATURE &&
           VolumeByteCount(sector) == offset && IsSoundBootSector(volume, sector, deviceBytes);
}

// A backup whose volume would start past byte 0: a partition's, on a disk.
bool MayBeALaterVolumesBackup(ByteSpan sector, uint64_t offset)
{
    // The volume would start at offset - volumeBytes, so a size below the offset means a start
    // past byte 0. Its cluster numbers count from that start, which is why no record is looked up
    // here.
    const uint64_t volumeBytes = VolumeByteCount(sector);
    return LoadU16(sector, BootSector::EndSignature) == BOOT_SECTOR_SIGNATURE &&
           std::memcmp(sector.data + BootSector::OemId, NTFS_OEM_ID, sizeof NTFS_OEM_ID) == 0 && volumeBytes > 0 &&
           volumeBytes < offset && HasSoundBootFields(sector, std::nullopt);
}

}  // namespace

bool IsSoundBootSector(const VolumeHandle& volume, ByteSpan bootSector, std::optional<uint64_t> deviceBytes)
{
    if (!HasSoundBootFields(bootSector, deviceBytes)) return false;
    // The field check above has already decoded this size, so the optional holds a value.
    const uint32_t clusterBytes = *ClusterByteCount(bootSector);
    return HasFileRecordAt(volume, LoadU64(bootSector, BootSector::MftCluster), clusterBytes) ||
           HasFileRecordAt(volume, LoadU64(bootSector, BootSector::MftMirrorCluster), clusterBytes);
}

std::optional<BootSectorCopy> FindBackupBootSector(const VolumeHandle& volume, uint64_t deviceBytes,
                                                   std::vector<BootSectorCopy>* ofLaterVolumes)
{
    // Below two sectors there is no room for a backup besides the first sector.
    if (deviceBytes < 2 * kSearchStep) return std::nullopt;
    // [lowest, top): the sector starts searched; the first sector is not its own backup.
    const uint64_t top = (deviceBytes - BOOT_SECTOR_SIZE) / kSearchStep * kSearchStep + kSearchStep;
    // For 104857900 bytes, top is 104857600, the odd 300 bytes dropped; the window is the full 64
    // MiB and lowest is 37748736. On a small device the window stops at byte 512.
    const uint64_t window = std::min(top - kSearchStep, BACKUP_SEARCH_BYTES) / kSearchStep * kSearchStep;
    const uint64_t lowest = top - window;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(window, kSearchReadBytes)));
    // Read from the end back, which no read-ahead foresees.
    HintVolumeReadLater(volume, static_cast<int64_t>(lowest), window);
    for (uint64_t end = top; end > lowest;) {
        // The chunk nearest to lowest may be shorter than the buffer.
        const uint64_t start = end - std::min<uint64_t>(end - lowest, chunk.size());
        const size_t size = static_cast<size_t>(end - start);
        // Bytes that a read leaves unfilled are then zero, not the previous chunk's, which would
        // be taken for sectors at the wrong offset.
        std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(size), uint8_t{0});
        ReadVolumeInto(volume, static_cast<int64_t>(start), chunk.data(), size);
        // The exit test stands before the decrement, so at never drops below start and the index
        // into chunk stays in range.
        for (uint64_t at = end - kSearchStep;; at -= kSearchStep) {
            const ByteSpan sector{chunk.data() + (at - start), BOOT_SECTOR_SIZE};
            if (IsBackupAt(volume, sector, at, deviceBytes))
                return BootSectorCopy{std::vector<uint8_t>(sector.data, sector.data + sector.size), at};
            // A full list stops the collecting, not the search for a backup.
            if (ofLaterVolumes != nullptr && ofLaterVolumes->size() < MAX_BACKUPS_OF_LATER_VOLUMES &&
                MayBeALaterVolumesBackup(sector, at))
                ofLaterVolumes->push_back({std::vector<uint8_t>(sector.data, sector.data + sector.size), at});
            if (at == start) break;
        }
        end = start;
    }
    return std::nullopt;
}

BootSectorInUse FirstBootSector(const VolumeHandle& volume)
{
    BootSectorInUse boot{ReadVolume(volume, 0, BOOT_SECTOR_SIZE), false, std::nullopt, {}};
    // Without a known device size, the fields are held against the volume's own size alone.
    boot.sound = IsSoundBootSector(volume, ByteSpan{boot.bytes.data(), boot.bytes.size()}, VolumeSize(volume));
    return boot;
}

BootSectorInUse ChooseBootSector(const VolumeHandle& volume)
{
    BootSectorInUse boot = FirstBootSector(volume);
    const std::optional<uint64_t> deviceBytes = VolumeSize(volume);
    if (boot.sound || !deviceBytes) return boot;
    std::optional<BootSectorCopy> backup = FindBackupBootSector(volume, *deviceBytes, &boot.backupsOfLaterVolumes);
    if (backup) {
        boot.bytes = std::move(backup->bytes);
        boot.sound = true;
        boot.backupOffset = backup->offset;
        // The list is meant for runs where no backup serves, so what the search gathered before
        // its hit is dropped.
        boot.backupsOfLaterVolumes.clear();
    }
    return boot;
}
