#include "media/forms/vmdk_media.h"

#include <libvmdk.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/byte_span.h"
#include "media/forms/libyal_chain.h"
#include "media/forms/piece_reads.h"
#include "media/mapped_media.h"
#include "media/packed_media.h"
#include "media/zlib_streams.h"
#include "media/platform/loaded_library.h"

namespace {

// The libbfio functions that libvmdk's extent pool is made with.
#define LIBBFIO_FUNCTIONS(F)                          \
    F(error_free, libbfio_error_free)                 \
    F(file_initialize, libbfio_file_initialize)       \
    F(file_set_name, libbfio_file_set_name)           \
    F(handle_free, libbfio_handle_free)               \
    F(pool_append_handle, libbfio_pool_append_handle) \
    F(pool_free, libbfio_pool_free)                   \
    F(pool_initialize, libbfio_pool_initialize)

struct Libbfio {
    LIBBFIO_FUNCTIONS(RAWTREE_FUNCTION_MEMBER)
};

bool Find(void* library, Libbfio& table)
{
    return LIBBFIO_FUNCTIONS(RAWTREE_FIND_FUNCTION) true;
}

// libvmdk's functions, from the library loaded at the first VMDK image.
#define LIBVMDK_FUNCTIONS(F)                                                                          \
    F(error_free, libvmdk_error_free)                                                                 \
    F(error_sprint, libvmdk_error_sprint)                                                             \
    F(extent_descriptor_free, libvmdk_extent_descriptor_free)                                         \
    F(extent_descriptor_get_range, libvmdk_extent_descriptor_get_range)                               \
    F(extent_descriptor_get_type, libvmdk_extent_descriptor_get_type)                                 \
    F(extent_descriptor_get_utf8_filename, libvmdk_extent_descriptor_get_utf8_filename)               \
    F(extent_descriptor_get_utf8_filename_size, libvmdk_extent_descriptor_get_utf8_filename_size)     \
    F(handle_close, libvmdk_handle_close)                                                             \
    F(handle_free, libvmdk_handle_free)                                                               \
    F(handle_get_disk_type, libvmdk_handle_get_disk_type)                                             \
    F(handle_get_extent_descriptor, libvmdk_handle_get_extent_descriptor)                             \
    F(handle_get_media_size, libvmdk_handle_get_media_size)                                           \
    F(handle_get_number_of_extents, libvmdk_handle_get_number_of_extents)                             \
    F(handle_get_utf8_parent_filename, libvmdk_handle_get_utf8_parent_filename)                       \
    F(handle_get_utf8_parent_filename_size, libvmdk_handle_get_utf8_parent_filename_size)             \
    F(handle_initialize, libvmdk_handle_initialize)                                                   \
    F(handle_open, libvmdk_handle_open)                                                               \
    F(handle_open_extent_data_files_file_io_pool, libvmdk_handle_open_extent_data_files_file_io_pool) \
    F(handle_read_buffer_at_offset, libvmdk_handle_read_buffer_at_offset)                             \
    F(handle_set_parent_handle, libvmdk_handle_set_parent_handle)

struct Libvmdk {
    LIBVMDK_FUNCTIONS(RAWTREE_FUNCTION_MEMBER)
    Libbfio bfio;
};

bool Find(void* library, Libvmdk& table)
{
    return LIBVMDK_FUNCTIONS(RAWTREE_FIND_FUNCTION) true && Find(library, table.bfio);
}

// Debian's soname.
constexpr const char* kLibvmdkName = "libvmdk.so.1";
// Process-wide, as the loaded library is: set at each image's open, before
// any reader's thread starts, to the one table the process keeps.
const Libvmdk* libvmdk = nullptr;
// libvmdk's, found through it: the libbfio its extent pool is made for.
const Libbfio* libbfio = nullptr;

// Extent files libvmdk keeps open at once, however many a descriptor names.
constexpr int kOpenExtents = 16;

std::string Message(libvmdk_error_t*& error)
{
    return LibyalMessage(error, libvmdk->error_sprint, libvmdk->error_free);
}

// An extent as the descriptor gives it: its file's name as written, its
// type, and the number after the name, which libvmdk 20200926 takes for a
// byte offset where the format (and qemu-img) counts sectors.
struct Extent {
    std::string name;
    int type = 0;
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

bool IsFlat(int type) { return type == LIBVMDK_EXTENT_TYPE_FLAT || type == LIBVMDK_EXTENT_TYPE_VMFS_FLAT; }

// Calls each(i, descriptor) for the descriptor of each extent i in turn,
// and frees it; false where libvmdk gives none (why says what it said), or
// where each returns false (having set why).
template <class Each>
bool ForEachExtent(libvmdk_handle_t* handle, std::string& why, Each each)
{
    libvmdk_error_t* error = nullptr;
    int count = 0;
    if (libvmdk->handle_get_number_of_extents(handle, &count, &error) != 1) {
        why = Message(error);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        libvmdk_extent_descriptor_t* descriptor = nullptr;
        if (libvmdk->handle_get_extent_descriptor(handle, i, &descriptor, &error) != 1) {
            why = Message(error);
            return false;
        }
        const bool went = each(i, descriptor);
        libvmdk->extent_descriptor_free(&descriptor, nullptr);
        if (!went) return false;
    }
    return true;
}

bool Extents(libvmdk_handle_t* handle, std::vector<Extent>& extents, std::string& why)
{
    return ForEachExtent(handle, why, [&](int i, libvmdk_extent_descriptor_t* descriptor) {
        libvmdk_error_t* error = nullptr;
        Extent extent;
        off64_t offset = 0;
        size64_t bytes = 0;
        const bool known = libvmdk->extent_descriptor_get_type(descriptor, &extent.type, &error) == 1 &&
                           libvmdk->extent_descriptor_get_range(descriptor, &offset, &bytes, &error) == 1 &&
                           offset >= 0;
        libvmdk->error_free(&error);
        if (!known) {
            why = "libvmdk cannot tell its extent " + std::to_string(i + 1) + "'s type and place";
            return false;
        }
        extent.offset = static_cast<uint64_t>(offset);
        extent.bytes = bytes;
        extents.push_back(extent);
        return true;
    });
}

// The extents' files, named as the descriptor writes them.
bool ExtentNames(libvmdk_handle_t* handle, std::vector<std::string>& names, std::string& why)
{
    return ForEachExtent(handle, why, [&](int, libvmdk_extent_descriptor_t* extent) {
        libvmdk_error_t* error = nullptr;
        size_t size = 0;
        const int has = libvmdk->extent_descriptor_get_utf8_filename_size(extent, &size, &error);
        std::string name;
        if (has == 1 && size > 0 && size < 65536) {
            std::vector<uint8_t> text(size);
            if (libvmdk->extent_descriptor_get_utf8_filename(extent, text.data(), size, &error) == 1)
                name.assign(reinterpret_cast<const char*>(text.data()));
        }
        libvmdk->error_free(&error);
        if (!name.empty()) names.push_back(name);
        return true;
    });
}

// A descriptor and the extent files rawtree opened for it: libvmdk reads
// them through the pool, and leaves the pool to its maker.
struct VmdkHandle {
    libvmdk_handle_t* handle = nullptr;
    libbfio_pool_t* extents = nullptr;
    uint64_t tableBytes = 0;  // of the budget, for libvmdk's grain directories
};

// libvmdk 20200926 keeps some 160 bytes for each entry of a sparse extent's
// grain directory, in each open handle: 2.7 GB for a directory of 2^24
// entries that a sparse stretch of 64 MiB holds.
constexpr uint64_t kBytesPerDirectoryEntry = 192;
// A sparse extent's header ("KDMV"), little-endian: its capacity and grain
// in sectors, and the entries of a grain table.
constexpr size_t kSparseCapacity = 12, kSparseGrain = 20, kSparseTableEntries = 44, kSparseHeaderBytes = 48;

// The grain directory entries that the sparse extent at path claims: its
// capacity over what one grain table covers. 0 for any other file.
uint64_t DirectoryEntries(const std::string& path)
{
    uint8_t header[kSparseHeaderBytes] = {};
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    const size_t got = file != nullptr ? PlatformReadAt(file, 0, header, sizeof header) : 0;
    if (file != nullptr) PlatformClose(file);
    const ByteSpan bytes{header, got};
    if (got < sizeof header || std::memcmp(header, "KDMV", 4) != 0) return 0;
    const uint64_t capacity = LoadU64(bytes, kSparseCapacity), grain = LoadU64(bytes, kSparseGrain);
    const uint64_t perTable = LoadU32(bytes, kSparseTableEntries);
    if (grain == 0 || perTable == 0) return 0;  // libvmdk refuses it
    if (grain > UINT64_MAX / perTable) return 1;
    const uint64_t covered = grain * perTable;
    return capacity / covered + (capacity % covered != 0 ? 1 : 0);
}

// Takes the budget for the grain directories of the extents at paths.
bool TakeDirectoryBytes(VmdkHandle& vmdk, const std::vector<std::string>& paths, std::string& why)
{
    uint64_t entries = 0;
    for (const std::string& path : paths) entries = std::min<uint64_t>(entries + DirectoryEntries(path), UINT64_MAX / 2);
    const uint64_t bytes = entries > UINT64_MAX / kBytesPerDirectoryEntry ? UINT64_MAX : entries * kBytesPerDirectoryEntry;
    if (!TakeTableBytes(bytes)) {
        why = "its grain directories of " + GroupedNumber(entries) + " entries take " + SizeInWords(bytes) +
              " in each reader, past what the " + SizeInWords(kTableBudgetBytes) +
              " for the tables of all images open at once leaves";
        return false;
    }
    vmdk.tableBytes = bytes;
    return true;
}

void Free(VmdkHandle* vmdk)
{
    GiveTableBytes(vmdk->tableBytes);
    if (vmdk->handle != nullptr) {
        libvmdk->handle_close(vmdk->handle, nullptr);
        libvmdk->handle_free(&vmdk->handle, nullptr);
    }
    if (vmdk->extents != nullptr) libbfio->pool_free(&vmdk->extents, nullptr);
    delete vmdk;
}

// The pool of extent files, in the descriptor's order: each looked for by
// its name beside the descriptor, never by the path written. A sparse file
// is its own one extent, whatever name its embedded descriptor gives it.
bool OpenExtents(VmdkHandle& vmdk, const std::string& path, std::string& why)
{
    std::vector<std::string> names;
    if (!ExtentNames(vmdk.handle, names, why)) return false;
    PlatformFile* self = PlatformOpenForReading(path.c_str());
    uint8_t signature[4] = {};
    if (self != nullptr) {
        PlatformReadAt(self, 0, signature, sizeof signature);
        PlatformClose(self);
    }
    const bool sparse = std::memcmp(signature, "KDMV", 4) == 0 || std::memcmp(signature, "COWD", 4) == 0;
    libbfio_error_t* error = nullptr;
    if (libbfio->pool_initialize(&vmdk.extents, 0, kOpenExtents, &error) != 1) {
        libbfio->error_free(&error);
        why = "libbfio cannot make a pool of files";
        return false;
    }
    std::vector<std::string> paths;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name = NameAsWritten(names[i]);
        const std::string beside = sparse && names.size() == 1 ? path : PlatformPathBeside(path, name);
        paths.push_back(beside);
        const std::string problem =
            name.empty() ? "is missing" : beside == path ? "" : CompanionProblem(beside, "the VMDK extent " + name);
        if (problem == "is missing") {
            why = "its extent \"" + names[i] + "\" is not beside it" + (name.empty() ? "" : ", as " + beside);
            return false;
        }
        if (!problem.empty()) {
            why = "its extent " + beside + " " + problem;
            return false;
        }
        libbfio_handle_t* file = nullptr;
        int entry = 0;
        if (libbfio->file_initialize(&file, &error) != 1 ||
            libbfio->file_set_name(file, beside.c_str(), beside.size() + 1, &error) != 1 ||
            libbfio->pool_append_handle(vmdk.extents, &entry, file, LIBBFIO_OPEN_READ, &error) != 1) {
            if (file != nullptr) libbfio->handle_free(&file, nullptr);
            libbfio->error_free(&error);
            why = "libbfio cannot take the extent " + beside;
            return false;
        }
    }
    // Flat extents are read by rawtree where they start (see DirectRead);
    // beside a sparse one libvmdk would read them, from the wrong byte.
    std::vector<Extent> extents;
    if (!Extents(vmdk.handle, extents, why)) return false;
    const bool mixed = std::any_of(extents.begin(), extents.end(), [](const Extent& e) {
        return !IsFlat(e.type) && e.type != LIBVMDK_EXTENT_TYPE_ZERO;
    });
    for (const Extent& extent : extents)
        if (mixed && IsFlat(extent.type) && extent.offset != 0) {
            why = "a flat extent of it starts at sector " + std::to_string(extent.offset) +
                  " beside sparse extents, which libvmdk reads from byte " + std::to_string(extent.offset);
            return false;
        }
    if (!TakeDirectoryBytes(vmdk, paths, why)) return false;
    libvmdk_error_t* failure = nullptr;
    if (libvmdk->handle_open_extent_data_files_file_io_pool(vmdk.handle, vmdk.extents, &failure) != 1) {
        why = Message(failure);
        return false;
    }
    return true;
}

struct Vmdk {
    using Handle = VmdkHandle;
    static constexpr const char* kLibrary = "libvmdk";

