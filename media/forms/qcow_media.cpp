#include "media/forms/qcow_media.h"

#include <libqcow.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media/byte_span.h"
#include "media/forms/libyal_chain.h"
#include "media/platform/loaded_library.h"
#include "media/forms/qcow_layout.h"
#include "media/mapped_media.h"
#include "media/packed_media.h"
#include "media/zlib_streams.h"

namespace {

// libqcow's functions, from the library loaded at the first qcow2 image.
#define LIBQCOW_FUNCTIONS(F)                                                            \
    F(error_free, libqcow_error_free)                                                   \
    F(error_sprint, libqcow_error_sprint)                                               \
    F(file_close, libqcow_file_close)                                                   \
    F(file_free, libqcow_file_free)                                                     \
    F(file_get_format_version, libqcow_file_get_format_version)                         \
    F(file_get_media_size, libqcow_file_get_media_size)                                 \
    F(file_get_utf8_backing_filename, libqcow_file_get_utf8_backing_filename)           \
    F(file_get_utf8_backing_filename_size, libqcow_file_get_utf8_backing_filename_size) \
    F(file_initialize, libqcow_file_initialize)                                         \
    F(file_open, libqcow_file_open)                                                     \
    F(file_read_buffer_at_offset, libqcow_file_read_buffer_at_offset)                   \
    F(file_set_parent_file, libqcow_file_set_parent_file)

struct Libqcow {
    LIBQCOW_FUNCTIONS(RAWTREE_FUNCTION_MEMBER)
};

bool Find(void* library, Libqcow& table)
{
    return LIBQCOW_FUNCTIONS(RAWTREE_FIND_FUNCTION) true;
}

// Debian's soname.
constexpr const char* kLibqcowName = "libqcow.so.1";
// Process-wide, as the loaded library is: set at each image's open, before
// any reader's thread starts, to the one table the process keeps.
const Libqcow* libqcow = nullptr;

std::string Message(libqcow_error_t*& error)
{
    return LibyalMessage(error, libqcow->error_sprint, libqcow->error_free);
}

// The image's tables, checked before libqcow reads them, and the chain's
// (the image first, then its backing files) that each read is cut by. A
// backing file in raw form (qemu-img create -F raw) is read by rawtree.
struct QcowHandle {
    libqcow_file_t* file = nullptr;  // none for a raw backing file
    PlatformFile* raw = nullptr;     // a raw backing file's own
    PlatformFile* base = nullptr;    // the raw backing file the chain ends in, a parent's
    uint64_t clusterBytes = 0;
    std::shared_ptr<const QcowLayout> layout;
    std::vector<const QcowLayout*> chain;
    uint64_t tableBytes = 0;  // of the budget: libqcow's copy of the L1 table
};

bool CheckLayout(const std::string& path, QcowLayout& layout, std::string& why)
{
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    uint64_t bytes = 0;
    if (file == nullptr || !PlatformVolumeSize(file, bytes)) {
        why = "its size cannot be told";
        if (file != nullptr) PlatformClose(file);
        return false;
    }
    const bool sound = layout.Read(
        [file](uint64_t offset, uint8_t* buffer, size_t size) { return PlatformReadAt(file, offset, buffer, size); },
        bytes, why);
    PlatformClose(file);
    return sound;
}

// Each image's tables are checked once, and shared by every open of it
// while one lasts; what they take counts against the budget.
std::shared_ptr<const QcowLayout> SharedLayout(const std::string& path, std::string& why)
{
    // Process-wide on purpose: each reader opens the image on its own, and
    // this is where they find its tables checked already.
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<const QcowLayout>> layouts;
    const std::lock_guard<std::mutex> held(lock);
    for (auto it = layouts.begin(); it != layouts.end();) it = it->second.expired() ? layouts.erase(it) : ++it;
    if (const auto found = layouts.find(path); found != layouts.end()) {
        if (std::shared_ptr<const QcowLayout> kept = found->second.lock()) return kept;
        layouts.erase(found);  // its last reader closed since
    }
    auto layout = std::make_unique<QcowLayout>();
    if (!CheckLayout(path, *layout, why)) return nullptr;
    const uint64_t bytes = layout->TableBytes();
    if (!TakeTableBytes(bytes)) {
        why = "its tables take " + SizeInWords(bytes) + ", past what the " + SizeInWords(kTableBudgetBytes) +
              " for the tables of all images open at once leaves";
        return nullptr;
    }
    std::shared_ptr<const QcowLayout> shared(layout.release(), [bytes](const QcowLayout* gone) {
        GiveTableBytes(bytes);
        delete gone;
    });
    layouts.emplace(path, shared);
    return shared;
}

bool HoldsQcowHeader(const std::string& path)
{
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    uint8_t magic[4] = {};
    if (file != nullptr) {
        PlatformReadAt(file, 0, magic, sizeof magic);
        PlatformClose(file);
    }
    return std::memcmp(magic, "QFI\xFB", 4) == 0;
}

// A backing file with no qcow header, read as the raw image it is, as qemu reads it.
QcowHandle* OpenRawBase(const std::string& path, std::string& why)
{
    auto* qcow = new QcowHandle;
    uint64_t bytes = 0;
    qcow->raw = PlatformOpenForReading(path.c_str());
    if (qcow->raw == nullptr || !PlatformVolumeSize(qcow->raw, bytes)) {
        why = "it is no qcow image, and its size as a raw one cannot be told";
        if (qcow->raw != nullptr) PlatformClose(qcow->raw);
        delete qcow;
        return nullptr;
    }
    qcow->layout = std::make_shared<const QcowLayout>(QcowLayout::RawBase(bytes));
    qcow->chain = {qcow->layout.get()};
    qcow->clusterBytes = qcow->layout->clusterBytes;
    return qcow;
}

void Free(QcowHandle* qcow)
{
    if (qcow->file != nullptr) {
        libqcow->file_close(qcow->file, nullptr);
        libqcow->file_free(&qcow->file, nullptr);
    }
    if (qcow->raw != nullptr) PlatformClose(qcow->raw);
    GiveTableBytes(qcow->tableBytes);
    delete qcow;
}

struct Qcow {
    using Handle = QcowHandle;
    static constexpr const char* kLibrary = "libqcow";

