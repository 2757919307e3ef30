/*
 * Turns the packed run lists of non-resident attributes into ClusterRun vectors and reads stream
 * bytes through them. DecodeRunList handles one extent, and RunsOfExtents joins several into one
 * list in ascending VCN order, without overlaps in the stream or on the volume. The lookup and
 * read functions depend on that order, because RunAtOrAfter searches by halving. ReadStreamInto
 * then visits the pieces on the volume and clears all the bytes between and after them, so its
 * output is fully written even if reads fail.
 */
#include "ntfs/data_runs.h"

#include <algorithm>
#include <map>

namespace {

// An element's header byte packs two sizes: 0x21 means one length byte followed by two offset
// bytes.
unsigned LengthFieldSize(uint8_t header) { return header & RunListElement::LengthSizeMask; }
unsigned OffsetFieldSize(uint8_t header) { return header >> RunListElement::OffsetSizeShift; }

// The volume clusters that earlier runs of one attribute map. NTFS never maps
// a cluster twice within an attribute; a run list that does is damaged or
// hostile, and would have the walk read the same blocks over and over.
class MappedClusters {
public:
    // Records the run; false when it overlaps one recorded before.
    bool AddIfDisjoint(const ClusterRun& run)
    {
        if (run.isHole) return true;
        const int64_t first = run.firstLcn;
        // Expects a clusterCount above zero, which DecodeRunList ensures by testing the length
        // first. Working with the last cluster instead of the end lets a run reach INT64_MAX
        // itself.
        const uint64_t extra = run.clusterCount - 1;
        // Checked before the sum below, because signed overflow is undefined.
        if (extra > static_cast<uint64_t>(INT64_MAX) || first > INT64_MAX - static_cast<int64_t>(extra)) return false;
        const int64_t last = first + static_cast<int64_t>(extra);
        auto later = ends_.lower_bound(first);  // the first run that ends at or after first
        // Recorded runs are disjoint, so only the first one ending at or after first needs a look.
        // With 100-109 and 200-209 recorded, 105-120 finds 100-109 and is refused, while 110-120
        // finds 200-209, which starts later, and is accepted.
        if (later != ends_.end() && later->second <= last) return false;
        ends_.emplace(last, first);
        return true;
    }

private:
    std::map<int64_t, int64_t> ends_;  // last cluster -> first cluster of each run
};

}  // namespace

uint64_t RunStartByte(const ClusterRun& run, uint32_t clusterBytes)
{
    return SaturatingMultiply(run.firstVcn, clusterBytes);
}

uint64_t RunEndByte(const ClusterRun& run, uint32_t clusterBytes)
{
    // The sum cannot wrap for decoded runs, since DecodeRunList stops where vcn plus length would
    // pass UINT64_MAX.
    return SaturatingMultiply(run.firstVcn + run.clusterCount, clusterBytes);
}

std::vector<ClusterRun>::const_iterator RunAtOrAfter(const std::vector<ClusterRun>& runs, uint64_t offset,
                                                     uint32_t clusterBytes)
{
    // Run ends are exclusive: with runs ending at bytes 4096 and 12288, offset 4096 gives the
    // second. The run found may also start after offset, when no run covers it.
    return std::upper_bound(runs.begin(), runs.end(), offset, [clusterBytes](uint64_t value, const ClusterRun& run) {
        return value < RunEndByte(run, clusterBytes);
    });
}

uint32_t RunElementSize(ByteSpan element)
{
    uint8_t header = LoadU8(element, 0);
    return LengthFieldSize(header) + OffsetFieldSize(header) + 1;
}

uint64_t DecodeRunLength(ByteSpan element)
{
    uint8_t header = LoadU8(element, 0);
    uint64_t value = 0;
    // The field is little-endian, so it is read from its last byte down: bytes 34 12 give 0x1234.
    // A field of size 0 gives length 0.
    for (unsigned i = LengthFieldSize(header); i >= 1; --i) value = (value << 8) + LoadU8(element, i);
    return value;
}

int64_t DecodeRunOffset(ByteSpan element)
{
    uint8_t header = LoadU8(element, 0);
    unsigned lengthSize = LengthFieldSize(header);
    unsigned offsetSize = OffsetFieldSize(header);
    if (offsetSize == 0) return 0;
    // The last byte carries the sign; wider fields shift their top bytes out.
    uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(LoadS8(element, lengthSize + offsetSize)));
    // Starting from the sign-extended last byte, the bytes 00 FF give -1, then -1 shifted by 8
    // plus 0, which is -256. A one-byte field skips the loop.
    for (unsigned i = lengthSize + offsetSize - 1; i >= lengthSize + 1; --i) value = (value << 8) + LoadU8(element, i);
    return static_cast<int64_t>(value);
}

