/*
 * Turns a record number into that file record's bytes: from the table in memory when it holds the
 * record, otherwise from the volume with the update sequence applied. Volume reads go through
 * walk.mftRuns and fall back to the contiguous guess from g_MftOffset, so that offset must be set
 * before ReadMftStream starts with no runs. ReadMftStream hands the runs back in its result and
 * leaves walk.mftRuns empty.
 */
#include "walker/mft.h"

#include <algorithm>

#include "walker/attribute.h"
#include "walker/data_runs.h"
#include "walker/file_record.h"
#include "walker/mft_mirror.h"
#include "walker/update_sequence.h"

int64_t g_MftOffset = 0;

int64_t EntryRecordOffset(const WalkContext& walk, uint64_t recordNumber)
{
    // Two's complement throughout, as the volume's offsets are.
    uint64_t offset = static_cast<uint64_t>(g_MftOffset) + recordNumber * walk.geometry.fileRecordBytes;
    return static_cast<int64_t>(offset);
}

std::vector<uint8_t> ReadFileRecord(const WalkContext& walk, uint64_t recordNumber)
{
    if (!walk.mftTable.Holds(recordNumber)) return ReadFileRecordFromVolume(walk, recordNumber);
    std::vector<uint8_t> record = walk.buffers.Take(walk.geometry.fileRecordBytes);
    // Rebuild stores only what was kept and counts on the other bytes being zero already.
    walk.mftTable.Rebuild(recordNumber, record);
    return record;
}

namespace {

std::vector<uint8_t> ReadMftCopy(const WalkContext& walk, uint64_t recordNumber)
{
    const uint32_t size = walk.geometry.fileRecordBytes;
    std::vector<uint8_t> record;
    uint64_t streamOffset = SaturatingMultiply(recordNumber, size);
    // A saturated offset means the multiplication overflowed, so no run can map it. Otherwise
    // record 5 of 1024 bytes starts at stream byte 5120, which is 1024 bytes into VCN 1 with
    // 4096-byte clusters.
    if (!walk.mftRuns.empty() && streamOffset != UINT64_MAX) {
        StreamRead read = ReadStream(walk, walk.mftRuns, streamOffset, size);
        if (read.bytesOnVolume == size)
            record = std::move(read.bytes);
        else
            walk.buffers.Give(std::move(read.bytes));
    }
    // Still empty when there are no runs or they gave fewer than size bytes.
    if (record.empty()) {
        record = walk.buffers.Take(size);
        ReadVolumeInto(*walk.volume, EntryRecordOffset(walk, recordNumber), record.data(), size);
    }
    return record;
}

// Fixes the record up; true when it is sound.
bool FixUpFileRecord(std::vector<uint8_t>& record)
{
    const bool fixed = ApplyUpdateSequence(record);
    return fixed && HasFileRecordSignature(ByteSpan{record.data(), record.size()});
}

}  // namespace

VolumeRecord ReadVolumeRecord(const WalkContext& walk, uint64_t recordNumber)
{
    VolumeRecord record;
    record.bytes = ReadMftCopy(walk, recordNumber);
    record.sound = FixUpFileRecord(record.bytes);
    // Only the first mirroredRecords records have a second copy; if that is unsound too, the first
    // copy's bytes are returned with sound false.
    if (record.sound || recordNumber >= walk.mirroredRecords) return record;
    std::vector<uint8_t> copy = ReadMirrorCopy(walk, recordNumber);
    if (FixUpFileRecord(copy)) {
        walk.buffers.Give(std::move(record.bytes));
        return VolumeRecord{std::move(copy), true};
    }
    walk.buffers.Give(std::move(copy));
    return record;
}

std::vector<uint8_t> ReadFileRecordFromVolume(const WalkContext& walk, uint64_t recordNumber)
{
    // Drops the sound flag; a caller that needs it uses ReadVolumeRecord, as LocateMftMirror does.
    return ReadVolumeRecord(walk, recordNumber).bytes;
}

MftStream ReadMftStream(WalkContext& walk)
{
    walk.mftRuns.clear();
    const std::vector<uint8_t> record0 = ReadFileRecord(walk, MFT_RECORD_NUMBER);
    const ByteSpan record{record0.data(), record0.size()};
    if (!HasFileRecordSignature(record)) return {};

    // The extents held in extension records are found through the runs of the
    // extent in record 0, which maps the start of the table.
    FileAttributes base;
    base.inOrder = RecordAttributes(record);
    walk.mftRuns = RunsOfExtents(FindUnnamedAttributes(base, DATA));
    FileAttributes mft =
        CollectFileAttributes(walk, MFT_RECORD_NUMBER, record, [](uint32_t type) { return type == DATA; });
    const std::vector<ByteSpan> extents = FindUnnamedAttributes(mft, DATA);
    // Worked out before the release below, since the extents are views into record bytes.
    MftStream stream{RunsOfExtents(extents), DataSizeOfExtents(extents), InitializedSizeOfExtents(extents)};
    ReleaseFileAttributes(walk, mft);
    walk.mftRuns.clear();
    return stream;
}

uint64_t MftRecordCount(const MftStream& stream, uint64_t volumeBytes, uint32_t fileRecordBytes)
{
    // Without a known data size the volume's size is the upper bound. A partial record is not
    // counted: 10000 bytes hold 9 records of 1024.
    const uint64_t bytes = stream.dataSize.value_or(volumeBytes);
    return std::max<uint64_t>(1, bytes / fileRecordBytes);
}
