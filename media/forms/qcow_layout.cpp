/*
 * Decides where each byte range of a qcow image's media has to come from, before a library is
 * asked to read it. The header is parsed and bounded first, because its cluster and table sizes
 * drive the walk over the L1 and L2 tables. That walk keeps only compact records: the L1 entries
 * in use, and for each distinct L2 table the entries that are unsound, zero or, with a backing
 * file, present. Lookups by offset then work from those records without touching the file, and a
 * piece of a chain is settled by asking the image first and then each backing layout in turn.
 */
#include "media/forms/qcow_layout.h"

#include <algorithm>
#include <map>

#include "media/byte_span.h"
#include "media/form_media.h"

namespace {

// The header, big-endian. qcow (version 1) and qcow2 share the first fields.
constexpr uint32_t kMagic = 0x514649FB;  // "QFI\xfb"
constexpr size_t kVersion = 4, kBackingOffset = 8, kBackingBytes = 16, kMediaBytes = 24;
// qcow.
constexpr size_t kV1HeaderBytes = 48, kV1ClusterBits = 32, kV1L2Bits = 33, kV1Crypt = 36, kV1L1Offset = 40;
// qcow2; the fields from 72 on are version 3's.
constexpr size_t kV2HeaderBytes = 72, kV3HeaderBytes = 104, kClusterBits = 20, kCrypt = 32, kL1Entries = 36,
                 kL1Offset = 40, kRefcountOffset = 48, kRefcountClusters = 56, kRefcountOrder = 96,
                 kHeaderLength = 100, kCompressionType = 104;
// Reaches past the longest fixed header, 104 bytes, to take in the compression byte at 104. A
// shorter file gives fewer bytes, which the checks on head.size and Fits catch.
constexpr size_t kHeaderLookedAt = 112;
// A version 3 L2 entry's flag for a cluster that reads as zeros.
constexpr uint64_t kZeroFlag = 1;

// The bounds qemu sets on what it writes.
constexpr uint32_t kV1FewestClusterBits = 9, kV1MostClusterBits = 16, kV1FewestL2Bits = 6, kV1MostL2Bits = 16;
constexpr uint32_t kFewestClusterBits = 9, kMostClusterBits = 21, kMostRefcountOrder = 6;
constexpr uint32_t kLongestBackingName = 1023;
// qemu writes no L1 table larger than 32 MiB (libqcow would take 128 MiB,
// and copy it whole into every open file).
constexpr uint64_t kMostL1Entries = (uint64_t{32} << 20) / 8;
// How much of the L1 table is read at once.
constexpr size_t kL1EntriesRead = 8192;

// qcow2's header extensions follow the header in its first cluster: a type
// and a length (big-endian), then the data, padded to 8 bytes.
constexpr uint32_t kEndOfExtensions = 0, kBackingFormatExtension = 0xE2792ACA;
constexpr size_t kMostExtensionBytes = 4096, kLongestFormatName = 16;

// The backing file's form as the image writes it ("raw", "qcow2"), or empty.
std::string BackingFormat(const QcowFileReader& read, uint64_t at, uint64_t clusterBytes)
{
    // A version 3 header states its own length, so the start can lie past the cluster; without
    // this test the subtraction below would wrap.
    if (at >= clusterBytes) return {};
    uint8_t area[kMostExtensionBytes] = {};
    const ByteSpan extensions{area, read(at, area, static_cast<size_t>(std::min<uint64_t>(sizeof area, clusterBytes - at)))};
    // The step is at the loop's end, since each extension sets its own length.
    for (size_t offset = 0; Fits(extensions, offset, 8);) {
        const uint32_t type = LoadU32BigEndian(extensions, offset), length = LoadU32BigEndian(extensions, offset + 4);
        if (type == kEndOfExtensions || !Fits(extensions, offset + 8, length)) break;
        if (type == kBackingFormatExtension && length <= kLongestFormatName)
            return std::string(reinterpret_cast<const char*>(area) + offset + 8, length);
        // The data is rounded up to 8 bytes: a length of 5 moves on by 8 + 8 = 16. Widening to 64
        // bits keeps a length near 2^32 from wrapping, and the 8 bytes of type and length mean
        // that even an empty extension moves the walk on.
        offset += 8 + (uint64_t{length} + 7) / 8 * 8;
    }
    return {};
}

std::string Bytes(uint64_t n) { return GroupedNumber(n) + (n == 1 ? " byte" : " bytes"); }

// Compares with what is left after at, as at + bytes could wrap: 100 and 2^64 - 1 would add up to
// 99 and seem to fit. An empty range at the very end counts as inside.
bool Inside(uint64_t at, uint64_t bytes, uint64_t fileBytes) { return at <= fileBytes && bytes <= fileBytes - at; }

}  // namespace

