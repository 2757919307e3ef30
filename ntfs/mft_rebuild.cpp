#include "ntfs/mft_rebuild.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_attributes.h"
#include "ntfs/mft.h"
#include "ntfs/update_sequence.h"

namespace {

// NTFS 3.1 keeps the record's own number here, before the update sequence
// array; an older record, whose array starts at 0x2A, has no number.
constexpr size_t kRecordNumberField = 0x2C;
constexpr size_t kLeastArrayOffsetWithNumber = 0x30;

// Places of one stretch may miss this many units between them (records lost
// to damage) and still count as one fragment.
constexpr uint64_t kStretchGapUnits = 16;

// Where the stretch a place belongs to would put unit 0; in clusters, two's
// complement, so that any two places compare.
int64_t StretchBase(const MftPlace& place, const MftMapShape& shape)
{
    return static_cast<int64_t>(place.lcn - place.unit * shape.UnitClusters());
}

// Sets each place's stretch: how many places share its base with units no
// more than kStretchGapUnits apart; and marks the stretches that hold unit 0
// elsewhere than the boot sector puts it.
void MeasureStretches(std::vector<MftPlace>& places, const MftMapShape& shape)
{
    const int64_t boot = static_cast<int64_t>(shape.mftCluster);
    std::sort(places.begin(), places.end(), [&](const MftPlace& a, const MftPlace& b) {
        return std::make_tuple(StretchBase(a, shape), a.unit) < std::make_tuple(StretchBase(b, shape), b.unit);
    });
    size_t first = 0;
    for (size_t i = 1; i <= places.size(); ++i) {
        const bool ends = i == places.size() || StretchBase(places[i], shape) != StretchBase(places[i - 1], shape) ||
                          places[i].unit - places[i - 1].unit > kStretchGapUnits;
        if (!ends) continue;
        // Sorted by unit within the stretch: unit 0 comes first.
        const int64_t base = StretchBase(places[first], shape);
        const bool another = places[first].unit == 0 && base != boot;
        const bool mirror = another && base == static_cast<int64_t>(shape.mirrorCluster);
        const uint64_t mirrorUnits = (shape.mirroredRecords + shape.RecordsPerUnit() - 1) / shape.RecordsPerUnit();
        for (size_t j = first; j < i; ++j) {
            places[j].stretch = static_cast<uint32_t>(i - first);
            places[j].another = another && (!mirror || places[j].unit < mirrorUnits) ? 1 : 0;
        }
        first = i;
    }
}

// The order of the rule in mft_rebuild.h among the places of one unit.
bool Preferred(const MftPlace& a, const MftPlace& b, const MftMapShape& shape)
{
    const int64_t boot = static_cast<int64_t>(shape.mftCluster);
    const bool aInLine = StretchBase(a, shape) == boot, bInLine = StretchBase(b, shape) == boot;
    if (aInLine != bInLine) return aInLine;
    return std::make_tuple(a.free, b.stretch, b.records, b.sequenceSum, a.lcn) <
           std::make_tuple(b.free, a.stretch, a.records, a.sequenceSum, b.lcn);
}

void AppendRun(std::vector<ClusterRun>& runs, uint64_t vcn, uint64_t clusters, int64_t lcn, bool hole)
{
    if (!runs.empty()) {
        ClusterRun& last = runs.back();
        const bool follows = last.isHole == hole && last.firstVcn + last.clusterCount == vcn &&
                             (hole || last.firstLcn + static_cast<int64_t>(last.clusterCount) == lcn);
        if (follows) {
            last.clusterCount += clusters;
            return;
        }
    }
    runs.push_back(ClusterRun{vcn, clusters, hole ? 0 : lcn, hole});
}

// $Bitmap, record 6's unnamed $DATA, read through runs; none when record 6
// is unsound, the data is resident or larger than roomBytes.
constexpr uint64_t kBitmapRecordNumber = 6;

std::optional<std::vector<uint8_t>> ReadVolumeBitmap(const VolumeReader& volumeReader,
                                                     const std::vector<ClusterRun>& runs, uint64_t volumeBytes,
                                                     size_t roomBytes)
{
    VolumeReader reader;
    reader.volume = volumeReader.volume;
    reader.geometry = volumeReader.geometry;
    reader.mftRuns = runs;
    reader.mftRunsOnly = true;
    const VolumeRecord record = ReadVolumeRecord(reader, kBitmapRecordNumber);
    if (!record.sound) return std::nullopt;
    const std::vector<ByteSpan> extents =
        FindUnnamedAttributes(RecordAttributes(ByteSpan{record.bytes.data(), record.bytes.size()}), DATA);
    const std::optional<uint64_t> size = DataSizeOfExtents(extents);
    const std::vector<ClusterRun> bitmapRuns = RunsOfExtents(extents);
    // A bit for each cluster of the volume, and no more.
    const uint64_t mostBytes = volumeBytes / reader.geometry.clusterBytes / 8 + 1;
    if (!size || bitmapRuns.empty() || *size == 0 || *size > roomBytes || *size > mostBytes) return std::nullopt;
    StreamRead read = ReadStream(reader, bitmapRuns, 0, static_cast<size_t>(*size));
    if (read.bytesRead != *size) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace

std::optional<FoundRecord> ExamineRecord(const uint8_t* bytes, uint32_t recordBytes, std::vector<uint8_t>& scratch)
{
    const ByteSpan head{bytes, recordBytes};
    if (LoadU32(head, MultiSectorHeader::Signature) != FILE_RECORD_SIGNATURE) return std::nullopt;
    if (LoadU16(head, MultiSectorHeader::UpdateSequenceOffset) < kLeastArrayOffsetWithNumber) return std::nullopt;
    scratch.resize(recordBytes);
    std::memcpy(scratch.data(), bytes, recordBytes);
    if (!ApplyUpdateSequence(scratch.data(), recordBytes)) return std::nullopt;
    const ByteSpan record{scratch.data(), recordBytes};
    return FoundRecord{LoadU32(record, kRecordNumberField), LoadU16(record, FileRecordHeader::SequenceNumber)};
}

std::optional<MftPlace> PlaceOfUnit(const MftMapShape& shape, const uint8_t* bytes, uint64_t lcn,
                                    std::vector<uint8_t>& scratch)
{
    const uint32_t slots = shape.RecordsPerUnit();
    const uint64_t mostUnits = shape.volumeBytes / shape.UnitBytes();
    std::vector<std::pair<uint64_t, uint16_t>> named;  // the unit each record fits, its sequence number
    for (uint32_t slot = 0; slot < slots; ++slot) {
        const std::optional<FoundRecord> found = ExamineRecord(bytes + size_t{slot} * shape.recordBytes,
                                                               shape.recordBytes, scratch);
        if (!found || found->number % slots != slot || found->number / slots >= mostUnits) continue;
        named.emplace_back(found->number / slots, found->sequence);
    }
    if (named.empty()) return std::nullopt;
    // Sorted, so that each unit's records lie together and the lowest unit
    // comes first among those named as often.
    std::sort(named.begin(), named.end());
    MftPlace best{named[0].first, lcn, 0, 0, 0, 0, 0};
    MftPlace unit = best;
    for (size_t i = 0; i < named.size(); ++i) {
        if (named[i].first != unit.unit) unit = MftPlace{named[i].first, lcn, 0, 0, 0, 0, 0};
        unit.records += 1;
        unit.sequenceSum += named[i].second;
        if (unit.records > best.records) best = unit;
    }
    return best;
}

RebuiltMft ChooseMftRuns(std::vector<MftPlace>& places, const MftMapShape& shape)
{
    MeasureStretches(places, shape);
    places.erase(std::remove_if(places.begin(), places.end(), [](const MftPlace& place) { return place.another != 0; }),
                 places.end());
    std::sort(places.begin(), places.end(), [&](const MftPlace& a, const MftPlace& b) {
        if (a.unit != b.unit) return a.unit < b.unit;
        return Preferred(a, b, shape);
    });
    RebuiltMft rebuilt;
    const uint64_t unitClusters = shape.UnitClusters();
    uint64_t next = 0;  // the first unit not yet mapped
    for (size_t i = 0; i < places.size(); ++i) {
        const MftPlace& place = places[i];
        if (i > 0 && places[i - 1].unit == place.unit) continue;  // a place not chosen
        if (place.unit - next > kMftGapUnits) break;
        if (place.unit > next && place.stretch < kLeastStretchAfterGap) continue;
        if (place.unit > next)
            AppendRun(rebuilt.runs, next * unitClusters, (place.unit - next) * unitClusters, 0, true);
        AppendRun(rebuilt.runs, place.unit * unitClusters, unitClusters, static_cast<int64_t>(place.lcn), false);
        rebuilt.placedRecords += place.records;
        next = place.unit + 1;
    }
    rebuilt.units = next;
    return rebuilt;
}

RebuiltMft RebuildMftRuns(const VolumeReader& reader, std::vector<MftPlace>& places, const MftMapShape& shape,
                          size_t roomBytes)
{
    // Unit 0 is where the boot sector says, whatever was found there.
    places.push_back(MftPlace{0, shape.mftCluster, 0, 0, 0, 0, 0});
    RebuiltMft first = ChooseMftRuns(places, shape);
    const bool contested = std::adjacent_find(places.begin(), places.end(), [](const MftPlace& a, const MftPlace& b) {
                               return a.unit == b.unit;
                           }) != places.end();
    if (!contested) return first;
    const std::optional<std::vector<uint8_t>> bitmap =
        ReadVolumeBitmap(reader, first.runs, shape.volumeBytes, roomBytes);
    if (!bitmap) return first;
    const ByteSpan bits{bitmap->data(), bitmap->size()};
    for (MftPlace& place : places) {
        for (uint64_t cluster = place.lcn; cluster < place.lcn + shape.UnitClusters(); ++cluster) {
            const uint64_t byte = cluster / 8;
            if (byte >= bits.size || (LoadU8(bits, byte) >> (cluster % 8) & 1) == 0) place.free = 1;
        }
    }
    return ChooseMftRuns(places, shape);
}
