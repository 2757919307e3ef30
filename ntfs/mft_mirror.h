// $MFTMirr: the copy of the $MFT's first records, which stands in for a
// record that is unsound in the $MFT.
#pragma once

#include <cstdint>
#include <vector>

#include "ntfs/volume_reader.h"

// $MFTMirr holds at least this many records ($MFT, $MFTMirr, $LogFile, $Volume),
// and more only when one cluster holds more.
inline constexpr uint64_t LEAST_MIRRORED_RECORDS = 4;

// Finds the mirror from the boot sector's cluster for it and from record 1,
// which describes its data, and sets reader.mirrorRuns and reader.mirroredRecords.
// Without a sound record 1 in either copy, the least number of records is
// taken to lie at that cluster, one after another.
void LocateMftMirror(VolumeReader& reader, uint64_t mirrorCluster);

// The bytes of the mirror's copy of record N, as read, not yet fixed up.
std::vector<uint8_t> ReadMirrorCopy(const VolumeReader& reader, uint64_t recordNumber);

// Bytes from VCN 0 that the runs map onto the volume without a gap or hole.
uint64_t MappedPrefixBytes(const std::vector<ClusterRun>& runs, uint32_t clusterBytes);