std::vector<ClusterRun> DecodeRunList(ByteSpan attribute)
{
    std::vector<ClusterRun> runs;
    // This covers LowestVcn too, which lies before RunListOffset in the header.
    if (!Fits(attribute, 0, AttributeHeader::RunListOffset + 2)) return runs;
    uint64_t position = LoadU16(attribute, AttributeHeader::RunListOffset);
    uint64_t vcn = LoadU64(attribute, AttributeHeader::LowestVcn);
    uint64_t lcn = 0;
    MappedClusters mapped;
    while (position < attribute.size && LoadU8(attribute, position) != RunListElement::EndOfRunList) {
        ByteSpan element = TailSpan(attribute, position);
        uint32_t size = RunElementSize(element);
        if (!Fits(element, 0, size)) break;
        uint64_t length = DecodeRunLength(element);
        bool isHole = OffsetFieldSize(LoadU8(element, 0)) == 0;
        // Each offset is relative to the previous run's start: 100 and then -16 place the runs at
        // clusters 100 and 84. A hole adds 0, so the next run still counts from the last one on
        // the volume.
        lcn += static_cast<uint64_t>(DecodeRunOffset(element));  // modulo 2^64
        if (length > UINT64_MAX - vcn) break;
        const ClusterRun run{vcn, length, static_cast<int64_t>(lcn), isHole};
        // An overlapping run ends the decoding, and the runs before it are kept.
        if (length > 0 && !mapped.AddIfDisjoint(run)) break;
        // An element of length 0 yields no run, but its offset has already moved lcn for those
        // that follow.
        if (length > 0) runs.push_back(run);
        vcn += length;
        position += size;
    }
    return runs;
}

std::vector<ClusterRun> RunsOfExtents(std::vector<ByteSpan> extents)
{
    auto lowestVcn = [](ByteSpan extent) {
        return Fits(extent, AttributeHeader::LowestVcn, 8) ? LoadU64(extent, AttributeHeader::LowestVcn) : 0;
    };
    // Extents too short to hold a lowest VCN sort as 0. The sort is stable, so extents with equal
    // VCNs keep the order they came in.
    std::stable_sort(extents.begin(), extents.end(),
                     [&](ByteSpan a, ByteSpan b) { return lowestVcn(a) < lowestVcn(b); });
    std::vector<ClusterRun> runs;
    MappedClusters mapped;
    for (ByteSpan extent : extents) {
        if (LoadU8(extent, AttributeHeader::NonResident) == 0) continue;
        for (const ClusterRun& run : DecodeRunList(extent)) {
            // A run that starts before the end of the last kept one is dropped whole, not trimmed,
            // so a repeated extent adds nothing. Gaps between runs are allowed and later read as
            // zeros.
            if (!runs.empty() && run.firstVcn < runs.back().firstVcn + runs.back().clusterCount) continue;
            // Each DecodeRunList call checks its own extent only; this set catches clusters shared
            // between extents. The rest of the offending extent is dropped, and the next extent is
            // still tried.
            if (!mapped.AddIfDisjoint(run)) break;
            runs.push_back(run);
        }
    }
    return runs;
}

StreamCounts ReadStreamInto(const VolumeReader& reader, const std::vector<ClusterRun>& runs, uint64_t offset,
                            size_t size, uint8_t* bytes)
{
    // Every byte is either read or cleared: the buffer may hold an earlier read.
    StreamCounts counts;
    // Everything below filled has been written. For a 12288-byte read over a 4096-byte run, a hole
    // of the same size and another run, the second piece starts at 8192, so 4096 to 8191 is
    // cleared before it is read.
    size_t filled = 0;
    ForEachPieceOnVolume(reader.geometry.clusterBytes, runs, offset, size,
                         [&](uint64_t streamOffset, int64_t volumeOffset, uint64_t length) {
                             const size_t start = static_cast<size_t>(streamOffset - offset);
                             std::fill(bytes + filled, bytes + start, uint8_t{0});
                             const size_t got = ReadVolumeInto(*reader.volume, volumeOffset, bytes + start,
                                                               static_cast<size_t>(length));
                             filled = start + static_cast<size_t>(length);
                             // A short read leaves the end of its piece untouched, so that part is
                             // cleared here.
                             std::fill(bytes + start + got, bytes + filled, uint8_t{0});
                             counts.bytesRead += got;
                             // Counts the whole piece even when the read fell short, so a
                             // bytesRead below bytesOnVolume tells the caller that bytes are
                             // missing.
                             counts.bytesOnVolume += length;
                         });
    std::fill(bytes + filled, bytes + size, uint8_t{0});
    return counts;
}

StreamRead ReadStream(const VolumeReader& reader, const std::vector<ClusterRun>& runs, uint64_t offset, size_t size)
{
    // The buffer's old contents do not matter, because ReadStreamInto writes all size bytes.
    StreamRead result{reader.buffers.TakeForOverwrite(size), 0, 0};
    const StreamCounts counts = ReadStreamInto(reader, runs, offset, size, result.bytes.data());
    result.bytesOnVolume = counts.bytesOnVolume;
    result.bytesRead = counts.bytesRead;
    return result;
}

uint64_t NextByteOnVolume(const VolumeReader& reader, const std::vector<ClusterRun>& runs, uint64_t offset)
{
    const uint32_t clusterBytes = reader.geometry.clusterBytes;
    for (auto run = RunAtOrAfter(runs, offset, clusterBytes); run != runs.end(); ++run) {
        // An offset inside a run on the volume is returned unchanged; one in a hole or gap moves
        // up to the start of the next such run.
        if (!run->isHole) return std::max(offset, RunStartByte(*run, clusterBytes));
    }
    return UINT64_MAX;
}

int64_t FirstVolumeByte(const std::vector<ClusterRun>& runs, uint32_t clusterBytes)
{
    for (const ClusterRun& run : runs) {
        // The product is formed unsigned, as in ForEachPieceOnVolume, so a damaged cluster number
        // wraps instead of overflowing a signed type.
        if (!run.isHole) return static_cast<int64_t>(static_cast<uint64_t>(run.firstLcn) * clusterBytes);
    }
    return INT64_MAX;
}
