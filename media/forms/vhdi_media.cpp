#include "media/forms/vhdi_media.h"

#include <libvhdi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/byte_span.h"
#include "media/forms/libyal_chain.h"
#include "media/platform/loaded_library.h"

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

// Debian's soname. Set at the first image's open, before any reader's thread starts.
constexpr const char* kLibvhdiName = "libvhdi.so.1";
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

    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override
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
            const size_t got = start <= fileBytes_ && fileBytes_ - start >= piece
                                   ? PlatformReadAt(file_, start, buffer + done, piece)
                                   : 0;
            done += got;
            if (got < piece) {
                ++failed_;
                PlatformSetLastError(PlatformReadFailure());
                return done;
            }
        }
        PlatformSetLastError(saved);
        return done;
    }

    static constexpr uint32_t kUnallocated = 0xFFFFFFFF;
    static constexpr uint64_t kSector = 512;

private:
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

std::unique_ptr<Media> DirectRead(const LibyalChain<Vhdi>& chain, const std::string& path, uint64_t mediaBytes)
{
    int fileType = LIBVHDI_FILE_TYPE_UNKNOWN;
    uint32_t diskType = 0;
    libvhdi_file_t* handle = chain.handles.front();
    if (chain.handles.size() != 1 || libvhdi->file_get_file_type(handle, &fileType, nullptr) != 1 ||
        libvhdi->file_get_disk_type(handle, &diskType, nullptr) != 1 || fileType != LIBVHDI_FILE_TYPE_VHD ||
        diskType != LIBVHDI_DISK_TYPE_DYNAMIC)
        return nullptr;
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    if (file == nullptr) return nullptr;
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