// Fills the layout from the header, then from the tables. On false, why holds the reason and the
// fields set so far keep their values, so the layout is only usable after true.
bool QcowLayout::Read(const QcowFileReader& read, uint64_t fileBytes, std::string& why)
{
    uint8_t header[kHeaderLookedAt] = {};
    const ByteSpan head{header, read(0, header, sizeof header)};
    if (!Fits(head, 0, kVersion + 4) || LoadU32BigEndian(head, 0) != kMagic) {
        why = "it holds no qcow header";
        return false;
    }
    version = LoadU32BigEndian(head, kVersion);
    if (version < 1 || version > 3) {
        why = "its format version " + std::to_string(version) + " is not one libqcow reads";
        return false;
    }
    const size_t headerBytes = version == 1 ? kV1HeaderBytes : version == 2 ? kV2HeaderBytes : kV3HeaderBytes;
    if (head.size < headerBytes) {
        why = "its header is cut short";
        return false;
    }
    const uint64_t backingAt = LoadU64BigEndian(head, kBackingOffset);
    const uint32_t backingBytes = LoadU32BigEndian(head, kBackingBytes);
    // For versions 2 and 3 this is not checked against what the L1 table reaches; At answers
    // Unsound for offsets beyond it.
    mediaBytes = LoadU64BigEndian(head, kMediaBytes);
    uint32_t crypt = 0;
    uint64_t l1Offset = 0, l1Entries = 0;
    if (version == 1) {
        clusterBits_ = LoadU8(head, kV1ClusterBits);
        l2Bits_ = LoadU8(head, kV1L2Bits);
        // These bounds also keep the shifts below in range: cluster and L2 bits add up to at most
        // 32.
        if (clusterBits_ < kV1FewestClusterBits || clusterBits_ > kV1MostClusterBits) {
            why = "its clusters of 2^" + std::to_string(clusterBits_) + " bytes are out of bounds";
            return false;
        }
        if (l2Bits_ < kV1FewestL2Bits || l2Bits_ > kV1MostL2Bits) {
            why = "its L2 tables of 2^" + std::to_string(l2Bits_) + " entries are out of bounds";
            return false;
        }
        crypt = LoadU32BigEndian(head, kV1Crypt);
        l1Offset = LoadU64BigEndian(head, kV1L1Offset);
        // qcow gives no L1 size: the media size tells it.
        const unsigned reach = clusterBits_ + l2Bits_;
        // One L1 entry for each 2^reach bytes, rounded up without an addition that could overflow.
        // With 12 cluster bits and 9 L2 bits an entry covers 2 MiB, so media of 5 MiB needs 2 + 1
        // = 3 entries.
        l1Entries = (mediaBytes >> reach) + ((mediaBytes & ((uint64_t{1} << reach) - 1)) != 0 ? 1 : 0);
        offsetMask_ = 0x7FFFFFFFFFFFFFFF;
        compressedFlag_ = uint64_t{1} << 63;
    } else {
        clusterBits_ = LoadU32BigEndian(head, kClusterBits);
        if (clusterBits_ < kFewestClusterBits || clusterBits_ > kMostClusterBits) {
            why = "its clusters of 2^" + std::to_string(clusterBits_) + " bytes are out of bounds";
            return false;
        }
        // An L2 table fills one cluster with entries of 8 bytes (2^3): clusters of 64 KiB give
        // 2^13 = 8192 entries.
        l2Bits_ = clusterBits_ - 3;
        crypt = LoadU32BigEndian(head, kCrypt);
        l1Entries = LoadU32BigEndian(head, kL1Entries);
        l1Offset = LoadU64BigEndian(head, kL1Offset);
        const uint64_t refcountAt = LoadU64BigEndian(head, kRefcountOffset);
        // Widened before the shift, so that a 32-bit count of clusters of up to 2 MiB cannot
        // overflow.
        const uint64_t refcountBytes = uint64_t{LoadU32BigEndian(head, kRefcountClusters)} << clusterBits_;
        if (refcountBytes == 0 || !Inside(refcountAt, refcountBytes, fileBytes)) {
            why = "its refcount table of " + Bytes(refcountBytes) + " at byte " + GroupedNumber(refcountAt) +
                  " lies outside the file (" + Bytes(fileBytes) + ")";
            return false;
        }
        if (version == 3) {
            const uint32_t order = LoadU32BigEndian(head, kRefcountOrder);
            // Also tells whether the compression byte belongs to the header: at a length of
            // exactly 104 it does not, and is not looked at.
            const uint32_t length = LoadU32BigEndian(head, kHeaderLength);
            if (order > kMostRefcountOrder) {
                why = "its refcounts of 2^" + std::to_string(order) + " bits are out of bounds";
                return false;
            }
            if (length < kV3HeaderBytes) {
                why = "its header length of " + Bytes(length) + " is short of a version 3 header's";
                return false;
            }
            // Anything but deflate (zstd) is unpacked by libqcow as deflate: garbage.
            if (length > kCompressionType && Fits(head, kCompressionType, 1) && LoadU8(head, kCompressionType) != 0) {
                why = "its clusters are compressed with method " + std::to_string(LoadU8(head, kCompressionType)) +
                      ", which libqcow does not read";
                return false;
            }
        }
        // Clears the top two bits, where version 1 clears only the top one; the compressed flag is
        // the lower of the two.
        offsetMask_ = 0x3FFFFFFFFFFFFFFF;
        compressedFlag_ = uint64_t{1} << 62;
    }
    clusterBytes = uint64_t{1} << clusterBits_;
    if (version >= 2) {
        const uint64_t extensionsAt = version == 2 ? kV2HeaderBytes : LoadU32BigEndian(head, kHeaderLength);
        backingFormat = BackingFormat(read, extensionsAt, clusterBytes);
    }
    if (crypt != 0) {
        why = "its clusters are encrypted (method " + std::to_string(crypt) + "), which rawtree does not read";
        return false;
    }
    // libqcow reads a backing file's name only where both fields are set.
    backing = backingAt != 0 && backingBytes != 0;
    if (backing && (backingBytes > kLongestBackingName || !Inside(backingAt, backingBytes, fileBytes))) {
        why = "its backing file's name of " + Bytes(backingBytes) + " at byte " + GroupedNumber(backingAt) +
              (backingBytes > kLongestBackingName ? " is too long to be one" : " lies outside the file");
        return false;
    }
    // Checked before the table is read, so a damaged count cannot cause a long walk. It also keeps
    // L1 indexes within the 32 bits that l1_ stores.
    if (l1Entries > kMostL1Entries) {
        why = "its L1 table of " + GroupedNumber(l1Entries) + " entries is larger than qemu makes one (" +
              GroupedNumber(kMostL1Entries) + " entries)";
        return false;
    }
    if (!Inside(l1Offset, l1Entries * 8, fileBytes)) {
        why = "its L1 table of " + GroupedNumber(l1Entries) + " entries at byte " + GroupedNumber(l1Offset) +
              " runs past the end of the file (" + Bytes(fileBytes) + ")";
        return false;
    }
    return ReadTables(read, fileBytes, l1Offset, l1Entries, why);
}

