#include "media/forms/vhdi_media.h"

#include <libvhdi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/byte_span.h"
#include "media/forms/libyal_chain.h"
#include "media/platform/loaded_library.h"
#include "media/mapped_media.h"
#include "media/raw_media.h"

namespace {

// libvhdi's functions, from the library loaded at the first VHD or VHDX image.
#define LIBVHDI_FUNCTIONS(F)                                                          \
    F(error_free, libvhdi_error_free)                                                 \
    F(error_sprint, libvhdi_error_sprint)                                             \
    F(file_close, libvhdi_file_close)                                                 \
    F(file_free, libvhdi_file_free)                                                   \
    F(file_get_disk_type, libvhdi_file_get_disk_type)                                 \
    F(file_get_file_type, libvhdi_file_get_file_type)                                 \
    F(file_get_media_size, libvhdi_file_get_media_size)                               \
    F(file_get_utf8_parent_filename, libvhdi_file_get_utf8_parent_filename)           \
    F(file_get_utf8_parent_filename_size, libvhdi_file_get_utf8_parent_filename_size) \
    F(file_initialize, libvhdi_file_initialize)                                       \
    F(file_open, libvhdi_file_open)                                                   \
    F(file_read_buffer_at_offset, libvhdi_file_read_buffer_at_offset)                 \
    F(file_set_parent_file, libvhdi_file_set_parent_file)

struct Libvhdi {
    LIBVHDI_FUNCTIONS(RAWTREE_FUNCTION_MEMBER)
};

bool Find(void* library, Libvhdi& table)
{
    return LIBVHDI_FUNCTIONS(RAWTREE_FIND_FUNCTION) true;
}

// Debian's soname.
constexpr const char* kLibvhdiName = "libvhdi.so.1";
// Process-wide, as the loaded library is: set at each image's open, before
// any reader's thread starts, to the one table the process keeps.
const Libvhdi* libvhdi = nullptr;

std::string Message(libvhdi_error_t*& error)
{
    return LibyalMessage(error, libvhdi->error_sprint, libvhdi->error_free);
}

struct Vhdi {
    using Handle = libvhdi_file_t;
    static constexpr const char* kLibrary = "libvhdi";

