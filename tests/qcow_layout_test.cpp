// qcow and qcow2 images' tables, checked before libqcow reads them: images
// made by qemu-img pass whole; each header field out of bounds, made from a
// real image's bytes, is refused; tables that point outside the file leave
// their clusters to read as bad sectors; and the reads of a chain of backing
// files are cut where libqcow would read past a buffer or wait forever.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/forms/qcow_layout.h"
#include "real_volume.h"

namespace {

constexpr uint64_t kKiB = 1024, kMiB = kKiB * kKiB;
constexpr uint64_t kMediaBytes = 4 * kMiB;

bool ReadLayout(const Bytes& bytes, QcowLayout& layout, std::string& why)
{
    return layout.Read(
        [&bytes](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
            if (offset >= bytes.size()) return 0;
            const size_t got = std::min<uint64_t>(size, bytes.size() - offset);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), got, buffer);
            return got;
        },
        bytes.size(), why);
}

// The header's fields, big-endian.
constexpr size_t kBackingOffset = 8, kBackingBytes = 16, kClusterBits = 20, kCrypt = 32, kL1Entries = 36,
                 kL1Offset = 40, kRefcountOffset = 48, kRefcountClusters = 56, kRefcountOrder = 96,
                 kHeaderLength = 100, kCompressionType = 104;
constexpr size_t kV1ClusterBits = 32, kV1L2Bits = 33;

// One 4 MiB disk whose sectors each hold their number and then text, so
// that every cluster is written and compresses, in each form qemu-img writes.
class QcowLayoutTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        work_ = new TempDir;
        Bytes raw(kMediaBytes);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = i % 512 < 8 ? static_cast<uint8_t>((i / 512) >> (8 * (i % 8))) : "sector "[i % 7];
        WriteFile(work_->path + "/disk.raw", raw);
    }
    static void TearDownTestSuite()
    {
        delete work_;
        work_ = nullptr;
    }
    // The disk as qemu-img writes it with these options.
    static Bytes Image(const std::string& options)
    {
        const std::string image = work_->path + "/image";
        Shell(QEMU_IMG " convert -q -f raw " + options + " " + Quote(work_->path + "/disk.raw") + " " + Quote(image));
        return ReadWholeFile(image);
    }
    static TempDir* work_;
};

TempDir* QcowLayoutTest::work_ = nullptr;

// Where the L2 entry for the media's cluster at offset lies in a qcow2 image.
size_t L2EntryOf(const Bytes& image, uint64_t offset)
{
    const unsigned bits = static_cast<unsigned>(LoadBigEndian(image, kClusterBits, 4));
    const uint64_t l1 = LoadBigEndian(image, kL1Offset, 8) + 8 * (offset >> (2 * bits - 3));
    const uint64_t table = LoadBigEndian(image, l1, 8) & 0x00FFFFFFFFFFFE00;
    return static_cast<size_t>(table + 8 * ((offset >> bits) & ((uint64_t{1} << (bits - 3)) - 1)));
}

TEST_F(QcowLayoutTest, EveryFormQemuImgWritesPassesWhole)
{
    struct Form {
        const char* options;
        uint32_t version;
        uint64_t clusterBytes;
    };
    for (const Form& form : {Form{"-O qcow2", 3, 64 * kKiB}, Form{"-O qcow2 -o compat=0.10", 2, 64 * kKiB},
                             Form{"-c -O qcow2", 3, 64 * kKiB}, Form{"-O qcow2 -o cluster_size=512", 3, 512},
                             Form{"-O qcow2 -o cluster_size=2M", 3, 2 * kMiB}, Form{"-O qcow", 1, 4 * kKiB}}) {
        SCOPED_TRACE(form.options);
        QcowLayout layout;
        std::string why;
        ASSERT_TRUE(ReadLayout(Image(form.options), layout, why)) << why;
        EXPECT_EQ(layout.version, form.version);
        EXPECT_EQ(layout.clusterBytes, form.clusterBytes);
        EXPECT_EQ(layout.mediaBytes, kMediaBytes);
        EXPECT_FALSE(layout.backing);
        EXPECT_EQ(layout.unsoundClusters, 0u);
        for (uint64_t offset = 0; offset < kMediaBytes; offset += layout.clusterBytes)
            ASSERT_EQ(layout.At(offset), QcowLayout::Cluster::Held) << offset;
    }
}