// Fails only where the L1 table itself cannot be read. A bad L2 table or cluster is recorded
// instead, so the rest of the image stays readable. Needs version, backing, the bit counts, the
// masks and clusterBytes already set.
bool QcowLayout::ReadTables(const QcowFileReader& read, uint64_t fileBytes, uint64_t l1Offset, uint64_t l1Entries,
                            std::string& why)
{
    l1_.clear();
    this->l1Entries = l1Entries;
    tables_.clear();
    // A table outside the file or unreadable adds one for each L1 entry that names it; bad entries
    // in a readable table are added once, however many L1 entries share it.
    unsoundClusters = 0;
    // libqcow reads an L2 table, and a cluster, as the whole one of the file's
    // that holds the offset an entry gives: each distinct table is checked once.
    const uint64_t tableBytes = uint64_t{8} << l2Bits_;
    const size_t tableEntries = size_t{1} << l2Bits_;
    std::map<uint64_t, uint32_t> checked;
    std::vector<uint8_t> entries(kL1EntriesRead * 8), table(static_cast<size_t>(tableBytes));
    for (uint64_t first = 0; first < l1Entries; first += kL1EntriesRead) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kL1EntriesRead, l1Entries - first));
        const ByteSpan l1{entries.data(), read(l1Offset + first * 8, entries.data(), count * 8)};
        if (l1.size < count * 8) {
            why = "its L1 table cannot be read at byte " + GroupedNumber(l1Offset + first * 8);
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            const uint64_t at = LoadU64BigEndian(l1, i * 8) & offsetMask_;
            if (at == 0) continue;
            // Indexes are added in rising order, which At's binary search relies on. Unused
            // entries are left out, so an index not found there means no table.
            l1_.emplace_back(static_cast<uint32_t>(first + i), kNoTable);
            // Valid only until l1_ grows again, which it does not before the next entry.
            uint32_t& slot = l1_.back().second;
            // With tables of 64 KiB, an offset of 0x50200 is taken as the table at 0x50000.
            const uint64_t start = at - at % tableBytes;
            if (!Inside(start, tableBytes, fileBytes)) {
                slot = kUnsoundTable;
                ++unsoundClusters;
                continue;
            }
            if (const auto found = checked.find(start); found != checked.end()) {
                slot = found->second;
                continue;
            }
            const ByteSpan l2{table.data(), read(start, table.data(), table.size())};
            if (l2.size < table.size()) {
                slot = kUnsoundTable;
                ++unsoundClusters;
                continue;
            }
            Table checkedTable;
            if (backing) checkedTable.held.resize(tableEntries);
            for (size_t j = 0; j < tableEntries; ++j) {
                const uint64_t entry = LoadU64BigEndian(l2, j * 8);
                const uint64_t block = entry & offsetMask_;
                if (block == 0) continue;  // sparse
                // Set for zero and unsound entries too: they hide the backing file just as data
                // does.
                if (backing) checkedTable.held[j] = true;
                // The mask keeps the lowest bit, so an entry of just 1 (flag set, no offset) is
                // not skipped as sparse above. Such a cluster needs no bytes in the file, so its
                // offset is not checked.
                if (version == 3 && (entry & compressedFlag_) == 0 && (entry & kZeroFlag) != 0) {
                    checkedTable.zeros.push_back(static_cast<uint32_t>(j));
                    continue;
                }
                bool sound = false;
                if ((entry & compressedFlag_) == 0) {
                    sound = Inside(block, clusterBytes, fileBytes);
                } else if (version == 1) {
                    // qcow: the stored size in bytes above the offset; none at all leaves libqcow no block.
                    const unsigned shift = 63 - clusterBits_;
                    // With 12 cluster bits the shift is 51: the low 51 bits are the offset and the
                    // 12 above them the stored size.
                    const uint64_t stored = block >> shift;
                    sound = stored > 0 && Inside(block & ((uint64_t{1} << shift) - 1), stored, fileBytes);
                } else {
                    // qcow2: sectors above the offset, which libqcow cuts at the file's end; an
                    // offset at or past the end leaves it no bytes.
                    const unsigned shift = 62 - (clusterBits_ - 8);
                    sound = (block & ((uint64_t{1} << shift) - 1)) < fileBytes;
                }
                if (!sound) {
                    // j rises, so unsound and zeros come out sorted for the binary searches in At.
                    checkedTable.unsound.push_back(static_cast<uint32_t>(j));
                    ++unsoundClusters;
                }
            }
            slot = static_cast<uint32_t>(tables_.size());
            checked.emplace(start, slot);
            tables_.push_back(std::move(checkedTable));
        }
    }
    l1_.shrink_to_fit();
    return true;
}

