/*
 * Opens QCOW images through libqcow and gives the shared libyal chain code the operations it
 * needs: open, close, size, parent name, parent link, read and a description. The operations work
 * on a QcowHandle, which pairs the library's file with a cluster size taken straight from the
 * image's header. SetParent marks a handle as a child, and Read then relies on that mark and on
 * the cluster size to cut its requests. Two helpers open the image file a second time, beside the
 * library, to learn the cluster size and whether the first clusters are compressed.
 */
#include "media/qcow_media.h"

#include <libqcow.h>

#include <algorithm>
#include <vector>
#include <string>
#include <utility>
#include <vector>

#include "media/byte_span.h"
#include "media/libyal_chain.h"

namespace {

std::string Message(libqcow_error_t*& error) { return LibyalMessage(error, libqcow_error_sprint, libqcow_error_free); }

// libqcow reads a range that starts in a cluster the child lacks and runs
// into one it holds from the parent alone; a child's reads are cut at its
// clusters' edges.
struct QcowHandle {
    libqcow_file_t* file = nullptr;
    // Zero when the header could not be read or gives a size out of range: Read then passes
    // requests on uncut, and HoldsCompressedClusters answers false.
    uint64_t clusterBytes = 0;
    bool child = false;
};

// qcow2's header: the cluster size as a power of two, big-endian.
constexpr size_t kClusterBitsOffset = 20;
constexpr uint32_t kFewestClusterBits = 9, kMostClusterBits = 21;

uint64_t ClusterBytes(const std::string& path)
{
    uint8_t header[kClusterBitsOffset + 4] = {};
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    if (file == nullptr) return 0;
    const size_t got = PlatformReadAt(file, 0, header, sizeof header);
    PlatformClose(file);
    const uint32_t bits = LoadU32BigEndian({header, got}, kClusterBitsOffset);
    // A value of 16 gives 1 << 16 = 65536 bytes. Anything outside 9 to 21 gives 0, so the shift
    // never sees a count too large for 64 bits.
    return bits >= kFewestClusterBits && bits <= kMostClusterBits ? uint64_t{1} << bits : 0;
}

struct Qcow {
    using Handle = QcowHandle;
    static constexpr const char* kLibrary = "libqcow";