    static Handle* Open(const std::string& path, std::string& why)
    {
        Handle* handle = nullptr;
        libvhdi_error_t* error = nullptr;
        if (libvhdi->file_initialize(&handle, &error) != 1 ||
            libvhdi->file_open(handle, path.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
            why = Message(error);
            if (handle != nullptr) libvhdi->file_free(&handle, nullptr);
            return nullptr;
        }
        return handle;
    }
    static void Close(Handle* handle)
    {
        libvhdi->file_close(handle, nullptr);
        libvhdi->file_free(&handle, nullptr);
    }
    static bool MediaSize(Handle* handle, uint64_t& bytes, std::string& why)
    {
        return LibyalMediaSize(libvhdi->file_get_media_size, handle, Message, bytes, why);
    }
    static bool ParentName(Handle* handle, std::string& written, std::string& why)
    {
        return LibyalUtf8Name(libvhdi->file_get_utf8_parent_filename_size, libvhdi->file_get_utf8_parent_filename,
                              handle, Message, "parent's", written, why);
    }
    static bool SetParent(Handle* child, Handle* parent, std::string& why)
    {
        libvhdi_error_t* error = nullptr;
        if (libvhdi->file_set_parent_file(child, parent, &error) == 1) return true;
        why = Message(error);
        return false;
    }
    static int64_t Read(Handle* handle, uint64_t offset, uint8_t* buffer, size_t size, std::string& why)
    {
        libvhdi_error_t* error = nullptr;
        const ssize_t got =
            libvhdi->file_read_buffer_at_offset(handle, buffer, size, static_cast<off64_t>(offset), &error);
        if (got < 0) why = Message(error);
        libvhdi->error_free(&error);
        return got;
    }
};

std::pair<std::string, std::string> Describe(const LibyalChain<Vhdi>& chain)
{
    libvhdi_file_t* handle = chain.handles.front();
    int fileType = LIBVHDI_FILE_TYPE_UNKNOWN;
    uint32_t diskType = 0;
    libvhdi->file_get_file_type(handle, &fileType, nullptr);
    libvhdi->file_get_disk_type(handle, &diskType, nullptr);
    const std::string what = fileType == LIBVHDI_FILE_TYPE_VHDX ? "a VHDX image" : "a VHD image";
    switch (diskType) {
    case LIBVHDI_DISK_TYPE_FIXED: return {what, "fixed"};
    case LIBVHDI_DISK_TYPE_DYNAMIC: return {what, "dynamic"};
    case LIBVHDI_DISK_TYPE_DIFFERENTIAL: return {what, ""};  // the parent says it
    default: return {what, ""};
    }
}

// A dynamic VHD with no parent, read through its block table here: libvhdi
// 20210425 gives such an image at about 50 MB/s a thread, as it goes through
// each block's sector bitmap, which a disk with no parent does not need (its
// blocks hold every sector they cover). libvhdi has opened and checked the
// image first; a table that does not agree with what it said is left to it.
class DynamicVhd final : public Media {
public:
    DynamicVhd(PlatformFile* file, uint64_t mediaBytes, uint64_t fileBytes, uint64_t blockBytes, uint64_t bitmapBytes,
               std::vector<uint32_t> table)
        : file_(file), mediaBytes_(mediaBytes), fileBytes_(fileBytes), blockBytes_(blockBytes),
          bitmapBytes_(bitmapBytes), table_(std::move(table))
    {
    }
    ~DynamicVhd() override
    {
        GiveTableBytes(table_.size() * 4);
        PlatformClose(file_);
        const uint64_t failed = failed_.load();
        if (failed > 0)
            std::fprintf(stderr,
                         "rawtree: %s read%s of the VHD image failed (a block lies past the file's end); the sectors "
                         "read as bad sectors\n",
                         GroupedNumber(failed).c_str(), failed == 1 ? "" : "s");
    }
    DynamicVhd(const DynamicVhd&) = delete;
    DynamicVhd& operator=(const DynamicVhd&) = delete;

    std::optional<uint64_t> Size() const override { return mediaBytes_; }

    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override { return Read(offset, buffer, size, false); }
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        return Read(offset, buffer, size, true);
    }

    static constexpr uint32_t kUnallocated = 0xFFFFFFFF;
    static constexpr uint64_t kSector = 512;

private:
    // ifCached: only from what the system holds in memory, nothing counted
    // as failed.
    size_t Read(uint64_t offset, uint8_t* buffer, size_t size, bool ifCached)
    {
        const int saved = PlatformLastError();
        size_t done = 0;
        while (done < size && offset + done < mediaBytes_) {
            const uint64_t at = offset + done;
            const uint64_t block = at / blockBytes_;
            const uint64_t inBlock = at % blockBytes_;
            const size_t piece = static_cast<size_t>(
                std::min<uint64_t>({size - done, blockBytes_ - inBlock, mediaBytes_ - at}));
            const uint32_t entry = block < table_.size() ? table_[block] : kUnallocated;
            if (entry == kUnallocated) {
                std::memset(buffer + done, 0, piece);
                done += piece;
                continue;
            }
            const uint64_t start = uint64_t{entry} * kSector + bitmapBytes_ + inBlock;
            const bool inside = start <= fileBytes_ && fileBytes_ - start >= piece;
            const size_t got = !inside   ? 0
                               : ifCached ? PlatformReadAtIfCached(file_, start, buffer + done, piece)
                                          : PlatformReadAt(file_, start, buffer + done, piece);
            done += got;
            if (got < piece) {
                if (ifCached) break;
                ++failed_;
                PlatformSetLastError(PlatformReadFailure());
                return done;
            }
        }
        PlatformSetLastError(saved);
        return done;
    }