// Says what the cluster at offset is in this layout alone. Absent is given only with a backing
// file; without one, a sparse cluster counts as Held and is left to the library.
QcowLayout::Cluster QcowLayout::At(uint64_t offset) const
{
    const uint64_t index = offset >> (clusterBits_ + l2Bits_);
    // Past what the L1 table reaches libqcow fails the read.
    if (raw) return Cluster::Held;
    if (index >= l1Entries) return Cluster::Unsound;
    // Paired with 0, the lowest slot, so the search lands on the entry with this index if there is
    // one.
    const auto found = std::lower_bound(l1_.begin(), l1_.end(), std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(index), 0});
    if (found == l1_.end() || found->first != index) return backing ? Cluster::Absent : Cluster::Held;
    const uint32_t slot = found->second;
    // Must come before tables_ is indexed, as this value is a mark and not a position.
    if (slot == kUnsoundTable) return Cluster::Unsound;
    const Table& table = tables_[slot];
    // With 16 cluster bits and 13 L2 bits, offset 0x20030000 is L1 index 1 and entry 3 of its
    // table.
    const uint32_t entry = static_cast<uint32_t>((offset >> clusterBits_) & ((uint64_t{1} << l2Bits_) - 1));
    if (std::binary_search(table.unsound.begin(), table.unsound.end(), entry)) return Cluster::Unsound;
    if (std::binary_search(table.zeros.begin(), table.zeros.end(), entry)) return Cluster::Zero;
    if (backing && !table.held[entry]) return Cluster::Absent;
    return Cluster::Held;
}

