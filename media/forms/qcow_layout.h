// qcow and qcow2 images' structures as libqcow will read them: the header,
// the L1 table and each L2 table it points to, and the clusters they point
// to, checked before libqcow reads any of them. libqcow 20201213 copies a
// whole cluster's worth out of a cluster the file holds only part of, and
// follows a compressed cluster whose descriptor gives no bytes into a null
// block; an image must not lead it there. It also reads a version 3 zero
// cluster from the offset its entry leaves (the file's header, for most)
// where qemu reads zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Reads up to size bytes of the image file at offset; returns how many.
using QcowFileReader = std::function<size_t(uint64_t offset, uint8_t* buffer, size_t size)>;

class QcowLayout {
public:
    // What the image gives for a cluster of the media.
    enum class Cluster {
        Held,     // its bytes are in the file, or it is sparse and has no parent to come from
        Absent,   // sparse: its bytes come from the backing file
        Unsound,  // its tables point outside the file: it reads as bad sectors
        Zero,     // a version 3 zero cluster: it reads as zeros
    };

    // Checks the image, fileBytes long. False, with why in a few words, when
    // libqcow must not open it.
    bool Read(const QcowFileReader& read, uint64_t fileBytes, std::string& why);

    Cluster At(uint64_t offset) const;

    // A backing file in raw form, bytes long: every cluster held.
    static QcowLayout RawBase(uint64_t bytes);
    // The memory its tables take here.
    uint64_t TableBytes() const;

    uint32_t version = 0;
    uint64_t clusterBytes = 0;
    uint64_t mediaBytes = 0;
    bool backing = false;  // it names a backing file
    std::string backingFormat;  // the backing file's form, where the image writes it ("raw", "qcow2")
    uint64_t unsoundClusters = 0;  // in tables the file holds; a table outside it counts as one
    uint64_t l1Entries = 0;        // as the header claims them; libqcow holds them all in each open file
    bool raw = false;              // a raw backing file, read by rawtree

private:
    bool ReadTables(const QcowFileReader& read, uint64_t fileBytes, uint64_t l1Offset, uint64_t l1Entries,
                    std::string& why);

    struct Table {
        std::vector<uint32_t> unsound;  // entries whose clusters lie outside the file, in order
        std::vector<uint32_t> zeros;    // entries of zero clusters, in order
        std::vector<bool> held;         // entries that point to a cluster; kept for images with a backing file
    };
    static constexpr uint32_t kNoTable = UINT32_MAX, kUnsoundTable = UINT32_MAX - 1;

    unsigned clusterBits_ = 0, l2Bits_ = 0;
    uint64_t offsetMask_ = 0, compressedFlag_ = 0;
    // The L1 entries that point to a table: their index, and the table's in
    // tables_ or kUnsoundTable; in index order. A claimed table of millions
    // of empty entries takes nothing.
    std::vector<std::pair<uint32_t, uint32_t>> l1_;
    std::vector<Table> tables_;
};

// How a piece of a read of an image and its backing files is served.
enum class QcowPieceSource { Library, Zeros, BadSectors, RawBase };
struct QcowPiece {
    QcowPieceSource source;
    uint64_t bytes;  // from the offset on, at least 1
};

// The first piece of [offset, offset + size) that one source serves; chain is
// the image first, then its backing files. Where the image lacks a cluster
// that lies past its backing file's end, libqcow would wait for bytes the
// backing file never gives: those read as zeros, as qemu reads them, and so
// do zero clusters. What a chain ending in a raw backing file lacks down to
// it comes from that file (RawBase), read as it lies.
// Pieces of a chain end at the edges of its smallest clusters.
QcowPiece QcowPieceAt(const std::vector<const QcowLayout*>& chain, uint64_t offset, uint64_t size);