    PlatformFile* file_;
    const uint64_t mediaBytes_, fileBytes_, blockBytes_, bitmapBytes_;
    const std::vector<uint32_t> table_;
    std::atomic<uint64_t> failed_{0};
};

// The footer's copy at the file's start, and the dynamic header it leads to.
constexpr size_t kFooterBytes = 512, kHeaderBytes = 1024;
constexpr size_t kFooterDataOffset = 16, kFooterDiskType = 60;
constexpr size_t kHeaderTableOffset = 16, kHeaderTableEntries = 28, kHeaderBlockBytes = 32;
constexpr uint64_t kSmallestBlock = 512, kLargestBlock = uint64_t{256} << 20;
// How much of the block table is read at once.
constexpr uint64_t kEntriesRead = 65536;

// A fixed VHD is its media's bytes, then the footer: read as a raw file is,
// where the footer at its end says it is fixed and the file holds the media.
std::unique_ptr<Media> FixedVhd(PlatformFile* file, uint64_t mediaBytes)
{
    uint64_t fileBytes = 0;
    uint8_t footer[kFooterBytes] = {};
    if (PlatformVolumeSize(file, fileBytes) && fileBytes >= kFooterBytes && fileBytes - kFooterBytes >= mediaBytes &&
        PlatformReadAt(file, fileBytes - kFooterBytes, footer, sizeof footer) == sizeof footer &&
        std::memcmp(footer, "conectix", 8) == 0 &&
        LoadU32BigEndian({footer, sizeof footer}, kFooterDiskType) == LIBVHDI_DISK_TYPE_FIXED)
        return RawMediaPrefix(file, mediaBytes);
    PlatformClose(file);
    return nullptr;
}

// A VHDX with no parent, read through its block table by rawtree once
// libvhdi has opened it (media/mapped_media.h). Its regions and metadata
// items are found by their GUIDs, as stored (the first three fields
// little-endian).
using Guid = std::array<uint8_t, 16>;
constexpr Guid kBatRegion = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                             0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
constexpr Guid kMetadataRegion = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                  0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr Guid kFileParameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                  0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr Guid kLogicalSectorSize = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                     0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};
constexpr uint64_t kRegionTableAt = 192 << 10, kRegionTableBytes = 64 << 10;
constexpr uint64_t kMostBlocks = uint64_t{4} << 20;
// A block's states: its bytes in the file, or (not present, undefined, zero, unmapped) zeros.
constexpr uint64_t kFullyPresent = 6, kLastZeroState = 3;

bool IsGuid(ByteSpan bytes, size_t at, const Guid& guid)
{
    return Fits(bytes, at, guid.size()) && std::memcmp(bytes.data + at, guid.data(), guid.size()) == 0;
}

// The region's place and length in the file, from the region table.
bool FindRegion(ByteSpan table, const Guid& guid, uint64_t& at, uint64_t& bytes)
{
    if (!Fits(table, 0, 16) || std::memcmp(table.data, "regi", 4) != 0) return false;
    const uint32_t entries = LoadU32(table, 8);
    for (uint32_t i = 0; i < entries && Fits(table, 16 + size_t{i} * 32, 32); ++i) {
        const size_t entry = 16 + size_t{i} * 32;
        if (!IsGuid(table, entry, guid)) continue;
        at = LoadU64(table, entry + 16);
        bytes = LoadU32(table, entry + 24);
        return true;
    }
    return false;
}

// A metadata item's bytes, size of them, from the metadata region.
bool FindItem(ByteSpan metadata, const Guid& guid, size_t size, ByteSpan& item)
{
    if (!Fits(metadata, 0, 32) || std::memcmp(metadata.data, "metadata", 8) != 0) return false;
    const uint16_t entries = LoadU16(metadata, 10);
    for (uint16_t i = 0; i < entries && Fits(metadata, 32 + size_t{i} * 32, 32); ++i) {
        const size_t entry = 32 + size_t{i} * 32;
        if (!IsGuid(metadata, entry, guid)) continue;
        const uint32_t at = LoadU32(metadata, entry + 16);
        if (LoadU32(metadata, entry + 20) < size || !Fits(metadata, at, size)) return false;
        item = {metadata.data + at, size};
        return true;
    }
    return false;
}

