// The boot sector: the OEM name, the $MFT's place and the volume's geometry.
#pragma once

#include <cstdint>
#include <string>

#include "walker/ntfs_layout.h"
#include "walker/walk_context.h"

// The bytes from the OEM field up to the first zero, within the sector.
std::string OemText(ByteSpan bootSector);

// Up to 0x80 the byte is the count; above it, 2^(256 - value).
uint64_t SectorsPerClusterCount(uint8_t encoded);

// MftCluster x BytesPerSector x sectors per cluster, modulo 2^64.
int64_t MftByteOffset(ByteSpan bootSector);

// TotalSectors x BytesPerSector, saturating.
uint64_t VolumeByteCount(ByteSpan bootSector);

// Cluster and file record sizes; a field out of range keeps the usual size.
VolumeGeometry ReadVolumeGeometry(ByteSpan bootSector);