    static Handle* Open(const std::string& path, std::string& why)
    {
        auto* qcow = new QcowHandle;
        libqcow_error_t* error = nullptr;
        if (libqcow_file_initialize(&qcow->file, &error) != 1 ||
            libqcow_file_open(qcow->file, path.c_str(), LIBQCOW_OPEN_READ, &error) != 1) {
            why = Message(error);
            // A failed initialize can leave the pointer null, while a failed open leaves a file
            // object that has to be freed here.
            if (qcow->file != nullptr) libqcow_file_free(&qcow->file, nullptr);
            delete qcow;
            return nullptr;
        }
        // An unknown cluster size does not fail the open; the handle is returned with 0 in its
        // place.
        qcow->clusterBytes = ClusterBytes(path);
        return qcow;
    }
    static void Close(Handle* qcow)
    {
        libqcow_file_close(qcow->file, nullptr);
        libqcow_file_free(&qcow->file, nullptr);
        delete qcow;
    }
    static bool MediaSize(Handle* handle, uint64_t& bytes, std::string& why)
    {
        return LibyalMediaSize(libqcow_file_get_media_size, handle->file, Message, bytes, why);
    }
    static bool ParentName(Handle* handle, std::string& written, std::string& why)
    {
        return LibyalUtf8Name(libqcow_file_get_utf8_backing_filename_size, libqcow_file_get_utf8_backing_filename, handle->file, Message, "backing file's", written, why);
    }
    static bool SetParent(Handle* child, Handle* parent, std::string& why)
    {
        libqcow_error_t* error = nullptr;
        // Set before the link is tried, so the mark stays even when the library refuses the
        // parent.
        child->child = true;
        if (libqcow_file_set_parent_file(child->file, parent->file, &error) == 1) return true;
        why = Message(error);
        return false;
    }
    static int64_t Read(Handle* handle, uint64_t offset, uint8_t* buffer, size_t size, std::string& why)
    {
        size_t done = 0;
        while (done < size) {
            size_t piece = size - done;
            // The remainder is the position inside the cluster, so a piece ends at the next edge
            // at the latest: with clusters of 65536 bytes, 10000 bytes at offset 60000 are read as
            // 5536 and then 4464.
            if (handle->child && handle->clusterBytes > 0)
                piece = std::min<size_t>(piece, handle->clusterBytes - (offset + done) % handle->clusterBytes);
            libqcow_error_t* error = nullptr;
            const ssize_t got = libqcow_file_read_buffer_at_offset(handle->file, buffer + done, piece,
                                                                   static_cast<off64_t>(offset + done), &error);
            if (got < 0) why = Message(error);
            libqcow_error_free(&error);
            // Pieces already read count for more than the failure: the caller gets a short count
            // with why filled in, and -1 only when the first piece fails.
            if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
            done += static_cast<size_t>(got);
            // A short piece ends the read. This also stops the loop when the library returns 0
            // bytes, which would otherwise repeat without end.
            if (static_cast<size_t>(got) < piece) break;
        }
        return static_cast<int64_t>(done);
    }
};

// qcow2's header: its L1 table, big-endian; an L2 entry's flag for a
// compressed cluster and the bits of an uncompressed one's offset.
constexpr size_t kL1EntriesOffset = 36, kL1TableOffset = 40;
constexpr uint64_t kCompressedFlag = uint64_t{1} << 62;
// Keeps bits 9 to 55, dropping the flags at the top and the low bits. The code below applies it to
// L1 entries, to get the offset of an L2 table.
constexpr uint64_t kOffsetBits = 0x00FFFFFFFFFFFE00;
// How many L1 entries and L2 tables are looked at: qemu-img convert -c
// compresses every cluster it writes, so the first table tells.
constexpr size_t kL1EntriesLooked = 64, kL2TablesLooked = 2;

uint64_t LoadU64BigEndian(ByteSpan bytes, uint64_t offset)
{
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return uint64_t{LoadU32BigEndian(bytes, offset)} << 32 | LoadU32BigEndian(bytes, offset + 4);
}

// Whether the first clusters the image holds are compressed, so that reading
// ahead pays.
bool HoldsCompressedClusters(const LibyalChain<Qcow>& chain, const std::string& path)
{
    const uint64_t clusterBytes = chain.handles.front()->clusterBytes;
    uint32_t version = 0;
    // The header offsets used below are those of qcow2, so version 1 is turned away before they
    // are read, as is an image whose version cannot be told.
    if (clusterBytes == 0 || libqcow_file_get_format_version(chain.handles.front()->file, &version, nullptr) != 1 ||
        version < 2)
        return false;
    PlatformFile* file = PlatformOpenForReading(path.c_str());
    if (file == nullptr) return false;
    uint8_t header[kL1TableOffset + 8] = {};
    const size_t got = PlatformReadAt(file, 0, header, sizeof header);
    const ByteSpan head{header, got};
    // The count comes from the image, so it is capped: at most 64 entries, or 512 bytes, are
    // allocated and read.
    const size_t entries = std::min<size_t>(LoadU32BigEndian(head, kL1EntriesOffset), kL1EntriesLooked);
    std::vector<uint8_t> l1(entries * 8);
    // Shrinks the table to the bytes that arrived, so that the loop's bound follows a short read.
    l1.resize(PlatformReadAt(file, LoadU64BigEndian(head, kL1TableOffset), l1.data(), l1.size()));
    std::vector<uint8_t> l2(static_cast<size_t>(clusterBytes));
    bool compressed = false;
    size_t looked = 0;
    for (size_t i = 0; i + 8 <= l1.size() && looked < kL2TablesLooked && !compressed; i += 8) {
        const uint64_t table = LoadU64BigEndian({l1.data(), l1.size()}, i) & kOffsetBits;
        // An entry without a table is passed over and does not use up one of the two looks.
        if (table == 0) continue;
        ++looked;
        const size_t read = PlatformReadAt(file, table, l2.data(), l2.size());
        // Bounded by the bytes just read, because past a short read l2 still holds the previous
        // table's entries.
        for (size_t j = 0; j + 8 <= read && !compressed; j += 8)
            compressed = (LoadU64BigEndian({l2.data(), read}, j) & kCompressedFlag) != 0;
    }
    PlatformClose(file);
    return compressed;
}

std::pair<std::string, std::string> Describe(const LibyalChain<Qcow>& chain)
{
    uint32_t version = 0;
    // The result is not checked: on failure version stays 0, which gives the qcow2 name without a
    // version.
    libqcow_file_get_format_version(chain.handles.front()->file, &version, nullptr);
    if (version == 1) return {"a qcow image", ""};
    return {"a qcow2 image", version >= 2 ? "version " + std::to_string(version) : ""};
}

}  // namespace

std::unique_ptr<Media> OpenQcowMedia(const char* path, int& error)
{
    return OpenLibyalMedia<Qcow>(path, error, Describe, NoDirectRead<Qcow>, HoldsCompressedClusters);
}
