// The boot sector: the OEM name, the $MFT's place and the volume's geometry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ntfs/ntfs_layout.h"
#include "ntfs/volume_reader.h"

// The bytes from the OEM field up to the first zero, within the sector, with
// control characters escaped (media/platform/visible_text.h).
std::string OemText(ByteSpan bootSector);

// Up to 0x80 the byte is the count; above it, 2^(256 - value).
uint64_t SectorsPerClusterCount(uint8_t encoded);

// MftCluster x BytesPerSector x sectors per cluster, modulo 2^64.
int64_t MftByteOffset(ByteSpan bootSector);

// TotalSectors x BytesPerSector, saturating.
uint64_t VolumeByteCount(ByteSpan bootSector);

// The cluster size when bytes per sector is a power of two from 256 to 4096
// and the cluster one from 512 bytes to 2 MiB.
std::optional<uint32_t> ClusterByteCount(ByteSpan bootSector);

// The file record size, counted in clusters of clusterBytes or as a power of
// two, when it is a power of two from 1 KiB to 64 KiB.
std::optional<uint32_t> FileRecordByteCount(ByteSpan bootSector, uint32_t clusterBytes);

// Cluster and file record sizes; a field out of range keeps the usual size.
VolumeGeometry ReadVolumeGeometry(ByteSpan bootSector);

// The fields of a sound NTFS boot sector: its OEM name and end signature,
// sizes within the rules above, and the $MFT and $MFTMirr clusters inside
// the volume, the $MFT's also inside the image or device when deviceBytes is
// known.
// Whether record 0 lies there is for the caller, which can read the volume.
bool HasSoundBootFields(ByteSpan bootSector, std::optional<uint64_t> deviceBytes);
