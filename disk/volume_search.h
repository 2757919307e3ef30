// The NTFS volumes of a disk whose partition table is lost (zeroed, or
// leading to no NTFS): found by their boot sectors where partitioning tools
// put volumes, or by the backup at a volume's last sector. The search reads
// a small fixed budget, in ascending order, so that a disk of zeros or random
// bytes costs no more than that.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "boot/backup_boot_sector.h"
#include "media/volume.h"

// Where volumes start: every 1 MiB (2,048 sectors of 512 bytes), every
// cylinder of 255 x 63 sectors and one track (63 sectors) past it, where a
// logical partition follows its EBR on such disks, within this stretch of
// the disk's start and of each volume's end; every track within one cylinder
// of them.
inline constexpr uint64_t VOLUME_SEARCH_STRETCH_BYTES = uint64_t{256} << 20;
inline constexpr uint64_t VOLUME_SEARCH_TRACK_BYTES = 63 * 512;
inline constexpr uint64_t VOLUME_SEARCH_CYLINDER_BYTES = 255 * VOLUME_SEARCH_TRACK_BYTES;
inline constexpr uint64_t VOLUME_SEARCH_MIB_BYTES = uint64_t{1} << 20;

// The whole search reads at most this much: candidate sectors (with the
// sectors before them, where a volume's backup lies), and the records that
// show a candidate sound.
inline constexpr uint64_t VOLUME_SEARCH_MAX_READS = 2048;
inline constexpr uint64_t VOLUME_SEARCH_MAX_BYTES = uint64_t{8} << 20;

struct FoundVolume {
    uint64_t firstByte = 0;
    uint64_t byteCount = 0;               // its total sectors and its backup's sector
    std::vector<uint8_t> bootSector;      // the sound one that serves: its own, or its backup
    std::optional<uint64_t> backupOffset;  // from firstByte, when the backup serves
};

// Bytes [first, end) of the disk, not searched: a partition of the table
// that holds another file system or a container.
struct PassedOverStretch {
    uint64_t first = 0;
    uint64_t end = 0;
};

struct VolumeSearch {
    std::vector<FoundVolume> volumes;  // in disk order; none inside another
    uint64_t reads = 0;
    uint64_t bytes = 0;
    bool budgetSpent = false;  // it stopped at its budget
};

// Searches disk (diskBytes long). laterBackups: the backups of volumes
// starting past byte 0 that the search for the disk's own backup met in the
// disk's last bytes (ChooseBootSector), for a last volume whose boot sector is
// destroyed.
VolumeSearch SearchForVolumes(const VolumeHandle& disk, uint64_t diskBytes,
                              const std::vector<PassedOverStretch>& passOver,
                              const std::vector<BootSectorCopy>& laterBackups);
