#include "walker/passes/mft_scan.h"

#include <algorithm>
#include <cstring>

#include "walker/passes/batch_pipeline.h"

namespace {

// The volume is read in pieces of this size, a multiple of every cluster
// and record size, each hinted a few pieces ahead of its read.
constexpr size_t kPieceBytes = size_t{4} << 20;
// A piece that fails is read again in parts of this size, and a part that
// fails in record steps, so that a bad sector costs only what lies on it.
constexpr size_t kRetryBytes = size_t{64} << 10;

struct ScanPiece {
    uint64_t offset = 0;
    size_t size = 0;
    std::vector<uint8_t> bytes;
    std::vector<MftPlace> places;
    std::vector<uint8_t> scratch;
};

size_t PieceSize(uint64_t scanBytes, size_t i)
{
    return static_cast<size_t>(std::min<uint64_t>(kPieceBytes, scanBytes - uint64_t{i} * kPieceBytes));
}

// Reads [offset, offset + size) in parts of partBytes, a part that fails
// again in parts of stepBytes; what fails even so reads as zeros.
void ReadInParts(const VolumeHandle& volume, uint64_t offset, uint8_t* out, size_t size, size_t partBytes,
                 size_t stepBytes)
{
    for (size_t at = 0; at < size; at += partBytes) {
        const size_t part = std::min(partBytes, size - at);
        const int64_t where = static_cast<int64_t>(offset + at);
        if (ReadVolumeInto(volume, where, out + at, part) == part) continue;
        if (partBytes <= stepBytes) {
            std::memset(out + at, 0, part);
        } else {
            ReadInParts(volume, offset + at, out + at, part, stepBytes, stepBytes);
        }
    }
}

void ReadPiece(const VolumeReader& reader, const MftMapShape& shape, ScanPiece& piece)
{
    piece.bytes.resize(piece.size);
    const int64_t offset = static_cast<int64_t>(piece.offset);
    if (ReadVolumeInto(*reader.volume, offset, piece.bytes.data(), piece.size) == piece.size) return;
    ReadInParts(*reader.volume, piece.offset, piece.bytes.data(), piece.size, kRetryBytes, shape.StepBytes());
}

// The places of the units that start in the piece. A record that runs past
// the piece's end (records larger than clusters) is read on its own.
void FindPlaces(const VolumeReader& reader, const MftMapShape& shape, uint64_t scanBytes, ScanPiece& piece)
{
    piece.places.clear();
    const uint32_t clusterBytes = shape.clusterBytes, unitBytes = shape.UnitBytes();
    std::vector<uint8_t> whole;
    for (size_t at = 0; at + clusterBytes <= piece.size;) {
        const uint8_t* bytes = piece.bytes.data() + at;
        const uint64_t lcn = (piece.offset + at) / clusterBytes;
        if (at + unitBytes > piece.size) {
            // Only where records span clusters; a unit past the scan's end is none.
            if (piece.offset + at + unitBytes > scanBytes) break;
            if (LoadU32(ByteSpan{bytes, clusterBytes}, 0) != FILE_RECORD_SIGNATURE) {
                at += clusterBytes;
                continue;
            }
            whole = ReadVolume(*reader.volume, static_cast<int64_t>(piece.offset + at), unitBytes);
            bytes = whole.data();
        }
        const std::optional<MftPlace> place = PlaceOfUnit(shape, bytes, lcn, piece.scratch);
        if (place) piece.places.push_back(*place);
        // A unit found is passed over whole: none starts inside it.
        at += place ? unitBytes : clusterBytes;
    }
}

bool HintPiece(const VolumeReader& reader, uint64_t offset, size_t size)
{
    const int64_t at = static_cast<int64_t>(offset);
    if (VolumeEndIsCached(*reader.volume, at, size)) return false;
    HintVolumeRead(*reader.volume, at, size);
    return true;
}

}  // namespace

MftScan ScanForMftRecords(const VolumeReader& reader, const MftMapShape& shape, uint64_t scanBytes,
                          size_t roomBytes, const PassSettings& settings, PassProgress& progress)
{
    MftScan scan;
    // Whole clusters only: the $MFT's units start at clusters.
    scanBytes -= scanBytes % shape.clusterBytes;
    if (scanBytes == 0) return scan;
    progress.mftBytes = scanBytes;
    // Half the room: the vector may hold twice its size while it grows.
    const size_t mostPlaces = roomBytes / (2 * sizeof(MftPlace));
    const size_t pieces = static_cast<size_t>((scanBytes + kPieceBytes - 1) / kPieceBytes);
    auto place = [&](size_t i, ScanPiece& piece) {
        piece.offset = uint64_t{i} * kPieceBytes;
        piece.size = PieceSize(scanBytes, i);
    };
    RunBatchPipeline<ScanPiece>(
        pieces, settings.threads, size_t{settings.threads} + 1,
        [&](size_t i) { return HintPiece(reader, uint64_t{i} * kPieceBytes, PieceSize(scanBytes, i)); },
        [&](size_t i, ScanPiece& piece) {
            place(i, piece);
            piece.bytes.resize(piece.size);
            const int64_t offset = static_cast<int64_t>(piece.offset);
            return ReadVolumeIfCached(*reader.volume, offset, piece.bytes.data(), piece.size) == piece.size;
        },
        [&](size_t i, ScanPiece& piece) {
            place(i, piece);
            ReadPiece(reader, shape, piece);
            return true;
        },
        [&](size_t, ScanPiece& piece) { FindPlaces(reader, shape, scanBytes, piece); },
        [&](size_t, ScanPiece& piece) {
            progress.Add(piece.size);
            if (scan.places.size() + piece.places.size() > mostPlaces) {
                scan.fullAt = piece.offset;
                return false;
            }
            scan.places.insert(scan.places.end(), piece.places.begin(), piece.places.end());
            return true;
        });
    return scan;
}
