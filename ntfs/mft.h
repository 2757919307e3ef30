// Locating and reading file records through the $MFT's own data runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ntfs/file_attributes.h"
#include "ntfs/volume_reader.h"

// Where record N lies if the $MFT were one stretch from the boot sector's $MFT offset.
int64_t EntryRecordOffset(const VolumeReader& reader, uint64_t recordNumber);

// Record N read from the volume on its own, fixed up. The record's bytes come
// through the $MFT's runs when they map all of it, otherwise from EntryRecordOffset.
// A record that $MFTMirr copies and that is unsound there comes from the mirror
// when its copy is sound.
std::vector<uint8_t> ReadFileRecordFromVolume(const VolumeReader& reader, uint64_t recordNumber);

// The same, and whether the record is sound: it carries the FILE signature
// and its update sequence array is sound, with no stretch torn.
struct VolumeRecord {
    std::vector<uint8_t> bytes;
    bool sound = false;
};
VolumeRecord ReadVolumeRecord(const VolumeReader& reader, uint64_t recordNumber);

// The $MFT's unnamed $DATA as record 0 and its extension records describe it.
// No runs and no size when record 0 is not a sound file record.
struct MftStream {
    std::vector<ClusterRun> runs;
    std::optional<uint64_t> dataSize;
    std::optional<uint64_t> initializedSize;
};
MftStream ReadMftStream(VolumeReader& reader);

// Extension records and attribute values read from the volume, one at a time.
AttributeListSource VolumeListSource(const VolumeReader& reader);

// The records the $MFT holds by its data size or, when record 0 gives none,
// the records the volume could hold; at least 1.
uint64_t MftRecordCount(const MftStream& stream, uint64_t volumeBytes, uint32_t fileRecordBytes);