TEST_F(QcowLayoutTest, EachHeaderFieldOutOfBoundsIsRefused)
{
    const Bytes v3 = Image("-O qcow2");
    const Bytes v1 = Image("-O qcow");
    ASSERT_EQ(LoadBigEndian(v3, kHeaderLength, 4), 112u);
    struct Damage {
        const char* field;
        const Bytes* image;
        std::function<void(Bytes&)> damage;
        const char* said;
    };
    const uint64_t l1At = LoadBigEndian(v3, kL1Offset, 8);
    const Damage damages[] = {
        {"magic", &v3, [](Bytes& b) { b[3] = 0; }, "no qcow header"},
        {"version", &v3, [](Bytes& b) { StoreBigEndian(b, 4, 4, 4); }, "format version 4"},
        {"header cut short", &v3, [](Bytes& b) { b.resize(80); }, "header is cut short"},
        {"cluster bits below", &v3, [](Bytes& b) { StoreBigEndian(b, kClusterBits, 4, 8); }, "clusters of 2^8"},
        {"cluster bits above", &v3, [](Bytes& b) { StoreBigEndian(b, kClusterBits, 4, 22); }, "clusters of 2^22"},
        {"cluster bits of a wrapping shift", &v3, [](Bytes& b) { StoreBigEndian(b, kClusterBits, 4, 64); },
         "clusters of 2^64"},
        {"encryption", &v3, [](Bytes& b) { StoreBigEndian(b, kCrypt, 4, 1); }, "encrypted"},
        {"L1 entries", &v3, [](Bytes& b) { StoreBigEndian(b, kL1Entries, 4, 0xFFFFFFFF); }, "L1 table of 4,294,967,295"},
        {"L1 entries past the file", &v3, [l1At](Bytes& b) { StoreBigEndian(b, kL1Entries, 4, (b.size() - l1At) / 8 + 1); },
         "runs past the end of the file"},
        {"L1 offset", &v3, [](Bytes& b) { StoreBigEndian(b, kL1Offset, 8, uint64_t{1} << 62); }, "runs past the end"},
        {"L1 offset wrapping", &v3, [](Bytes& b) { StoreBigEndian(b, kL1Offset, 8, ~uint64_t{0} - 7); },
         "runs past the end"},
        {"refcount table offset", &v3, [](Bytes& b) { StoreBigEndian(b, kRefcountOffset, 8, b.size()); },
         "refcount table"},
        {"refcount clusters", &v3, [](Bytes& b) { StoreBigEndian(b, kRefcountClusters, 4, 0xFFFFFFFF); },
         "refcount table"},
        {"refcount order", &v3, [](Bytes& b) { StoreBigEndian(b, kRefcountOrder, 4, 7); }, "refcounts of 2^7"},
        {"header length", &v3, [](Bytes& b) { StoreBigEndian(b, kHeaderLength, 4, 100); }, "header length of 100"},
        {"compression type", &v3, [](Bytes& b) { b[kCompressionType] = 1; }, "compressed with method 1"},
        {"backing name length", &v3,
         [](Bytes& b) {
             StoreBigEndian(b, kBackingOffset, 8, 512);
             StoreBigEndian(b, kBackingBytes, 4, 1024);
         },
         "too long"},
        {"backing name offset", &v3,
         [](Bytes& b) {
             StoreBigEndian(b, kBackingOffset, 8, b.size() - 4);
             StoreBigEndian(b, kBackingBytes, 4, 5);
         },
         "lies outside the file"},
        {"qcow cluster bits", &v1, [](Bytes& b) { b[kV1ClusterBits] = 17; }, "clusters of 2^17"},
        {"qcow L2 bits", &v1, [](Bytes& b) { b[kV1L2Bits] = 5; }, "L2 tables of 2^5"},
        {"qcow media size", &v1, [](Bytes& b) { StoreBigEndian(b, 24, 8, uint64_t{1} << 60); }, "L1 table of"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.field);
        Bytes bytes = *damage.image;
        damage.damage(bytes);
        QcowLayout layout;
        std::string why;
        EXPECT_FALSE(ReadLayout(bytes, layout, why));
        EXPECT_NE(why.find(damage.said), std::string::npos) << why;
    }
}