    static Handle* Open(const std::string& path, std::string& why)
    {
        // The image itself holds the header (its form was told by it): a
        // file without one is a backing file.
        if (!HoldsQcowHeader(path)) return OpenRawBase(path, why);
        auto* qcow = new QcowHandle;
        qcow->layout = SharedLayout(path, why);
        if (qcow->layout == nullptr) {
            delete qcow;
            return nullptr;
        }
        qcow->chain = {qcow->layout.get()};
        qcow->clusterBytes = qcow->layout->clusterBytes;
        // libqcow holds the whole L1 table in each open file, and another
        // copy while it opens one.
        const uint64_t l1Bytes = qcow->layout->l1Entries * 8;
        if (!TakeTableBytes(2 * l1Bytes)) {
            why = "its L1 table of " + GroupedNumber(qcow->layout->l1Entries) + " entries takes " +
                  SizeInWords(l1Bytes) + " in each reader, past what the " + SizeInWords(kTableBudgetBytes) +
                  " for the tables of all images open at once leaves";
            delete qcow;
            return nullptr;
        }
        qcow->tableBytes = 2 * l1Bytes;
        libqcow_error_t* error = nullptr;
        if (libqcow->file_initialize(&qcow->file, &error) != 1 ||
            libqcow->file_open(qcow->file, path.c_str(), LIBQCOW_OPEN_READ, &error) != 1) {
            why = Message(error);
            if (qcow->file != nullptr) libqcow->file_free(&qcow->file, nullptr);
            Free(qcow);
            return nullptr;
        }
        GiveTableBytes(l1Bytes);
        qcow->tableBytes = l1Bytes;
        return qcow;
    }
    static void Close(Handle* qcow) { Free(qcow); }
    static bool MediaSize(Handle* handle, uint64_t& bytes, std::string& why)
    {
        if (handle->file == nullptr) {
            bytes = handle->layout->mediaBytes;
            return true;
        }
        return LibyalMediaSize(libqcow->file_get_media_size, handle->file, Message, bytes, why);
    }
    static bool ParentName(Handle* handle, std::string& written, std::string& why)
    {
        written.clear();
        if (handle->file == nullptr) return true;
        return LibyalUtf8Name(libqcow->file_get_utf8_backing_filename_size, libqcow->file_get_utf8_backing_filename,
                              handle->file, Message, "backing file's", written, why);
    }
    static bool SetParent(Handle* child, Handle* parent, std::string& why)
    {
        libqcow_error_t* error = nullptr;
        child->chain = {child->layout.get()};
        child->chain.insert(child->chain.end(), parent->chain.begin(), parent->chain.end());
        child->base = parent->raw != nullptr ? parent->raw : parent->base;
        // libqcow is never asked for what a raw backing file holds. One
        // that the child says is in another form is no raw image.
        const std::string& form = child->layout->backingFormat;
        if (parent->file == nullptr && !form.empty() && form != "raw") {
            why = "its backing file holds no qcow header, and the image says it is in " + form + " form";
            return false;
        }
        if (parent->file == nullptr) return true;
        if (libqcow->file_set_parent_file(child->file, parent->file, &error) == 1) return true;
        why = Message(error);
        return false;
    }
    static int64_t Read(Handle* handle, uint64_t offset, uint8_t* buffer, size_t size, std::string& why)
    {
        size_t done = 0;
        while (done < size) {
            const QcowPiece cut = QcowPieceAt(handle->chain, offset + done, size - done);
            const size_t piece = static_cast<size_t>(cut.bytes);
            if (cut.source == QcowPieceSource::BadSectors) {
                why = "its tables point outside the file at byte " + GroupedNumber(offset + done) + " of the media";
                return done > 0 ? static_cast<int64_t>(done) : -1;
            }
            if (cut.source == QcowPieceSource::Zeros) {
                std::memset(buffer + done, 0, piece);
                done += piece;
                continue;
            }
            if (cut.source == QcowPieceSource::RawBase) {
                const size_t got = PlatformReadAt(handle->base, offset + done, buffer + done, piece);
                done += got;
                if (got < piece) {
                    why = "its raw backing file cannot be read at byte " + std::to_string(offset + done);
                    return done > 0 ? static_cast<int64_t>(done) : -1;
                }
                continue;
            }
            libqcow_error_t* error = nullptr;
            const ssize_t got = libqcow->file_read_buffer_at_offset(handle->file, buffer + done, piece,
                                                                   static_cast<off64_t>(offset + done), &error);
            if (got < 0) why = Message(error);
            libqcow->error_free(&error);
            if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
            done += static_cast<size_t>(got);
            if (static_cast<size_t>(got) < piece) break;
        }
        return static_cast<int64_t>(done);
    }
};

// qcow2's header: its L1 table, big-endian; an L2 entry's flag for a
// compressed cluster and the bits of an uncompressed one's offset.
constexpr size_t kL1EntriesOffset = 36, kL1TableOffset = 40;
constexpr uint64_t kCompressedFlag = uint64_t{1} << 62;
constexpr uint64_t kOffsetBits = 0x00FFFFFFFFFFFE00;
// How many L1 entries and L2 tables are looked at: qemu-img convert -c
// compresses every cluster it writes, so the first table tells.
constexpr size_t kL1EntriesLooked = 64, kL2TablesLooked = 2;

// Whether the first clusters the image holds are compressed, so that reading
// ahead pays.
bool HoldsCompressedClusters(const LibyalChain<Qcow>& chain, const std::string& path)
{
    const uint64_t clusterBytes = chain.handles.front()->clusterBytes;
    uint32_t version = 0;
    if (clusterBytes == 0 || libqcow->file_get_format_version(chain.handles.front()->file, &version, nullptr) != 1 ||
        version < 2)
        return false;
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    if (file == nullptr) return false;
    uint8_t header[kL1TableOffset + 8] = {};
    const size_t got = PlatformReadAt(file, 0, header, sizeof header);
    const ByteSpan head{header, got};
    const size_t entries = std::min<size_t>(LoadU32BigEndian(head, kL1EntriesOffset), kL1EntriesLooked);
    std::vector<uint8_t> l1(entries * 8);
    l1.resize(PlatformReadAt(file, LoadU64BigEndian(head, kL1TableOffset), l1.data(), l1.size()));
    std::vector<uint8_t> l2(static_cast<size_t>(clusterBytes));
    bool compressed = false;
    size_t looked = 0;
    for (size_t i = 0; i + 8 <= l1.size() && looked < kL2TablesLooked && !compressed; i += 8) {
        const uint64_t table = LoadU64BigEndian({l1.data(), l1.size()}, i) & kOffsetBits;
        if (table == 0) continue;
        ++looked;
        const size_t read = PlatformReadAt(file, table, l2.data(), l2.size());
        for (size_t j = 0; j + 8 <= read && !compressed; j += 8)
            compressed = (LoadU64BigEndian({l2.data(), read}, j) & kCompressedFlag) != 0;
    }
    PlatformClose(file);
    return compressed;
}

// A qcow2 image with no backing file is read through its tables by rawtree
// once libqcow has opened it (media/mapped_media.h, and media/packed_media.h
// where clusters are compressed): libqcow reads it one read at a time per
// handle, and copies and caches each compressed cluster it inflates. Images
// of more clusters than this are left to libqcow.
constexpr uint64_t kMostMappedClusters = uint64_t{4} << 20;
constexpr uint64_t kZeroFlag = 1;
// A compressed cluster's entry without its flags: its offset and sectors.
constexpr uint64_t kCompressedBits = (uint64_t{1} << 62) - 1;

// Where each cluster lies in the file (a compressed one's entry, marked
// PackedMedia::kPacked), or none when a table cannot be read.
std::vector<uint64_t> ClusterPlaces(PlatformFile* file, uint64_t fileBytes, uint64_t mediaBytes, const QcowLayout& layout)
{
    uint8_t header[kL1TableOffset + 8] = {};
    if (PlatformReadAt(file, 0, header, sizeof header) != sizeof header) return {};
    const ByteSpan head{header, sizeof header};
    const uint64_t clusterBytes = layout.clusterBytes, perTable = clusterBytes / 8;
    const uint64_t clusters = (mediaBytes + clusterBytes - 1) / clusterBytes;
    const uint64_t tables = (clusters + perTable - 1) / perTable;
    const uint64_t l1At = LoadU64BigEndian(head, kL1TableOffset);
    if (clusters > kMostMappedClusters || !MappedTableFits(clusters, fileBytes) ||
        tables > LoadU32BigEndian(head, kL1EntriesOffset) || l1At > fileBytes ||
        (fileBytes - l1At) / 8 < tables)
        return {};
    std::vector<uint8_t> l1(static_cast<size_t>(tables * 8)), l2(static_cast<size_t>(clusterBytes));
    if (PlatformReadAt(file, l1At, l1.data(), l1.size()) != l1.size()) return {};
    std::vector<uint64_t> places(static_cast<size_t>(clusters), MappedMedia::kZeros);
    for (uint64_t t = 0; t < tables; ++t) {
        const uint64_t at = LoadU64BigEndian({l1.data(), l1.size()}, t * 8) & kOffsetBits;
        if (at == 0) continue;  // none of its clusters written: zeros, with no backing file
        if (at > fileBytes || fileBytes - at < l2.size() || PlatformReadAt(file, at, l2.data(), l2.size()) != l2.size())
            return {};
        for (uint64_t e = 0; e < perTable && t * perTable + e < clusters; ++e) {
            const uint64_t entry = LoadU64BigEndian({l2.data(), l2.size()}, e * 8);
            if ((entry & kCompressedFlag) != 0) {
                places[static_cast<size_t>(t * perTable + e)] = PackedMedia::kPacked | (entry & kCompressedBits);
                continue;
            }
            const uint64_t place = entry & kOffsetBits;
            if (place != 0 && !(layout.version >= 3 && (entry & kZeroFlag) != 0))
                places[static_cast<size_t>(t * perTable + e)] = place;
        }
    }
    return places;
}

// A compressed cluster's bytes, entry its L2 entry's offset and sectors: raw
// deflate from the offset, as many 512-byte sectors on as the entry counts
// (cut at the file's end, as libqcow cuts them), filling the cluster.
bool InflateCluster(PlatformFile* file, uint64_t fileBytes, unsigned clusterBits, uint64_t entry,
                    std::vector<uint8_t>& out)
{
    const unsigned shift = 62 - (clusterBits - 8);
    const uint64_t offset = entry & ((uint64_t{1} << shift) - 1);
    const uint64_t sectors = (entry >> shift) + 1;
    if (offset >= fileBytes) return false;
    const size_t stored = static_cast<size_t>(std::min(sectors * 512 - offset % 512, fileBytes - offset));
    thread_local std::vector<uint8_t> bytes;
    if (bytes.size() < stored) bytes.resize(stored);
    if (PlatformReadAt(file, offset, bytes.data(), stored) != stored) return false;
    const size_t clusterBytes = size_t{1} << clusterBits;
    out.resize(clusterBytes);
    size_t made = 0;
    return InflateRawDeflate(bytes.data(), stored, out.data(), clusterBytes, made) && made == clusterBytes;
}

std::unique_ptr<Media> DirectRead(const LibyalChain<Qcow>& chain, const std::string& path, uint64_t mediaBytes)
{
    const QcowLayout& layout = *chain.handles.front()->layout;
    if (chain.handles.size() != 1 || layout.version < 2 || layout.backing || layout.unsoundClusters != 0 ||
        layout.clusterBytes == 0 || mediaBytes == 0)
        return nullptr;
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    if (file == nullptr) return nullptr;
    uint64_t fileBytes = 0;
    std::vector<uint64_t> places;
    if (PlatformVolumeSize(file, fileBytes)) places = ClusterPlaces(file, fileBytes, mediaBytes, layout);
    const bool compressed = std::any_of(places.begin(), places.end(), [](uint64_t place) {
        return place != PackedMedia::kZeros && (place & PackedMedia::kPacked) != 0;
    });
    if (!compressed)
        return MappedLibyalMedia(chain, file, path, mediaBytes, layout.clusterBytes, std::move(places), "the qcow2 image");
    const unsigned clusterBits = static_cast<unsigned>(std::countr_zero(layout.clusterBytes));
    return PackedLibyalMedia(chain, file, path, mediaBytes, layout.clusterBytes, std::move(places),
                             [clusterBits](PlatformFile* image, uint64_t imageBytes, uint64_t, uint64_t entry,
                                           std::vector<uint8_t>& out) {
                                 return InflateCluster(image, imageBytes, clusterBits, entry, out);
                             },
                             "the qcow2 image");
}

std::pair<std::string, std::string> Describe(const LibyalChain<Qcow>& chain)
{
    uint32_t version = 0;
    libqcow->file_get_format_version(chain.handles.front()->file, &version, nullptr);
    if (version == 1) return {"a qcow image", ""};
    return {"a qcow2 image", version >= 2 ? "version " + std::to_string(version) : ""};
}

}  // namespace

std::unique_ptr<Media> OpenQcowMedia(const char* path, int& error)
{
    libqcow = LoadFormLibrary<Libqcow>(kLibqcowName, Find, "libqcow", "the qcow2 image",
                                        PlatformResolvedPath(path), error);
    if (libqcow == nullptr) return nullptr;
    return OpenLibyalMedia<Qcow>(path, error, Describe, DirectRead, HoldsCompressedClusters);
}