QcowLayout QcowLayout::RawBase(uint64_t bytes)
{
    QcowLayout layout;
    layout.raw = true;
    layout.mediaBytes = bytes;
    // QcowPieceAt divides by the first layout's clusterBytes, so it must not be zero even here.
    layout.clusterBytes = uint64_t{1} << kMostClusterBits;
    return layout;
}

uint64_t QcowLayout::TableBytes() const
{
    // Counts capacity rather than size, as that is what the vectors occupy; held is counted at
    // eight entries to a byte.
    uint64_t bytes = l1_.capacity() * sizeof l1_[0] + tables_.capacity() * sizeof(Table);
    for (const Table& table : tables_)
        bytes += table.held.capacity() / 8 + (table.unsound.capacity() + table.zeros.capacity()) * sizeof(uint32_t);
    return bytes;
}

// Gives the source of the bytes at offset and how many from there share it, at most size. The
// chain must not be empty: the image comes first, then its backing layouts, nearest first.
QcowPiece QcowPieceAt(const std::vector<const QcowLayout*>& chain, uint64_t offset, uint64_t size)
{
    const uint64_t end = offset + size;
    const QcowLayout& image = *chain.front();
    if (chain.size() == 1) {
        // One image: as far as its clusters keep to one source.
        const auto source = [&image](uint64_t at) {
            const QcowLayout::Cluster cluster = image.At(at);
            return cluster == QcowLayout::Cluster::Unsound ? QcowPieceSource::BadSectors
                   : cluster == QcowLayout::Cluster::Zero  ? QcowPieceSource::Zeros
                                                           : QcowPieceSource::Library;
        };
        const QcowPieceSource first = source(offset);
        // The next cluster boundary: for clusters of 64 KiB, offset 0x12345 gives 0x20000.
        uint64_t next = offset - offset % image.clusterBytes + image.clusterBytes;
        while (next < end && source(next) == first) next += image.clusterBytes;
        return {first, std::min(next, end) - offset};
    }
    // Cluster sizes are powers of two, so within one aligned unit of the smallest no layout's
    // answer changes. Raw layouts are passed over, as they have no clusters to change at.
    uint64_t smallest = image.clusterBytes;
    for (const QcowLayout* layout : chain)
        if (!layout->raw) smallest = std::min(smallest, layout->clusterBytes);
    uint64_t pieceEnd = std::min(end, offset - offset % smallest + smallest);
    // A backing layout may end inside the unit. With clusters of 4 KiB and a backing of 0x1800
    // bytes, a piece from 0x1000 stops at 0x1800, and the next one finds that backing ended.
    for (size_t i = 1; i < chain.size(); ++i)
        if (offset < chain[i]->mediaBytes) pieceEnd = std::min(pieceEnd, chain[i]->mediaBytes);
    const uint64_t bytes = pieceEnd - offset;
    for (size_t i = 0; i < chain.size(); ++i) {
        // Reached only when the nearer layouts are Absent here. Past a backing's end the bytes are
        // zeros, even if a deeper one is longer.
        if (i > 0 && offset >= chain[i]->mediaBytes) return {QcowPieceSource::Zeros, bytes};
        // Tested before At, which would answer Held for a raw layout and send the read to the
        // library.
        if (chain[i]->raw) return {QcowPieceSource::RawBase, bytes};
        const QcowLayout::Cluster cluster = chain[i]->At(offset);
        if (cluster == QcowLayout::Cluster::Unsound) return {QcowPieceSource::BadSectors, bytes};
        if (cluster == QcowLayout::Cluster::Zero) return {QcowPieceSource::Zeros, bytes};
        if (cluster == QcowLayout::Cluster::Held) break;
    }
    return {QcowPieceSource::Library, bytes};
}