// The tables that point outside the file: only their clusters are unsound.
TEST_F(QcowLayoutTest, ClustersWhoseTablesPointOutsideTheFileAreUnsoundAndTheRestHeld)
{
    const Bytes plain = Image("-O qcow2");
    const Bytes compressed = Image("-c -O qcow2");
    const uint64_t cluster = 64 * kKiB;
    struct Damage {
        const char* what;
        const Bytes* image;
        std::function<void(Bytes&)> damage;
        std::vector<uint64_t> unsound;  // media offsets of the clusters; empty: all of them
        uint64_t counted;               // a table outside the file counts once
    };
    const Damage damages[] = {
        // libqcow's overflow: a cluster whose second half the file lacks.
        {"a cluster cut in half", &plain,
         [](Bytes& b) {
             const uint64_t last = LoadBigEndian(b, L2EntryOf(b, kMediaBytes - 64 * kKiB), 8) & 0x00FFFFFFFFFFFE00;
             b.resize(last + 32 * kKiB);
         },
         {kMediaBytes - cluster}, 1},
        {"a cluster past the file", &plain,
         [](Bytes& b) { StoreBigEndian(b, L2EntryOf(b, 5 * 64 * kKiB), 8, (uint64_t{1} << 63) | (uint64_t{1} << 40)); },
         {5 * cluster}, 1},
        {"reserved bits set in an entry", &plain,
         [](Bytes& b) {
             const size_t entry = L2EntryOf(b, 7 * 64 * kKiB);
             StoreBigEndian(b, entry, 8, LoadBigEndian(b, entry, 8) | (uint64_t{1} << 56));
         },
         {7 * cluster}, 1},
        {"a cluster at an odd offset running past the file", &plain,
         [](Bytes& b) { StoreBigEndian(b, L2EntryOf(b, 0), 8, b.size() - 510); }, {0}, 1},
        {"an L2 table past the file", &plain,
         [](Bytes& b) { StoreBigEndian(b, LoadBigEndian(b, kL1Offset, 8), 8, uint64_t{1} << 50); },
         {}, 1},
        {"a compressed cluster at the file's end", &compressed,
         [](Bytes& b) { StoreBigEndian(b, L2EntryOf(b, 2 * 64 * kKiB), 8, (uint64_t{1} << 62) | b.size()); },
         {2 * cluster}, 1},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Bytes bytes = *damage.image;
        damage.damage(bytes);
        QcowLayout layout;
        std::string why;
        ASSERT_TRUE(ReadLayout(bytes, layout, why)) << why;
        EXPECT_EQ(layout.unsoundClusters, damage.counted);
        for (uint64_t offset = 0; offset < kMediaBytes; offset += cluster) {
            const bool unsound = damage.unsound.empty() ||
                                 std::find(damage.unsound.begin(), damage.unsound.end(), offset) != damage.unsound.end();
            EXPECT_EQ(layout.At(offset + 512), unsound ? QcowLayout::Cluster::Unsound : QcowLayout::Cluster::Held)
                << offset;
        }
    }
    // Past the L1 table's reach, inside a media size of exabytes.
    Bytes huge = plain;
    StoreBigEndian(huge, 24, 8, uint64_t{1} << 60);
    QcowLayout layout;
    std::string why;
    ASSERT_TRUE(ReadLayout(huge, layout, why)) << why;
    EXPECT_EQ(layout.At(kMediaBytes - 1), QcowLayout::Cluster::Held);
    EXPECT_EQ(layout.At(uint64_t{1} << 59), QcowLayout::Cluster::Unsound);
}

