/*
 * Turns a record number into fixed-up record bytes, and bootstraps the run list that such reads
 * depend on. A read goes through reader.mftRuns when they map the whole record, else to the place
 * a contiguous table would have it, and then to the mirror if the result is unsound. ReadMftStream
 * fills those runs for its own reads only and leaves them empty, so its caller takes the runs from
 * the returned stream.
 */
#include "ntfs/mft.h"

#include <algorithm>

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_attributes.h"
#include "ntfs/mft_mirror.h"
#include "ntfs/update_sequence.h"

int64_t EntryRecordOffset(const VolumeReader& reader, uint64_t recordNumber)
{
    // Two's complement throughout, as the volume's offsets are.
    uint64_t offset = static_cast<uint64_t>(reader.geometry.mftOffset) + recordNumber * reader.geometry.fileRecordBytes;
    return static_cast<int64_t>(offset);
}

namespace {

std::vector<uint8_t> ReadMftCopy(const VolumeReader& reader, uint64_t recordNumber)
{
    const uint32_t size = reader.geometry.fileRecordBytes;
    std::vector<uint8_t> record;
    uint64_t streamOffset = SaturatingMultiply(recordNumber, size);
    if (!reader.mftRuns.empty() && streamOffset != UINT64_MAX) {
        StreamRead read = ReadStream(reader, reader.mftRuns, streamOffset, size);
        // Counts mapped bytes, not bytes read: a 1024-byte record with only 512 in runs is dropped
        // for the contiguous guess, while a failed read of a fully mapped one is kept.
        if (read.bytesOnVolume == size)
            record = std::move(read.bytes);
        else
            reader.buffers.Give(std::move(read.bytes));
    }
    if (record.empty()) {
        record = reader.buffers.Take(size);
        // Nothing is read into the buffer here, since the contiguous guess is ruled out.
        if (reader.mftRunsOnly) return record;
        ReadVolumeInto(*reader.volume, EntryRecordOffset(reader, recordNumber), record.data(), size);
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

VolumeRecord ReadVolumeRecord(const VolumeReader& reader, uint64_t recordNumber)
{
    VolumeRecord record;
    record.bytes = ReadMftCopy(reader, recordNumber);
    record.sound = FixUpFileRecord(record.bytes);
    if (record.sound || recordNumber >= reader.mirroredRecords) return record;
    std::vector<uint8_t> copy = ReadMirrorCopy(reader, recordNumber);
    if (FixUpFileRecord(copy)) {
        reader.buffers.Give(std::move(record.bytes));
        return VolumeRecord{std::move(copy), true};
    }
    reader.buffers.Give(std::move(copy));
    // Neither copy is sound, so the caller gets the first one with sound false.
    return record;
}

std::vector<uint8_t> ReadFileRecordFromVolume(const VolumeReader& reader, uint64_t recordNumber)
{
    return ReadVolumeRecord(reader, recordNumber).bytes;
}

AttributeListSource VolumeListSource(const VolumeReader& reader)
{
    // Both lambdas hold the reader by reference, so it must outlive the source, and they see
    // whatever mftRuns holds when called.
    return {[&reader](uint64_t recordNumber) { return ReadFileRecordFromVolume(reader, recordNumber); },
            [&reader](ByteSpan attribute, size_t limit) { return ReadAttributeValue(reader, attribute, limit); }};
}

MftStream ReadMftStream(VolumeReader& reader)
{
    // Without runs, record 0 is looked for at mftOffset itself.
    reader.mftRuns.clear();
    const std::vector<uint8_t> record0 = ReadFileRecordFromVolume(reader, MFT_RECORD_NUMBER);
    const ByteSpan record{record0.data(), record0.size()};
    if (!HasFileRecordSignature(record)) return {};

    // The extents held in extension records are found through the runs of the
    // extent in record 0, which maps the start of the table.
    reader.mftRuns = RunsOfExtents(FindUnnamedAttributes(RecordAttributes(record), DATA));
    const FileAttributes mft = CollectFileAttributes(
        MFT_RECORD_NUMBER, record, [](uint32_t type) { return type == DATA; }, VolumeListSource(reader));
    const std::vector<ByteSpan> extents = FindUnnamedAttributes(mft.inOrder, DATA);
    MftStream stream{RunsOfExtents(extents), DataSizeOfExtents(extents), InitializedSizeOfExtents(extents)};
    reader.mftRuns.clear();
    return stream;
}

// A partial record at the end is not counted: 2560 bytes at 1024 a record give 2. fileRecordBytes
// must not be zero.
uint64_t MftRecordCount(const MftStream& stream, uint64_t volumeBytes, uint32_t fileRecordBytes)
{
    const uint64_t bytes = stream.dataSize.value_or(volumeBytes);
    return std::max<uint64_t>(1, bytes / fileRecordBytes);
}