    static Handle* Open(const std::string& path, std::string& why)
    {
        auto* vmdk = new VmdkHandle;
        libvmdk_error_t* error = nullptr;
        if (libvmdk->handle_initialize(&vmdk->handle, &error) != 1 ||
            libvmdk->handle_open(vmdk->handle, path.c_str(), LIBVMDK_OPEN_READ, &error) != 1) {
            why = Message(error);
            Free(vmdk);
            return nullptr;
        }
        if (!OpenExtents(*vmdk, path, why)) {
            Free(vmdk);
            return nullptr;
        }
        return vmdk;
    }
    static void Close(Handle* vmdk) { Free(vmdk); }
    static bool MediaSize(Handle* handle, uint64_t& bytes, std::string& why)
    {
        return LibyalMediaSize(libvmdk->handle_get_media_size, handle->handle, Message, bytes, why);
    }
    static bool ParentName(Handle* handle, std::string& written, std::string& why)
    {
        return LibyalUtf8Name(libvmdk->handle_get_utf8_parent_filename_size, libvmdk->handle_get_utf8_parent_filename,
                              handle->handle, Message, "parent's", written, why);
    }
    static bool SetParent(Handle* child, Handle* parent, std::string& why)
    {
        libvmdk_error_t* error = nullptr;
        if (libvmdk->handle_set_parent_handle(child->handle, parent->handle, &error) == 1) return true;
        why = Message(error);
        return false;
    }
    static int64_t Read(Handle* handle, uint64_t offset, uint8_t* buffer, size_t size, std::string& why)
    {
        libvmdk_error_t* error = nullptr;
        const ssize_t got =
            libvmdk->handle_read_buffer_at_offset(handle->handle, buffer, size, static_cast<off64_t>(offset), &error);
        if (got < 0) why = Message(error);
        libvmdk->error_free(&error);
        return got;
    }
};

// A descriptor whose extents are all flat (or zero), read by rawtree: each
// extent's bytes from the sector its offset gives, in its file beside the
// descriptor, as qemu-img reads them.
class FlatVmdk final : public Media {
public:
    struct Piece {
        uint64_t start;        // in the media
        uint64_t bytes;
        uint64_t fileOffset;
        PlatformFile* file;  // nullptr: a zero extent
    };
    FlatVmdk(std::vector<Piece> pieces, uint64_t bytes) : pieces_(std::move(pieces)), bytes_(bytes) {}
    ~FlatVmdk() override
    {
        for (const Piece& piece : pieces_)
            if (piece.file != nullptr) PlatformClose(piece.file);
    }
    FlatVmdk(const FlatVmdk&) = delete;
    FlatVmdk& operator=(const FlatVmdk&) = delete;