// A child made by qemu-img and qemu-io over a parent: what it holds, and how
// the chain's reads are cut.
TEST_F(QcowLayoutTest, AChildTellsWhatItHoldsAndItsReadsAreCutWhereLibqcowWouldFault)
{
    const std::string parent = work_->path + "/parent.qcow2", child = work_->path + "/child.qcow2";
    Shell(QEMU_IMG " convert -q -f raw -O qcow2 -o cluster_size=4096 " + Quote(work_->path + "/disk.raw") + " " +
          Quote(parent));
    Shell(QEMU_IMG " create -q -f qcow2 -o cluster_size=65536 -F qcow2 -b parent.qcow2 " + Quote(child) + " 6M");
    Shell(QEMU_IO " -c 'write -P 7 1M 64k' " + Quote(child) + " > /dev/null");
    QcowLayout top, bottom;
    std::string why;
    ASSERT_TRUE(ReadLayout(ReadWholeFile(child), top, why)) << why;
    ASSERT_TRUE(ReadLayout(ReadWholeFile(parent), bottom, why)) << why;
    EXPECT_TRUE(top.backing);
    EXPECT_EQ(top.mediaBytes, 6 * kMiB);
    EXPECT_EQ(top.At(kMiB + 100), QcowLayout::Cluster::Held);
    EXPECT_EQ(top.At(0), QcowLayout::Cluster::Absent);
    EXPECT_EQ(top.At(5 * kMiB), QcowLayout::Cluster::Absent);

    struct Cut {
        uint64_t offset, size;
        QcowPieceSource source;
        uint64_t bytes;
    };
    const std::vector<const QcowLayout*> chain{&top, &bottom};
    for (const Cut& cut : {
             Cut{0, kMiB, QcowPieceSource::Library, 4096},                // at the parent's smaller clusters
             Cut{kMiB + 512, 64 * kKiB, QcowPieceSource::Library, 3584},  // held by the child, still cut
             Cut{kMediaBytes - 512, kMiB, QcowPieceSource::Library, 512}, // at the parent's end
             Cut{kMediaBytes, kMiB, QcowPieceSource::Zeros, 4096},        // past it: libqcow would wait
             Cut{5 * kMiB + 100, 10, QcowPieceSource::Zeros, 10},
         }) {
        SCOPED_TRACE(cut.offset);
        const QcowPiece piece = QcowPieceAt(chain, cut.offset, cut.size);
        EXPECT_EQ(piece.source, cut.source);
        EXPECT_EQ(piece.bytes, cut.bytes);
    }
    // One image alone: a read runs on across its clusters up to one unsound.
    Bytes cutShort = Image("-O qcow2");
    cutShort.resize((LoadBigEndian(cutShort, L2EntryOf(cutShort, 2 * 64 * kKiB), 8) & 0x00FFFFFFFFFFFE00) + 512);
    QcowLayout alone;
    ASSERT_TRUE(ReadLayout(cutShort, alone, why)) << why;
    const std::vector<const QcowLayout*> one{&alone};
    EXPECT_EQ(QcowPieceAt(one, 100, kMiB).source, QcowPieceSource::Library);
    EXPECT_EQ(QcowPieceAt(one, 100, kMiB).bytes, 2 * 64 * kKiB - 100);
    EXPECT_EQ(QcowPieceAt(one, 2 * 64 * kKiB + 1, kMiB).source, QcowPieceSource::BadSectors);
}

// Through the media face: a child larger than its backing file, which ends
// inside one of its clusters and inside one of the child's. libqcow waited
// forever for the bytes past the backing file's end; they read as zeros.
TEST_F(QcowLayoutTest, AChildLargerThanItsBackingFileReadsZerosPastItsEnd)
{
    Bytes raw = ReadWholeFile(work_->path + "/disk.raw");
    raw.resize(raw.size() + 512, 0x5A);
    const std::string parentRaw = work_->path + "/short.raw", parent = work_->path + "/short.qcow2",
                      child = work_->path + "/long.qcow2";
    WriteFile(parentRaw, raw);
    Shell(QEMU_IMG " convert -q -f raw -O qcow2 -o cluster_size=4096 " + Quote(parentRaw) + " " + Quote(parent));
    Shell(QEMU_IMG " create -q -f qcow2 -o cluster_size=65536 -F qcow2 -b short.qcow2 " + Quote(child) + " 6M");
    Shell(QEMU_IO " -c 'write -P 7 1M 64k' " + Quote(child) + " > /dev/null");
    std::unique_ptr<Media> media = OpenMedia(child.c_str());
    ASSERT_NE(media, nullptr);
    ASSERT_EQ(media->Size(), std::optional<uint64_t>(6 * kMiB));
    Bytes expected = raw;
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(kMiB), 64 * kKiB, 7);
    expected.resize(6 * kMiB, 0);
    Bytes read(6 * kMiB, 0xEE);
    // In reads that start before the backing file's end and run past it, as a listing's do.
    for (uint64_t offset = 0; offset < read.size(); offset += 96 * kKiB)
        ASSERT_EQ(media->ReadAt(offset, read.data() + offset, std::min<uint64_t>(96 * kKiB, read.size() - offset)),
                  std::min<uint64_t>(96 * kKiB, read.size() - offset))
            << offset;
    EXPECT_TRUE(read == expected) << "first difference at byte "
                                  << std::mismatch(read.begin(), read.end(), expected.begin()).first - read.begin();
}

