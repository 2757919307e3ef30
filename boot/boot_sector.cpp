/*
 * Turns a boot sector's raw fields into sizes and offsets and judges whether they hold together.
 * The decoders of cluster and record size return nothing for a value out of range, and their
 * callers differ in what they make of that: ReadVolumeGeometry falls back to defaults and yields a
 * geometry even for a damaged sector, while HasSoundBootFields refuses the sector. In both, the
 * cluster size is decoded first, because the record size can be a multiple of it.
 */
#include "boot/boot_sector.h"

#include <algorithm>
#include <cstring>

#include "media/platform/visible_text.h"
#include "ntfs/data_runs.h"

namespace {

bool IsPowerOfTwoWithin(uint64_t value, uint64_t lowest, uint64_t highest)
{
    // Zero would pass the bit test; a lowest above zero keeps it out.
    return value >= lowest && value <= highest && (value & (value - 1)) == 0;
}

}  // namespace

std::string OemText(ByteSpan bootSector)
{
    std::string text;
    for (uint64_t i = BootSector::OemId; i < bootSector.size && bootSector.data[i] != 0; ++i)
        text.push_back(static_cast<char>(bootSector.data[i]));
    // Any bytes at all on a damaged sector: none may break the line.
    return VisibleText(text);
}

uint64_t SectorsPerClusterCount(uint8_t encoded)
{
    // Up to 0x80 the byte is the count itself; above, it is a negative power of two: 0xF4 is 244,
    // so 256 - 244 = 12 and the count is 4096.
    if (encoded <= 0x80) return encoded;
    unsigned exponent = 256u - encoded;
    return exponent < 64 ? uint64_t{1} << exponent : 0;  // modulo 2^64, as the offset is taken
}

int64_t MftByteOffset(ByteSpan bootSector)
{
    // Unsigned arithmetic lets a damaged field wrap instead of overflowing a signed type. Nothing
    // is checked here, so the result may be negative or past the end.
    uint64_t offset = LoadU64(bootSector, BootSector::MftCluster) * LoadU16(bootSector, BootSector::BytesPerSector);
    offset *= SectorsPerClusterCount(LoadU8(bootSector, BootSector::SectorsPerCluster));
    return static_cast<int64_t>(offset);
}

uint64_t VolumeByteCount(ByteSpan bootSector)
{
    return SaturatingMultiply(LoadU64(bootSector, BootSector::TotalSectors),
                              LoadU16(bootSector, BootSector::BytesPerSector));
}

std::optional<uint32_t> ClusterByteCount(ByteSpan bootSector)
{
    uint64_t bytesPerSector = LoadU16(bootSector, BootSector::BytesPerSector);
    uint64_t clusterBytes = bytesPerSector * SectorsPerClusterCount(LoadU8(bootSector, BootSector::SectorsPerCluster));
    // 512 * 8 = 4096 passes. With a power-of-two sector size, a product too large for 64 bits
    // wraps to 0 and is refused by the lower bound.
    if (!IsPowerOfTwoWithin(bytesPerSector, 256, 4096) || !IsPowerOfTwoWithin(clusterBytes, 512, 2u << 20))
        return std::nullopt;
    return static_cast<uint32_t>(clusterBytes);
}

std::optional<uint32_t> FileRecordByteCount(ByteSpan bootSector, uint32_t clusterBytes)
{
    int8_t recordSize = LoadS8(bootSector, BootSector::FileRecordSize);
    uint64_t recordBytes = 0;
    // A positive value counts clusters, a negative one is an exponent: -10 gives 1024 bytes. Zero,
    // and -32 or less, leave 0, which the range check refuses, as it does 3 clusters of 4096.
    if (recordSize > 0) recordBytes = uint64_t{clusterBytes} * static_cast<uint64_t>(recordSize);
    if (recordSize < 0 && recordSize > -32) recordBytes = uint64_t{1} << -recordSize;
    if (!IsPowerOfTwoWithin(recordBytes, 1024, 65536)) return std::nullopt;
    return static_cast<uint32_t>(recordBytes);
}

VolumeGeometry ReadVolumeGeometry(ByteSpan bootSector)
{
    VolumeGeometry geometry;
    geometry.clusterBytes = ClusterByteCount(bootSector).value_or(geometry.clusterBytes);
    // Uses the cluster size just set, so these two lines must keep their order.
    geometry.fileRecordBytes = FileRecordByteCount(bootSector, geometry.clusterBytes).value_or(geometry.fileRecordBytes);
    geometry.mftOffset = MftByteOffset(bootSector);
    return geometry;
}

namespace {

// Cluster number `field` names a whole cluster before byte `limit`.
bool ClusterWithin(ByteSpan bootSector, size_t field, uint32_t clusterBytes, uint64_t limit)
{
    // Dividing the limit avoids a product that could wrap, and drops a partial last cluster: 10000
    // / 4096 = 2 admits clusters 0 and 1.
    return LoadU64(bootSector, field) < limit / clusterBytes;
}

}  // namespace

bool HasSoundBootFields(ByteSpan bootSector, std::optional<uint64_t> deviceBytes)
{
    // Must come first, since the comparison below reads the sector's bytes directly.
    if (!Fits(bootSector, 0, BOOT_SECTOR_SIZE)) return false;
    if (std::memcmp(bootSector.data + BootSector::OemId, NTFS_OEM_ID, sizeof NTFS_OEM_ID) != 0) return false;
    if (LoadU16(bootSector, BootSector::EndSignature) != BOOT_SECTOR_SIGNATURE) return false;
    const std::optional<uint32_t> clusterBytes = ClusterByteCount(bootSector);
    if (!clusterBytes || !FileRecordByteCount(bootSector, *clusterBytes)) return false;
    // $MFTMirr sits mid-volume on volumes mkntfs makes: in a volume image
    // cut short it may lie past the end, with the $MFT still there.
    const uint64_t volumeBytes = VolumeByteCount(bootSector);
    // An unknown device size leaves the volume's own size as the bound.
    const uint64_t limit = std::min(volumeBytes, deviceBytes.value_or(UINT64_MAX));
    return ClusterWithin(bootSector, BootSector::MftCluster, *clusterBytes, limit) &&
           ClusterWithin(bootSector, BootSector::MftMirrorCluster, *clusterBytes, volumeBytes);
}