// Where each block lies in the file, or none when the tables do not say.
std::vector<uint64_t> VhdxBlocks(PlatformFile* file, uint64_t fileBytes, uint64_t mediaBytes, uint64_t& blockBytes)
{
    std::vector<uint8_t> regions(kRegionTableBytes);
    if (PlatformReadAt(file, kRegionTableAt, regions.data(), regions.size()) != regions.size()) return {};
    uint64_t batAt = 0, batBytes = 0, metaAt = 0, metaBytes = 0;
    if (!FindRegion({regions.data(), regions.size()}, kBatRegion, batAt, batBytes) ||
        !FindRegion({regions.data(), regions.size()}, kMetadataRegion, metaAt, metaBytes) || metaBytes > (1 << 20) ||
        metaAt > fileBytes || fileBytes - metaAt < metaBytes || batAt > fileBytes || fileBytes - batAt < batBytes)
        return {};
    std::vector<uint8_t> metadata(static_cast<size_t>(metaBytes));
    if (PlatformReadAt(file, metaAt, metadata.data(), metadata.size()) != metadata.size()) return {};
    ByteSpan parameters{}, sector{};
    if (!FindItem({metadata.data(), metadata.size()}, kFileParameters, 8, parameters) ||
        !FindItem({metadata.data(), metadata.size()}, kLogicalSectorSize, 4, sector))
        return {};
    blockBytes = LoadU32(parameters, 0);
    const uint64_t sectorBytes = LoadU32(sector, 0);
    const bool hasParent = (LoadU32(parameters, 4) & 2) != 0;
    if (hasParent || blockBytes < (1 << 20) || blockBytes > (256 << 20) || (blockBytes & (blockBytes - 1)) != 0 ||
        (sectorBytes != 512 && sectorBytes != 4096))
        return {};
    // A sector bitmap's entry follows each chunk's blocks in the table.
    const uint64_t perChunk = (uint64_t{1} << 23) * sectorBytes / blockBytes;
    const uint64_t blocks = (mediaBytes + blockBytes - 1) / blockBytes;
    const uint64_t entries = blocks + (blocks - 1) / perChunk;
    if (blocks > kMostBlocks || entries * 8 > batBytes) return {};
    std::vector<uint8_t> bat(static_cast<size_t>(entries * 8));
    if (PlatformReadAt(file, batAt, bat.data(), bat.size()) != bat.size()) return {};
    std::vector<uint64_t> places(static_cast<size_t>(blocks), MappedMedia::kZeros);
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t entry = LoadU64({bat.data(), bat.size()}, (b + b / perChunk) * 8);
        const uint64_t state = entry & 7;
        if (state == kFullyPresent) places[static_cast<size_t>(b)] = (entry >> 20) << 20;
        else if (state > kLastZeroState) return {};
    }
    return places;
}

std::unique_ptr<Media> Vhdx(const LibyalChain<Vhdi>& chain, PlatformFile* file, const std::string& path,
                            uint64_t mediaBytes)
{
    uint64_t fileBytes = 0, blockBytes = 0;
    std::vector<uint64_t> places;
    if (PlatformVolumeSize(file, fileBytes)) places = VhdxBlocks(file, fileBytes, mediaBytes, blockBytes);
    return MappedLibyalMedia(chain, file, path, mediaBytes, blockBytes, std::move(places), "the VHDX image");
}

