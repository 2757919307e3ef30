// The boot sector a run reads: the first sector when it is sound, otherwise
// the backup NTFS writes at the volume's end, when a sound one is found.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media/volume.h"
#include "ntfs/ntfs_layout.h"

// Sound fields (HasSoundBootFields), and record 0 with its FILE signature at
// the $MFT or at $MFTMirr.
bool IsSoundBootSector(const VolumeHandle& volume, ByteSpan bootSector, std::optional<uint64_t> deviceBytes);

// The backup sits at its own TotalSectors x BytesPerSector, the volume's last
// sector. An image cut out of a disk runs on past it, so the last 64 MiB of
// the image or device are searched, from its end back.
inline constexpr uint64_t BACKUP_SEARCH_BYTES = uint64_t{64} << 20;

struct BootSectorCopy {
    std::vector<uint8_t> bytes;  // BOOT_SECTOR_SIZE of them
    uint64_t offset = 0;
};
// Backups that the search passes over since their volumes start past the
// image's first byte (a disk whose table is lost): the NTFS name, the end
// signature and a volume that fits before them; their records are unchecked.
// At most this many, from the end back.
inline constexpr size_t MAX_BACKUPS_OF_LATER_VOLUMES = 16;
std::optional<BootSectorCopy> FindBackupBootSector(const VolumeHandle& volume, uint64_t deviceBytes,
                                                   std::vector<BootSectorCopy>* ofLaterVolumes = nullptr);

struct BootSectorInUse {
    std::vector<uint8_t> bytes;            // BOOT_SECTOR_SIZE of them
    bool sound = false;
    std::optional<uint64_t> backupOffset;  // set when the backup serves
    std::vector<BootSectorCopy> backupsOfLaterVolumes;  // met while no backup served
};
BootSectorInUse ChooseBootSector(const VolumeHandle& volume);
// The first sector alone, with nothing searched when it is unsound.
BootSectorInUse FirstBootSector(const VolumeHandle& volume);
