// The $MFT's runs rebuilt from its records where they lie on the volume, for
// a volume whose record 0 is lost in both copies. Each record holds its own
// number, which places it in the $MFT's stream; the places found become a
// run list that the $MFT's readers use as they use record 0's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ntfs/volume_reader.h"

// The unit the map places: a cluster, or a record where records span
// clusters. A unit of the $MFT's stream lies whole in one place.
struct MftMapShape {
    uint32_t clusterBytes = CLUSTER_BYTES;
    uint32_t recordBytes = MFT_RECORD_SIZE;
    uint64_t mftCluster = 0;   // where the boot sector puts the $MFT, and so unit 0
    uint64_t volumeBytes = 0;  // no unit of the $MFT lies past it
    // $MFTMirr, which holds a copy of the first records: where, and how many.
    uint64_t mirrorCluster = UINT64_MAX;
    uint64_t mirroredRecords = 0;

    uint32_t UnitBytes() const { return clusterBytes > recordBytes ? clusterBytes : recordBytes; }
    uint32_t RecordsPerUnit() const { return UnitBytes() / recordBytes; }
    uint32_t UnitClusters() const { return UnitBytes() / clusterBytes; }
    // Where a record may start on the volume: records lie at multiples of
    // their size within their clusters, clusters anywhere.
    uint32_t StepBytes() const { return clusterBytes < recordBytes ? clusterBytes : recordBytes; }
};

// A record found on the volume: a FILE signature, a sound update sequence,
// and its own number in the header of the NTFS 3.1 layout.
struct FoundRecord {
    uint64_t number = 0;
    uint16_t sequence = 0;
};

// The record at bytes (recordBytes of them), fixed up in scratch; none when
// it is not one whose number can be believed.
std::optional<FoundRecord> ExamineRecord(const uint8_t* bytes, uint32_t recordBytes, std::vector<uint8_t>& scratch);

// One place found for a unit of the $MFT: the unit its records name, the
// cluster it starts at, how many of its records agree and the sum of their
// sequence numbers.
struct MftPlace {
    uint64_t unit = 0;
    uint64_t lcn = 0;
    uint32_t sequenceSum = 0;
    uint32_t records = 0;
    uint32_t stretch = 0;  // set by the choice: how many places share its run
    uint16_t free = 0;     // set by the choice: 1 when $Bitmap marks a cluster of it free
    uint16_t another = 0;  // set by the choice: 1 in another $MFT's first run, or $MFTMirr
};

// The place that the volume unit at lcn gives, bytes holding its UnitBytes():
// the unit most of its records name, at the slots their numbers put them in.
std::optional<MftPlace> PlaceOfUnit(const MftMapShape& shape, const uint8_t* bytes, uint64_t lcn,
                                    std::vector<uint8_t>& scratch);

// The $MFT's runs from the places found, one place chosen for each unit:
//  1. unit 0 lies where the boot sector puts the $MFT, and a stretch (below)
//     that holds unit 0 anywhere else is another volume's $MFT (an image
//     stored as a file): none of its places is kept; at $MFTMirr's cluster,
//     only the places of the units it copies (a fragment of the $MFT may
//     follow it in line);
//  2. a place in line with that one (the $MFT's first run, as far as its
//     records lie there) before any other;
//  3. then a place in clusters that the volume's $Bitmap marks in use, as
//     the $MFT's are, when $Bitmap can be read (record 6, through the runs
//     the other rules give; read only when some unit has places to choose
//     from);
//  4. then the place in the longer stretch: places whose units follow one
//     another at clusters that follow one another, as the $MFT's fragments
//     lie, a stretch going on across gaps of a few units;
//  5. then the place with more records that agree with it;
//  6. then the place whose records have the higher sequence numbers, which
//     grow each time a record is used again;
//  7. then the lower cluster.
// A sound $MFT has no unit without a place, its records formatted up to its
// end; units lost to damage leave gaps. The $MFT ends before the first gap of
// more than kMftGapUnits units, and past a gap only a place in a stretch of
// kLeastStretchAfterGap places or more is believed: a copy on its own there
// (a stale record, one of another volume's image) would add records the
// $MFT never held.
inline constexpr uint64_t kMftGapUnits = 1024;
inline constexpr uint64_t kLeastStretchAfterGap = 4;
struct RebuiltMft {
    std::vector<ClusterRun> runs;  // units without a place are holes
    uint64_t units = 0;            // the stream's size, in units
    uint64_t placedRecords = 0;
};
// The choice by rules 1, 2 and 4 to 7, on the places as marked; sorts them.
RebuiltMft ChooseMftRuns(std::vector<MftPlace>& places, const MftMapShape& shape);

// The whole choice: when some unit has several places, $Bitmap is read
// through the runs first chosen, if it takes no more than roomBytes, its
// marks set and the choice made again.
RebuiltMft RebuildMftRuns(const VolumeReader& reader, std::vector<MftPlace>& places, const MftMapShape& shape,
                          size_t roomBytes);