std::unique_ptr<Media> DirectRead(const LibyalChain<Vhdi>& chain, const std::string& path, uint64_t mediaBytes)
{
    if (chain.handles.size() == 1) {
        int type = LIBVHDI_FILE_TYPE_UNKNOWN;
        if (libvhdi->file_get_file_type(chain.handles.front(), &type, nullptr) == 1 && type == LIBVHDI_FILE_TYPE_VHDX) {
            PlatformFile* file = PlatformOpenForReading(path.c_str());
            return file == nullptr ? nullptr : Vhdx(chain, file, path, mediaBytes);
        }
    }
    int fileType = LIBVHDI_FILE_TYPE_UNKNOWN;
    uint32_t diskType = 0;
    libvhdi_file_t* handle = chain.handles.front();
    if (chain.handles.size() != 1 || libvhdi->file_get_file_type(handle, &fileType, nullptr) != 1 ||
        libvhdi->file_get_disk_type(handle, &diskType, nullptr) != 1 || fileType != LIBVHDI_FILE_TYPE_VHD ||
        (diskType != LIBVHDI_DISK_TYPE_DYNAMIC && diskType != LIBVHDI_DISK_TYPE_FIXED))
        return nullptr;
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    if (file == nullptr) return nullptr;
    if (diskType == LIBVHDI_DISK_TYPE_FIXED) return FixedVhd(file, mediaBytes);
    uint64_t fileBytes = 0;
    std::vector<uint8_t> footer(kFooterBytes), header(kHeaderBytes);
    bool sound = PlatformVolumeSize(file, fileBytes) &&
                 PlatformReadAt(file, 0, footer.data(), footer.size()) == footer.size() &&
                 std::memcmp(footer.data(), "conectix", 8) == 0;
    const ByteSpan foot{footer.data(), footer.size()};
    const uint64_t headerAt = sound ? LoadU64BigEndian(foot, kFooterDataOffset) : 0;
    sound = sound && LoadU32BigEndian(foot, kFooterDiskType) == LIBVHDI_DISK_TYPE_DYNAMIC &&
            PlatformReadAt(file, headerAt, header.data(), header.size()) == header.size() &&
            std::memcmp(header.data(), "cxsparse", 8) == 0;
    const ByteSpan head{header.data(), header.size()};
    const uint64_t tableAt = LoadU64BigEndian(head, kHeaderTableOffset);
    const uint64_t entries = LoadU32BigEndian(head, kHeaderTableEntries);
    const uint64_t blockBytes = LoadU32BigEndian(head, kHeaderBlockBytes);
    // A block's bitmap has a bit a sector, in whole sectors.
    const uint64_t bitmapBytes = (blockBytes / DynamicVhd::kSector / 8 + DynamicVhd::kSector - 1) /
                                 DynamicVhd::kSector * DynamicVhd::kSector;
    const bool shaped = sound && blockBytes >= kSmallestBlock && blockBytes <= kLargestBlock &&
                        (blockBytes & (blockBytes - 1)) == 0 && entries * blockBytes >= mediaBytes &&
                        tableAt <= fileBytes && (fileBytes - tableAt) / 4 >= entries;
    // Only the entries of blocks inside the media are ever read: a table that
    // claims more (in a sparse stretch of the file) costs nothing. Past the
    // tables' budget libvhdi serves, which reads its table as it needs it.
    const uint64_t used = shaped ? std::min(entries, mediaBytes / blockBytes + (mediaBytes % blockBytes != 0)) : 0;
    std::vector<uint32_t> table;
    if (used > 0 && TakeTableBytes(used * 4)) {
        table.resize(static_cast<size_t>(used));
        std::vector<uint8_t> raw(static_cast<size_t>(std::min<uint64_t>(used, kEntriesRead) * 4));
        for (uint64_t first = 0; first < used && !table.empty(); first += kEntriesRead) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(kEntriesRead, used - first));
            const ByteSpan part{raw.data(), PlatformReadAt(file, tableAt + first * 4, raw.data(), count * 4)};
            if (part.size < count * 4) {
                GiveTableBytes(used * 4);
                table.clear();
                break;
            }
            for (size_t i = 0; i < count; ++i) table[static_cast<size_t>(first) + i] = LoadU32BigEndian(part, i * 4);
        }
    }
    if (table.empty()) {
        PlatformClose(file);
        return nullptr;
    }
    return std::make_unique<DynamicVhd>(file, mediaBytes, fileBytes, blockBytes, bitmapBytes, std::move(table));
}

}  // namespace

std::unique_ptr<Media> OpenVhdiMedia(const char* path, int& error)
{
    libvhdi = LoadFormLibrary<Libvhdi>(kLibvhdiName, Find, "libvhdi", "the VHD or VHDX image",
                                        PlatformResolvedPath(path), error);
    if (libvhdi == nullptr) return nullptr;
    // libvhdi goes through a differencing image's sector bitmaps at about
    // 50 MB/s a thread: it pays to read ahead.
    return OpenLibyalMedia<Vhdi>(path, error, Describe, DirectRead,
                                 [](const LibyalChain<Vhdi>& chain, const std::string&) { return chain.handles.size() > 1; });
}