    std::optional<uint64_t> Size() const override { return bytes_; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return ReadPieces(pieces_, bytes_, offset, buffer, size, false,
                          [](const Piece& piece, uint64_t within, uint8_t* into, size_t want) -> size_t {
                              if (piece.file != nullptr)
                                  return PlatformReadAt(piece.file, piece.fileOffset + within, into, want);
                              std::memset(into, 0, want);
                              return want;
                          });
    }

private:
    const std::vector<Piece> pieces_;
    const uint64_t bytes_;
};

// The most flat extents read by rawtree, each file held open.
constexpr size_t kMostFlatExtents = 4096;
constexpr uint64_t kSectorBytes = 512;

std::string Layout(libvmdk_handle_t* handle)
{
    int type = LIBVMDK_DISK_TYPE_UNDEFINED;
    if (libvmdk->handle_get_disk_type(handle, &type, nullptr) != 1) return "";
    switch (type) {
    case LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE: return "monolithic sparse";
    case LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED: return "stream-optimised";
    case LIBVMDK_DISK_TYPE_MONOLITHIC_FLAT: return "monolithic flat";
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_SPARSE: return "sparse extents of 2 GiB";
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_FLAT: return "flat extents of 2 GiB";
    case LIBVMDK_DISK_TYPE_VMFS_FLAT:
    case LIBVMDK_DISK_TYPE_VMFS_FLAT_PRE_ALLOCATED:
    case LIBVMDK_DISK_TYPE_VMFS_FLAT_ZEROED: return "VMFS flat";
    case LIBVMDK_DISK_TYPE_VMFS_SPARSE:
    case LIBVMDK_DISK_TYPE_VMFS_SPARSE_THIN: return "VMFS sparse";
    case LIBVMDK_DISK_TYPE_CUSTOM: return "custom extents";
    default: return "";
    }
}

// A monolithic sparse or stream-optimised VMDK with no parent is read
// through its grain tables by rawtree once libvmdk has opened it
// (media/mapped_media.h, and media/packed_media.h for deflated grains):
// libvmdk reads it one read at a time per handle, and copies and caches each
// grain it inflates.
// The sparse extent's header: "KDMV", its flags, capacity and grain size in
// sectors, the grain tables' entries, the grain directory's sector and the
// grains' compression.
constexpr size_t kHeaderBytes = 512, kFlags = 8, kCapacity = 12, kGrainSectors = 20, kTableEntries = 44,
                 kDirectoryAt = 56, kCompression = 77;
// Flags of grains compressed, and with markers: a stream-optimised extent's.
constexpr uint32_t kCompressed = 1u << 16, kMarked = 1u << 17;
constexpr uint32_t kDeflate = 1;
// Grain tables read at opening at most: 16 MiB of entries (4 TiB of grains of 64 KiB).
constexpr uint64_t kMostGrainEntries = uint64_t{4} << 20;

// Each grain's place in the file: its sector's byte for a sparse extent, or
// for a stream-optimised one its marker's sector, marked PackedMedia::kPacked
// (packed is then set); none when a table cannot be read.
std::vector<uint64_t> GrainTable(PlatformFile* file, uint64_t fileBytes, uint64_t mediaBytes, uint64_t& grainBytes,
                                 bool& packed)
{
    uint8_t header[kHeaderBytes] = {};
    if (PlatformReadAt(file, 0, header, sizeof header) != sizeof header || std::memcmp(header, "KDMV", 4) != 0)
        return {};
    const ByteSpan head{header, sizeof header};
    const uint64_t sectors = LoadU64(head, kGrainSectors), entries = LoadU32(head, kTableEntries);
    const uint64_t directoryAt = LoadU64(head, kDirectoryAt);
    const uint32_t flags = LoadU32(head, kFlags) & (kCompressed | kMarked);
    packed = flags == (kCompressed | kMarked) && LoadU16(head, kCompression) == kDeflate;
    if ((flags != 0 && !packed) || sectors == 0 || sectors > (uint64_t{1} << 20) || entries == 0 || entries > 65536 ||
        LoadU64(head, kCapacity) * 512 != mediaBytes)
        return {};
    grainBytes = sectors * 512;
    const uint64_t grains = (mediaBytes + grainBytes - 1) / grainBytes;
    const uint64_t tables = (grains + entries - 1) / entries;
    if (grains > kMostGrainEntries || !MappedTableFits(grains, fileBytes) || directoryAt > fileBytes / 512 ||
        (fileBytes - directoryAt * 512) / 4 < tables)
        return {};
    std::vector<uint8_t> directory(static_cast<size_t>(tables * 4)), table(static_cast<size_t>(entries * 4));
    if (PlatformReadAt(file, directoryAt * 512, directory.data(), directory.size()) != directory.size()) return {};
    std::vector<uint64_t> grain(static_cast<size_t>(grains), MappedMedia::kZeros);
    for (uint64_t t = 0; t < tables; ++t) {
        const uint64_t at = LoadU32({directory.data(), directory.size()}, t * 4);
        if (at == 0) continue;  // none of its grains written
        if (at > fileBytes / 512 || (fileBytes - at * 512) < table.size() ||
            PlatformReadAt(file, at * 512, table.data(), table.size()) != table.size())
            return {};
        // A grain's sector; 0: never written, 1: written as zeros, both zeros without a parent.
        for (uint64_t e = 0; e < entries && t * entries + e < grains; ++e) {
            const uint64_t sector = LoadU32({table.data(), table.size()}, e * 4);
            if (sector > 1) grain[static_cast<size_t>(t * entries + e)] = packed ? PackedMedia::kPacked | sector : sector * 512;
        }
    }
    return grain;
}

// A grain's marker: the grain's sector in the media and its stored bytes,
// which follow it.
constexpr size_t kMarkerBytes = 12;
// What is read of a grain at first: its marker and most grains of 64 KiB
// deflated; a larger one takes a second read.
constexpr size_t kFirstGrainRead = size_t{8} << 10;

// A deflated grain's bytes, from its marker at sector: a zlib stream, whose
// Adler-32 is checked, that fills the grain, behind a marker that names it.
bool InflateGrain(PlatformFile* file, uint64_t fileBytes, uint64_t grainBytes, uint64_t grain, uint64_t sector,
                  std::vector<uint8_t>& out)
{
    if (sector > fileBytes / 512 || fileBytes - sector * 512 < kMarkerBytes) return false;
    const uint64_t at = sector * 512, inFile = fileBytes - at;
    thread_local std::vector<uint8_t> bytes;
    const size_t first = static_cast<size_t>(std::min<uint64_t>(kFirstGrainRead, inFile));
    if (bytes.size() < first) bytes.resize(first);
    if (PlatformReadAt(file, at, bytes.data(), first) != first) return false;
    const uint64_t lba = LoadU64({bytes.data(), first}, 0), stored = LoadU32({bytes.data(), first}, 8);
    // Deflate never grows a grain by more than a few bytes in a thousand.
    if (lba != grain * (grainBytes / 512) || stored == 0 || stored > inFile - kMarkerBytes ||
        stored > 2 * grainBytes + 4096)
        return false;
    const size_t whole = kMarkerBytes + static_cast<size_t>(stored);
    if (whole > first) {
        if (bytes.size() < whole) bytes.resize(whole);
        if (PlatformReadAt(file, at + first, bytes.data() + first, whole - first) != whole - first) return false;
    }
    out.resize(static_cast<size_t>(grainBytes));
    size_t made = 0;
    return InflateZlibStream(bytes.data() + kMarkerBytes, static_cast<size_t>(stored), out.data(), out.size(), made) &&
           made == out.size();
}

std::unique_ptr<Media> SparseDirectRead(const LibyalChain<Vmdk>& chain, const std::string& path, uint64_t mediaBytes)
{
    int type = LIBVMDK_DISK_TYPE_UNDEFINED;
    int extents = 0;
    libvmdk_handle_t* handle = chain.handles.front()->handle;
    if (chain.handles.size() != 1 || libvmdk->handle_get_disk_type(handle, &type, nullptr) != 1 ||
        (type != LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE && type != LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED) ||
        libvmdk->handle_get_number_of_extents(handle, &extents, nullptr) != 1 || extents != 1 || mediaBytes == 0)
        return nullptr;
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    if (file == nullptr) return nullptr;
    uint64_t fileBytes = 0, grainBytes = 0;
    bool packed = false;
    std::vector<uint64_t> grains;
    if (PlatformVolumeSize(file, fileBytes)) grains = GrainTable(file, fileBytes, mediaBytes, grainBytes, packed);
    if (!packed)
        return MappedLibyalMedia(chain, file, path, mediaBytes, grainBytes, std::move(grains), "the VMDK image");
    return PackedLibyalMedia(chain, file, path, mediaBytes, grainBytes, std::move(grains),
                             [grainBytes](PlatformFile* image, uint64_t imageBytes, uint64_t grain, uint64_t sector,
                                          std::vector<uint8_t>& out) {
                                 return InflateGrain(image, imageBytes, grainBytes, grain, sector, out);
                             },
                             "the VMDK image");
}

std::unique_ptr<Media> FlatDirectRead(const LibyalChain<Vmdk>& chain, const std::string& path, uint64_t bytes)
{
    std::vector<Extent> extents;
    std::string why;
    if (chain.handles.size() != 1 || !Extents(chain.handles.front()->handle, extents, why) || extents.empty() ||
        extents.size() > kMostFlatExtents)
        return nullptr;
    for (const Extent& extent : extents)
        if (!IsFlat(extent.type) && extent.type != LIBVMDK_EXTENT_TYPE_ZERO) return nullptr;
    std::vector<std::string> names;
    if (!ExtentNames(chain.handles.front()->handle, names, why) || names.size() != extents.size()) return nullptr;
    std::vector<FlatVmdk::Piece> pieces;
    uint64_t start = 0;
    bool sound = true;
    for (size_t i = 0; i < extents.size() && sound; ++i) {
        const Extent& extent = extents[i];
        PlatformFile* file = nullptr;
        if (IsFlat(extent.type)) {
            file = PlatformOpenForReading(PlatformPathBeside(path, NameAsWritten(names[i])).c_str());
            sound = file != nullptr && extent.offset <= UINT64_MAX / kSectorBytes;
        }
        // Each piece holds a byte, so that a read's piece is found by its start.
        if (extent.bytes > 0)
            pieces.push_back(FlatVmdk::Piece{start, extent.bytes, extent.offset * kSectorBytes, file});
        else if (file != nullptr)
            PlatformClose(file);
        sound = sound && extent.bytes <= UINT64_MAX - start;
        start += extent.bytes;
    }
    auto media = std::make_unique<FlatVmdk>(std::move(pieces), std::min(start, bytes));
    return sound && start >= bytes && bytes > 0 ? std::move(media) : nullptr;
}

// Flat extents are read where their sector offsets put them, as libvmdk does
// not; a monolithic sparse image through its grain tables.
std::unique_ptr<Media> DirectRead(const LibyalChain<Vmdk>& chain, const std::string& path, uint64_t bytes)
{
    if (std::unique_ptr<Media> flat = FlatDirectRead(chain, path, bytes)) return flat;
    return SparseDirectRead(chain, path, bytes);
}

}  // namespace

std::unique_ptr<Media> OpenVmdkMedia(const char* path, int& error)
{
    libvmdk = LoadFormLibrary<Libvmdk>(kLibvmdkName, Find, "libvmdk", "the VMDK image",
                                        PlatformResolvedPath(path), error);
    if (libvmdk == nullptr) return nullptr;
    libbfio = &libvmdk->bfio;
    return OpenLibyalMedia<Vmdk>(path, error, [](const LibyalChain<Vmdk>& chain) {
        return std::pair<std::string, std::string>{"a VMDK image", Layout(chain.handles.front()->handle)};
    }, DirectRead, [](const LibyalChain<Vmdk>& chain, const std::string&) {
        // Its grains are deflated.
        int type = LIBVMDK_DISK_TYPE_UNDEFINED;
        return libvmdk->handle_get_disk_type(chain.handles.front()->handle, &type, nullptr) == 1 &&
               type == LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED;
    });
}