// A zero cluster that qemu-io wrote in a child: libqcow gave the child's
// header bytes for it.
TEST_F(QcowLayoutTest, AZeroClusterReadsAsZerosAndNotAsTheHeader)
{
    const std::string parent = work_->path + "/zero-parent.qcow2", child = work_->path + "/zero-child.qcow2";
    Shell(QEMU_IMG " convert -q -f raw -O qcow2 " + Quote(work_->path + "/disk.raw") + " " + Quote(parent));
    Shell(QEMU_IMG " create -q -f qcow2 -F qcow2 -b zero-parent.qcow2 " + Quote(child));
    Shell(QEMU_IO " -c 'write -z 64k 128k' " + Quote(child) + " > /dev/null");
    const Bytes bytes = ReadWholeFile(child);
    ASSERT_EQ(LoadBigEndian(bytes, L2EntryOf(bytes, 64 * kKiB), 8), 1u) << "qemu-io wrote no zero cluster";
    QcowLayout layout;
    std::string why;
    ASSERT_TRUE(ReadLayout(bytes, layout, why)) << why;
    EXPECT_EQ(layout.At(64 * kKiB), QcowLayout::Cluster::Zero);
    EXPECT_EQ(layout.At(0), QcowLayout::Cluster::Absent);

    std::unique_ptr<Media> media = OpenMedia(child.c_str());
    ASSERT_NE(media, nullptr);
    Bytes expected = ReadWholeFile(work_->path + "/disk.raw");
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(64 * kKiB), 128 * kKiB, 0);
    Bytes read(kMediaBytes, 0xEE);
    ASSERT_EQ(media->ReadAt(0, read.data(), read.size()), read.size());
    EXPECT_TRUE(read == expected) << "first difference at byte "
                                  << std::mismatch(read.begin(), read.end(), expected.begin()).first - read.begin();
}

// rawtree itself on the fuzzer's finding, and on an image from qemu-img cut
// inside a cluster: listed, those clusters as bad sectors, without a fault
// (the sanitizer build's rawtree would report one on standard error).
TEST_F(QcowLayoutTest, ImagesThatMadeLibqcowReadPastItsBufferAreListedWithoutAFault)
{
    const std::string cut = work_->path + "/cut.qcow2";
    Bytes image = Image("-O qcow2");
    image.resize((LoadBigEndian(image, L2EntryOf(image, 0), 8) & 0x00FFFFFFFFFFFE00) + 1000);
    WriteFile(cut, image);
    for (const std::string& path :
         {std::string(RAWTREE_SOURCE_DIR "/fuzz/regressions/qcow2-cluster-cut-short-by-the-file.img"), cut}) {
        SCOPED_TRACE(path);
        const Listing listed = ListWithErrors(path);
        EXPECT_EQ(listed.exitCode, 2) << listed.err;
        EXPECT_NE(listed.err.find("rawtree: \\\\.\\H: is a qcow2 image (version 3)"), std::string::npos) << listed.err;
        EXPECT_NE(listed.err.find("(its tables point outside the file at byte 0 of the media); the sectors read as "
                                  "bad sectors\n"),
                  std::string::npos)
            << listed.err;
        for (const std::string& line : Lines(listed.err)) EXPECT_EQ(line.rfind("rawtree: ", 0), 0u) << line;
    }
}

}  // namespace
