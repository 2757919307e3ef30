// EWF media: segment files found and checked here, media data
// read through libewf one chunk at a time, so that a damaged chunk fails its
// own bytes and nothing else.
#include "media/forms/ewf_media.h"

#include <libewf.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/platform/platform.h"

#include "media/chunked_media.h"
#include "media/inflated_media.h"
#include "media/zlib_streams.h"
#include "media/form_media.h"
#include "media/platform/loaded_library.h"
#include "media/platform/visible_text.h"
#include "media/byte_span.h"

namespace {

// libewf's functions, from the library loaded at the first EWF image.
#define LIBEWF_FUNCTIONS(F)                                        \
    F(error_free, libewf_error_free)                               \
    F(error_sprint, libewf_error_sprint)                           \
    F(glob, libewf_glob)                                           \
    F(glob_free, libewf_glob_free)                                 \
    F(handle_close, libewf_handle_close)                           \
    F(handle_free, libewf_handle_free)                             \
    F(handle_get_chunk_size, libewf_handle_get_chunk_size)         \
    F(handle_get_media_size, libewf_handle_get_media_size)         \
    F(handle_initialize, libewf_handle_initialize)                 \
    F(handle_open, libewf_handle_open)                             \
    F(handle_prepare_read_chunk, libewf_handle_prepare_read_chunk) \
    F(handle_read_chunk, libewf_handle_read_chunk)                 \
    F(handle_seek_offset, libewf_handle_seek_offset)

struct Libewf {
    LIBEWF_FUNCTIONS(RAWTREE_FUNCTION_MEMBER)
};

bool Find(void* library, Libewf& table)
{
    return LIBEWF_FUNCTIONS(RAWTREE_FIND_FUNCTION) true;
}

// Debian's soname.
constexpr const char* kLibewfName = "libewf.so.2";
// Process-wide, as the loaded library is: set at each image's open, before
// any reader's thread starts, to the one table the process keeps.
const Libewf* libewf = nullptr;

// Chunks are 32 KiB by default; EWF allows up to 32768 sectors of 4 KiB.
constexpr uint64_t kLargestChunk = uint64_t{128} << 20;
// Room for a stored chunk past its media size: its checksum, or what deflate
// adds to data that does not compress.
constexpr size_t kStoredChunkSlack = 4096;

// Chunk tables kept for reading chunks where the segments store them, and
// segment files kept open for it: beyond either, chunks are read through
// libewf alone. A table takes 40 bytes and lists up to 16,375 chunks.
constexpr size_t kMostTables = size_t{1} << 20;
// Chunk table entries held in memory, 4 bytes each, so that finding where a
// chunk lies takes no read of the segment: the index pass's reads, and each
// chunk inflated, took one each. 16 MiB at most: the tables of 128 GiB of
// 32 KiB chunks; the tables after them are read where they lie.
constexpr size_t kMostHeldEntries = size_t{1} << 22;
constexpr size_t kMostDirectSegments = 256;
// Chunks whose checking is remembered, a bit each: 8 MiB of bits at most.
constexpr uint64_t kMostVerifiedChunks = uint64_t{1} << 26;
// Chunks compared, at opening, as read here and as libewf reads them.
constexpr uint64_t kChunksCompared = 16;

constexpr size_t kFileHeaderBytes = 13;
constexpr size_t kSectionDescriptorBytes = 76;
constexpr size_t kSectionNextOffset = 16;
constexpr size_t kSectionSizeOffset = 24;

bool ReadFully(PlatformFile* segment, uint64_t offset, uint8_t* buffer, size_t size)
{
    return PlatformReadAt(segment, offset, buffer, size) == size;
}

// libewf's own message, on one line (it may quote a segment's name).
std::string Message(libewf_error_t* error)
{
    char text[512] = "";
    if (error != nullptr) {
        libewf->error_sprint(error, text, sizeof text);
        libewf->error_free(&error);
    }
    std::string line(text);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line = VisibleText(line);
    return line.empty() ? "no reason given" : line;
}

// The segment files, in order, that name belongs to: libewf's glob from its
// name, or the file alone when its name is not one of EWF's.
std::vector<std::string> FindSegments(const std::string& name, bool& named)
{
    char** names = nullptr;
    int count = 0;
    libewf_error_t* error = nullptr;
    std::vector<std::string> segments;
    if (libewf->glob(name.c_str(), name.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) == 1) {
        for (int i = 0; i < count; ++i) segments.emplace_back(names[i]);
        libewf->glob_free(names, count, &error);
    }
    libewf->error_free(&error);
    named = !segments.empty();
    if (!named) segments.push_back(name);
    return segments;
}

// The segments the image is read from, and what the set lacks.
struct SegmentPlan {
    size_t count = 0;       // segments to open; 0: the image cannot be read
    bool whole = false;     // the last says it is the last
    std::string lacking;    // the segment missing, or the one cut short
    bool truncated = false; // lacking was cut short, not missing
    uint64_t chunksHeld = 0;  // the chunks the tables of the segments opened list
    uint64_t largestSegment = 0;  // bytes
    std::vector<EwfChunkTable> tables;  // the chunk tables of the segments opened, in order
    std::vector<uint32_t> entries;      // the entries of those tables that are held
};

// Whether a segment after missing lies beside it: the set then has a hole
// that libewf does not open.
bool LaterSegmentExists(const std::string& first, const std::string& missing)
{
    const size_t slash = missing.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : missing.substr(0, slash);
    const size_t dot = missing.rfind('.');
    if (dot == std::string::npos || first.size() < 3) return false;
    const std::string stem = missing.substr(slash == std::string::npos ? 0 : slash + 1, dot - (slash + 1));
    const char letter = first[first.size() - 3];
    const uint64_t missingPlace = EwfSegmentOrdinal(missing, letter);
    std::vector<std::string> names;
    if (!PlatformFolderNames(folder, names)) return false;
    for (const std::string& name : names) {
        if (name.size() != stem.size() + 4 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.')
            continue;
        if (EwfSegmentOrdinal(name, letter) > missingPlace) return true;
    }
    return false;
}

// Checks every segment, up to the one that says it is the last. Says why
// when the image cannot be read at all.
SegmentPlan CheckSegments(const std::vector<std::string>& segments, bool named, int& error)
{
    SegmentPlan plan;
    for (size_t i = 0; i < segments.size(); ++i) {
        const char* name = segments[i].c_str();
        // A FIFO, a socket or a character device is refused before anything
        // opens it: libewf's open() of a FIFO would wait for a writer.
        const std::string problem = CompanionProblem(segments[i], "the EWF segment");
        if (!problem.empty() && problem != "is missing") {
            error = ESPIPE;
            std::fprintf(stderr, "rawtree: the EWF segment %s %s\n", VisibleText(segments[i]).c_str(), problem.c_str());
            return SegmentPlan{};
        }
        PlatformFile* const segment = PlatformOpenForReading(name);
        if (segment == nullptr) {
            error = PlatformLastError();
            std::fprintf(stderr, "rawtree: cannot open the EWF segment %s: %s\n", VisibleText(segments[i]).c_str(),
                         std::strerror(error));
            return SegmentPlan{};
        }
        // The end, as a file's or a block device's.
        uint64_t bytes = 0;
        if (!PlatformVolumeSize(segment, bytes)) bytes = 0;
        uint64_t chunks = 0;
        const EwfSegmentEnd end =
            EwfCheckSegment(segment, bytes, &chunks, plan.tables.size() < kMostTables ? &plan.tables : nullptr,
                            static_cast<uint32_t>(i), plan.chunksHeld, &plan.entries, kMostHeldEntries);
        PlatformClose(segment);
        plan.count = i + 1;
        plan.chunksHeld += chunks;
        plan.largestSegment = std::max(plan.largestSegment, bytes);
        if (end == EwfSegmentEnd::Last) {
            plan.whole = true;
            return plan;
        }
        // libewf reads no chunk past a segment cut short, even from the
        // segments after it.
        if (end == EwfSegmentEnd::Truncated) {
            plan.lacking = segments[i];
            plan.truncated = true;
            return plan;
        }
    }
    plan.lacking = named ? EwfNextSegmentName(segments.back()) : "";
    if (plan.lacking.empty()) {
        error = ENOENT;
        std::fprintf(stderr, "rawtree: the EWF image goes on past %s, and its next segment is missing\n",
                     VisibleText(segments.back()).c_str());
        return SegmentPlan{};
    }
    if (LaterSegmentExists(segments.front(), plan.lacking)) {
        error = ENOENT;
        std::fprintf(stderr,
                     "rawtree: the EWF segment %s is missing, with segments after it, and libewf cannot open such "
                     "a set\n",
                     VisibleText(plan.lacking).c_str());
        return SegmentPlan{};
    }
    return plan;
}

// The form as its line names it: "an EWF image (2 segments, case.E01 to
// case.E02)", the segments read by name, as a split image's pieces are.
std::string SegmentsText(const std::vector<std::string>& segments, size_t count)
{
    const auto baseName = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
    if (count == 1) return "an EWF image (1 segment, " + baseName(segments[0]) + ")";
    return "an EWF image (" + GroupedNumber(count) + " segments, " + baseName(segments[0]) + " to " +
           baseName(segments[count - 1]) + ")";
}

}  // namespace

class EwfImage final : public Media {
public:
    ~EwfImage() override;
    std::optional<uint64_t> Size() const override { return mediaBytes; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override;
    size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size) override
    {
        if (offset >= heldBytes) return 0;
        return ReadHeld(offset, buffer, static_cast<size_t>(std::min<uint64_t>(size, heldBytes - offset)), true);
    }
    void WillRead(uint64_t offset, uint64_t size) override;
    bool IsInMemory(uint64_t offset, size_t size) override;

    // Reads [offset, offset + size), all of it held: the uncompressed chunks
    // where the segments store them, the others through the cache.
    size_t ReadHeld(uint64_t offset, uint8_t* buffer, size_t size, bool ifCached);

    libewf_handle_t* handle = nullptr;
    uint64_t mediaBytes = 0;
    uint64_t heldBytes = 0;  // the chunks the segments hold: all of mediaBytes unless some are missing
    uint64_t storedBytes = 0;  // room for a chunk as stored: see StoredChunk
    uint64_t chunkBytes = 0;
    std::unique_ptr<ChunkedMedia> media;
    std::mutex reading;  // libewf's handle serves one read at a time
    // Where the chunks lie, from the tables checked at opening, and the
    // segments open to read them there, from any thread without a lock;
    // direct is false when libewf reads every chunk.
    std::vector<EwfChunkTable> tables;
    std::vector<uint32_t> entries;  // the tables' entries that are held (EwfChunkTable::heldAt)
    std::vector<PlatformFile*> segments;
    bool direct = false;
    // A bit for each chunk stored uncompressed that checked out once: a read
    // of part of it then reads only that part. None for images of more chunks
    // than kMostVerifiedChunks.
    std::unique_ptr<std::atomic<uint64_t>[]> verified;
    uint64_t verifiable = 0;  // chunks the bits cover
    // This image among those the process opened, told apart from an earlier
    // one at the same address.
    const uint64_t serial = NextSerial();
    static uint64_t NextSerial()
    {
        static std::atomic<uint64_t> opened{0};
        return ++opened;
    }
    bool Verified(uint64_t chunk) const
    {
        return chunk < verifiable && (verified[chunk / 64].load(std::memory_order_relaxed) >> (chunk % 64) & 1) != 0;
    }
    void SetVerified(uint64_t chunk) const
    {
        if (chunk < verifiable) verified[chunk / 64].fetch_or(uint64_t{1} << (chunk % 64), std::memory_order_relaxed);
    }
};

namespace {

// A thread's room for a chunk as its segment file stores it. libewf's
// read_chunk copies as many bytes as the chunk's table entries span, whatever
// room it is told of: a damaged table can claim far more than a chunk. The
// room is as large as the largest segment file, which no stored chunk can
// pass, mapped without reserving memory: only the pages written are used.
struct StoredChunk {
    uint8_t* data = nullptr;
    size_t size = 0;
    StoredChunk() = default;
    StoredChunk(const StoredChunk&) = delete;
    StoredChunk& operator=(const StoredChunk&) = delete;
    ~StoredChunk()
    {
        PlatformReleaseRoom(data, size);
    }
    bool Reserve(uint64_t bytes)
    {
        if (bytes <= size) return true;
        if (bytes > SIZE_MAX / 2) return false;
        PlatformReleaseRoom(data, size);
        data = static_cast<uint8_t*>(PlatformReserveRoom(static_cast<size_t>(bytes)));
        size = data == nullptr ? 0 : static_cast<size_t>(bytes);
        return data != nullptr;
    }
};

}  // namespace

namespace {

// count entries of table from entry on, from those held or else from the
// segment (only from memory, with ifCached); false when they cannot be read.
bool TableEntries(const EwfImage& image, const EwfChunkTable& table, uint64_t entry, size_t count, bool ifCached,
                  uint32_t* values)
{
    if (table.heldAt != UINT64_MAX) {
        if (table.heldAt > image.entries.size() || entry + count > image.entries.size() - table.heldAt) return false;
        std::memcpy(values, image.entries.data() + table.heldAt + entry, count * 4);
        return true;
    }
    PlatformFile* const file = image.segments[table.segment];
    uint8_t raw[33 * 4];
    const size_t bytes = count * 4;
    if (bytes > sizeof raw) return false;
    const uint64_t at = table.entriesAt + entry * 4;
    if ((ifCached ? PlatformReadAtIfCached(file, at, raw, bytes) : PlatformReadAt(file, at, raw, bytes)) != bytes)
        return false;
    for (size_t k = 0; k < count; ++k) values[k] = LoadU32({raw, bytes}, k * 4);
    return true;
}

// Reads chunk as its segment stores it into stored, from the tables; false
// when they do not place it.
// An uncompressed chunk is read straight into out, which it is checked in
// and then holds, a compressed one into stored. The bytes read, or nullptr.
const uint8_t* ReadStoredChunk(const EwfImage& image, uint64_t chunk, uint8_t* stored, size_t room,
                               std::vector<uint8_t>& out, size_t& storedBytes, bool& compressed)
{
    const auto after = std::upper_bound(image.tables.begin(), image.tables.end(), chunk,
                                         [](uint64_t c, const EwfChunkTable& table) { return c < table.firstChunk; });
    if (after == image.tables.begin()) return nullptr;
    const EwfChunkTable& table = *(after - 1);
    const uint64_t entry = chunk - table.firstChunk;
    if (entry >= table.count || table.segment >= image.segments.size()) return nullptr;
    PlatformFile* const segmentFile = image.segments[table.segment];
    uint32_t values[2] = {};
    const size_t count = entry + 1 < table.count ? 2 : 1;
    if (!TableEntries(image, table, entry, count, false, values)) return nullptr;
    const uint32_t first = values[0];
    const uint64_t start = table.base + (first & 0x7FFFFFFFu);
    const uint64_t end = count == 2 ? table.base + (values[1] & 0x7FFFFFFFu) : table.end;
    if (end <= start || end - start > room) return nullptr;
    storedBytes = static_cast<size_t>(end - start);
    compressed = (first & 0x80000000u) != 0;
    if (!compressed) {
        out.resize(storedBytes);
        stored = out.data();
    }
    return ReadFully(segmentFile, start, stored, storedBytes) ? stored : nullptr;
}

// Where the tables place a run of chunks, from chunk on, up to last: the
// entries of one table, as many as fit. False when no table places chunk.
struct PlacedRun {
    uint64_t chunk = 0;
    size_t count = 0;
    PlatformFile* file = nullptr;
    uint64_t starts[33] = {};  // where each stored chunk starts, and where the last ends
    bool compressed[32] = {};
};

bool PlaceRun(const EwfImage& image, uint64_t chunk, uint64_t last, bool ifCached, PlacedRun& run)
{
    constexpr size_t kMost = 32;
    const auto after = std::upper_bound(image.tables.begin(), image.tables.end(), chunk,
                                         [](uint64_t c, const EwfChunkTable& table) { return c < table.firstChunk; });
    if (after == image.tables.begin()) return false;
    const EwfChunkTable& table = *(after - 1);
    const uint64_t entry = chunk - table.firstChunk;
    if (entry >= table.count || table.segment >= image.segments.size() || last < chunk) return false;
    run.chunk = chunk;
    run.count = static_cast<size_t>(std::min<uint64_t>({kMost, table.count - entry, last - chunk + 1}));
    run.file = image.segments[table.segment];
    const bool ends = entry + run.count == table.count;  // the table's last: it ends at the table's end
    uint32_t values[kMost + 1];
    const size_t count = run.count + (ends ? 0 : 1);
    if (!TableEntries(image, table, entry, count, ifCached, values)) return false;
    for (size_t k = 0; k < count; ++k) {
        run.starts[k] = table.base + (values[k] & 0x7FFFFFFFu);
        if (k < run.count) run.compressed[k] = (values[k] & 0x80000000u) != 0;
    }
    if (ends) run.starts[run.count] = table.end;
    return true;
}

// Whether chunk k of the run is stored uncompressed, as its data and then its
// Adler-32, wanted bytes of data.
bool StoredPlain(const PlacedRun& run, size_t k, uint64_t wanted)
{
    return !run.compressed[k] && run.starts[k + 1] > run.starts[k] && run.starts[k + 1] - run.starts[k] == wanted + 4;
}

// Reads uncompressed chunks from offset on, as far as they go, where the
// tables place them, and checks them: a chunk that lies wholly inside the
// read straight into buffer, its Adler-32 apart, the runs of them that lie
// together in one read; a chunk the read takes part of through this thread's
// room for one. Stops at a compressed chunk (packed: how many follow it, as
// far as one table tells), and at one that does not check out or cannot be
// read, for the cache to read.
size_t ReadPlainChunks(const EwfImage& image, uint64_t offset, uint8_t* buffer, size_t size, bool ifCached,
                       uint64_t& packed)
{
    // The last chunk this thread read in part and checked, kept as stored:
    // an index block's chunk holds several, which the next reads then take
    // from here rather than from the segment again.
    thread_local std::vector<uint8_t> part;
    thread_local uint64_t partImage = 0, partChunk = 0;
    packed = 0;
    const uint64_t chunkBytes = image.chunkBytes;
    const uint64_t last = (offset + size - 1) / chunkBytes;
    size_t done = 0;
    PlacedRun run;
    while (done < size) {
        const uint64_t at = offset + done;
        const uint64_t chunk = at / chunkBytes;
        if (!PlaceRun(image, chunk, last, ifCached, run)) return done;
        if (run.compressed[0]) {
            while (packed < run.count && run.compressed[packed]) ++packed;
            return done;
        }
        const auto wanted = [&](size_t k) { return std::min(chunkBytes, image.mediaBytes - (chunk + k) * chunkBytes); };
        const auto whole = [&](size_t k) { return (chunk + k) * chunkBytes >= at && (chunk + k) * chunkBytes + wanted(k) <= offset + size; };
        if (!StoredPlain(run, 0, wanted(0))) return done;
        if (!whole(0) && partImage == image.serial && partChunk == chunk && part.size() == wanted(0) + 4) {
            const size_t within = static_cast<size_t>(at - chunk * chunkBytes);
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - done, wanted(0) - within));
            std::memcpy(buffer + done, part.data() + within, piece);
            done += piece;
            continue;
        }
        if (!whole(0) && image.Verified(chunk)) {
            // Checked out before: only the part read.
            const uint64_t within = at - chunk * chunkBytes;
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - done, wanted(0) - within));
            const size_t got = ifCached ? PlatformReadAtIfCached(run.file, run.starts[0] + within, buffer + done, piece)
                                        : PlatformReadAt(run.file, run.starts[0] + within, buffer + done, piece);
            if (got != piece) return done;
            done += piece;
            continue;
        }
        if (!whole(0)) {
            const size_t stored = static_cast<size_t>(wanted(0) + 4);
            part.resize(stored);
            partImage = 0;
            const size_t got = ifCached ? PlatformReadAtIfCached(run.file, run.starts[0], part.data(), stored)
                                        : PlatformReadAt(run.file, run.starts[0], part.data(), stored);
            if (got != stored || Adler32(part.data(), stored - 4) != LoadU32({part.data(), stored}, stored - 4))
                return done;
            image.SetVerified(chunk);
            partImage = image.serial;
            partChunk = chunk;
            const size_t within = static_cast<size_t>(at - chunk * chunkBytes);
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - done, stored - 4 - within));
            std::memcpy(buffer + done, part.data() + within, piece);
            done += piece;
            continue;
        }
        size_t n = 1;
        while (n < run.count && whole(n) && StoredPlain(run, n, wanted(n)) && run.starts[n] == run.starts[n - 1] + wanted(n - 1) + 4) ++n;
        PlatformPiece pieces[64];
        uint8_t sums[32 * 4];
        size_t reading = 0;
        for (size_t k = 0; k < n; ++k) {
            pieces[2 * k] = {buffer + done + reading, static_cast<size_t>(wanted(k))};
            pieces[2 * k + 1] = {sums + 4 * k, 4};
            reading += static_cast<size_t>(wanted(k));
        }
        const size_t got = PlatformReadPiecesAt(run.file, run.starts[0], pieces, 2 * n, ifCached);
        for (size_t k = 0; k < n; ++k) {
            const size_t bytes = static_cast<size_t>(wanted(k));
            if (got < static_cast<size_t>(run.starts[k + 1] - run.starts[0]) ||
                Adler32(buffer + done, bytes) != LoadU32({sums, sizeof sums}, 4 * k))
                return done;
            image.SetVerified(chunk + k);
            done += bytes;
        }
    }
    return done;
}

// The chunk's media bytes from its stored bytes, checked: a zlib stream, or
// the data and its Adler-32. False when they do not check out.
bool CheckedChunk(const uint8_t* stored, size_t storedBytes, bool compressed, uint64_t wanted, uint64_t chunkBytes,
                  std::vector<uint8_t>& out)
{
    if (compressed) {
        // A zlib stream, whose own Adler-32 zlib checks.
        out.resize(static_cast<size_t>(chunkBytes));
        size_t made = 0;
        if (!InflateZlibStream(stored, storedBytes, out.data(), out.size(), made) || made < wanted) return false;
        out.resize(made);
        return true;
    }
    if (storedBytes < 4 + wanted) return false;
    const size_t dataBytes = storedBytes - 4;
    if (Adler32(stored, dataBytes) != LoadU32({stored, storedBytes}, dataBytes)) return false;
    if (stored == out.data()) out.resize(dataBytes);
    else out.assign(stored, stored + dataBytes);
    return true;
}

// The chunk's media bytes, or false when it fails its checksum or does not
// decompress. libewf's handle reads one chunk at a time, under its lock; the
// checksum and the inflating run on the calling thread, outside it, so that
// several threads unpack at once. What zlib does not accept goes to libewf's
// own preparation, under the lock, as before.
bool UnpackChunk(EwfImage& image, uint64_t chunk, std::vector<uint8_t>& out)
{
    // Scratch for this thread's stored chunk: only its capacity outlives a call.
    thread_local StoredChunk stored;
    if (!stored.Reserve(image.storedBytes)) return false;
    const uint64_t start = chunk * image.chunkBytes;
    const uint64_t wanted = std::min(image.chunkBytes, image.mediaBytes - start);
    // Where the tables place it, read without libewf's lock; what does not
    // check out there is read through libewf, which says for itself.
    size_t direct = 0;
    bool packed = false;
    const uint8_t* read = image.direct ? ReadStoredChunk(image, chunk, stored.data, stored.size, out, direct, packed)
                                       : nullptr;
    if (read != nullptr && CheckedChunk(read, direct, packed, wanted, image.chunkBytes, out)) {
        // Only inflating is worth doing ahead, on other threads: checking a
        // chunk costs less than handing it over.
        if (image.media != nullptr) image.media->SetReadAhead(packed);
        return true;
    }
    libewf_error_t* error = nullptr;
    int8_t compressed = 0;
    int8_t checksumRead = 0;
    uint32_t checksum = 0;
    uint8_t checksumBytes[4];
    ssize_t got = -1;
    {
        const std::lock_guard<std::mutex> lock(image.reading);
        if (libewf->handle_seek_offset(image.handle, static_cast<off64_t>(start), SEEK_SET, &error) >= 0)
            got = libewf->handle_read_chunk(image.handle, stored.data, stored.size, &compressed, checksumBytes,
                                           &checksum, &checksumRead, &error);
    }
    libewf->error_free(&error);
    if (got <= 0) return false;
    // Only inflating is worth doing ahead, on other threads.
    if (image.media != nullptr) image.media->SetReadAhead(compressed != 0);
    const size_t storedBytes = static_cast<size_t>(got);
    out.resize(static_cast<size_t>(image.chunkBytes));
    if (compressed != 0) {
        // A zlib stream, whose own Adler-32 zlib checks.
        size_t made = 0;
        if (InflateZlibStream(stored.data, storedBytes, out.data(), out.size(), made) && made >= wanted) {
            out.resize(made);
            return true;
        }
    } else if (storedBytes >= 4 + wanted) {
        // The data, then the place of its Adler-32, which libewf hands over
        // apart when it read it apart.
        const size_t dataBytes = storedBytes - 4;
        const uint32_t expected = checksumRead != 0 ? checksum : LoadU32({stored.data, storedBytes}, dataBytes);
        if (adler32(adler32(0, nullptr, 0), stored.data, static_cast<uInt>(dataBytes)) == expected) {
            out.assign(stored.data, stored.data + dataBytes);
            return true;
        }
    }
    // libewf's own way, as a last resort.
    out.resize(std::max<size_t>(storedBytes, static_cast<size_t>(image.chunkBytes)) + kStoredChunkSlack);
    size_t unpacked = out.size();
    const std::lock_guard<std::mutex> lock(image.reading);
    const ssize_t made = libewf->handle_prepare_read_chunk(image.handle, stored.data, storedBytes, out.data(),
                                                         &unpacked, compressed, checksum, checksumRead, &error);
    libewf->error_free(&error);
    if (made < 0 || static_cast<uint64_t>(made) < wanted) return false;
    // An uncompressed chunk is checked where it was read, and stays there.
    if (compressed == 0) out.assign(stored.data, stored.data + std::min(static_cast<size_t>(made), storedBytes));
    else out.resize(static_cast<size_t>(made));
    return true;
}

// Whether the chunk reads the same where the tables place it as through
// libewf: a chunk that checks out here must be libewf's own.
bool ReadsAsLibewfDoes(EwfImage& image, uint64_t chunk)
{
    // Scratch for this thread's stored chunk: only its capacity outlives a call.
    thread_local StoredChunk stored;
    if (!stored.Reserve(image.storedBytes)) return false;
    const uint64_t wanted = std::min(image.chunkBytes, image.mediaBytes - chunk * image.chunkBytes);
    std::vector<uint8_t> here, theirs;
    size_t storedBytes = 0;
    bool compressed = false;
    const uint8_t* bytes = ReadStoredChunk(image, chunk, stored.data, stored.size, here, storedBytes, compressed);
    const bool read = bytes != nullptr && CheckedChunk(bytes, storedBytes, compressed, wanted, image.chunkBytes, here);
    image.direct = false;
    const bool libewfRead = UnpackChunk(image, chunk, theirs);
    return !read || (libewfRead && here == theirs);
}

// Reads the chunks where the segments' tables place them, when the tables
// list every chunk the set holds and a few chunks across the image read as
// they do through libewf.
void ReadChunksDirectly(EwfImage& image, const std::vector<std::string>& names, SegmentPlan& plan)
{
    const uint64_t chunks = image.heldBytes / image.chunkBytes + (image.heldBytes % image.chunkBytes != 0);
    uint64_t listed = 0;
    for (const EwfChunkTable& table : plan.tables) listed += table.count;
    if (chunks == 0 || listed < chunks || listed != plan.chunksHeld || plan.count > kMostDirectSegments) return;
    image.tables = plan.tables;
    image.entries = std::move(plan.entries);
    for (size_t i = 0; i < plan.count; ++i) {
        PlatformFile* const segment = PlatformOpenForReading(names[i].c_str());
        if (segment == nullptr) return;
        image.segments.push_back(segment);
    }
    for (uint64_t k = 0; k <= kChunksCompared; ++k) {
        // Spread over the image, every chunk of a small one.
        const uint64_t chunk =
            std::min(chunks - 1, k * (chunks / kChunksCompared) + k * (chunks % kChunksCompared) / kChunksCompared);
        if (!ReadsAsLibewfDoes(image, chunk)) {
            image.direct = false;
            return;
        }
    }
    image.direct = true;
}

}  // namespace

std::unique_ptr<Media> OpenEwfMedia(const char* path, int& error)
{
    // On Linux the volume is usually a link: the other segments lie next to
    // the file it leads to.
    const std::string name = PlatformResolvedPath(path);
    libewf = LoadFormLibrary<Libewf>(kLibewfName, Find, "libewf", "the EWF image", name, error);
    if (libewf == nullptr) return nullptr;
    bool named = false;
    const std::vector<std::string> found = FindSegments(name, named);
    SegmentPlan plan = CheckSegments(found, named, error);
    const size_t count = plan.count;
    if (count == 0) return nullptr;

    auto image = std::make_unique<EwfImage>();
    libewf_error_t* failure = nullptr;
    std::vector<char*> names;
    for (size_t i = 0; i < count; ++i) names.push_back(const_cast<char*>(found[i].c_str()));
    size64_t mediaBytes = 0;
    size32_t chunkBytes = 0;
    bool opened = false;
    if (libewf->handle_initialize(&image->handle, &failure) != 1 ||
        !(opened = libewf->handle_open(image->handle, names.data(), static_cast<int>(count), LIBEWF_OPEN_READ,
                                      &failure) == 1) ||
        libewf->handle_get_media_size(image->handle, &mediaBytes, &failure) != 1 ||
        libewf->handle_get_chunk_size(image->handle, &chunkBytes, &failure) != 1 ||
        (plan.truncated && plan.chunksHeld == 0 && count == 1)) {
        // A first segment cut before its volume section, or before its first
        // chunk table: nothing of the image can be read.
        const std::string why = Message(failure);  // frees it
        if (plan.truncated)
            std::fprintf(stderr, "rawtree: the EWF segment %s is truncated or damaged: its sections end early\n",
                         VisibleText(plan.lacking).c_str());
        else
            std::fprintf(stderr, "rawtree: libewf cannot open the EWF image %s: %s\n", VisibleText(name).c_str(),
                         why.c_str());
        if (opened) libewf->handle_close(image->handle, nullptr);
        if (image->handle != nullptr) libewf->handle_free(&image->handle, nullptr);
        error = EIO;
        return nullptr;
    }
    if (chunkBytes == 0 || chunkBytes > kLargestChunk) {
        std::fprintf(stderr, "rawtree: the EWF image %s has chunks of %s bytes, which rawtree does not read\n",
                     VisibleText(name).c_str(), GroupedNumber(chunkBytes).c_str());
        libewf->handle_close(image->handle, nullptr);
        libewf->handle_free(&image->handle, nullptr);
        error = EINVAL;
        return nullptr;
    }
    image->mediaBytes = mediaBytes;
    image->chunkBytes = chunkBytes;
    // The segments' tables tell which chunks an incomplete set holds: a prefix.
    image->heldBytes = plan.whole ? mediaBytes : std::min<uint64_t>(mediaBytes, SaturatingMultiply(plan.chunksHeld, chunkBytes));
    image->storedBytes = std::max<uint64_t>(plan.largestSegment, chunkBytes) + kStoredChunkSlack;
    ReadChunksDirectly(*image, found, plan);
    const uint64_t chunks = image->heldBytes / chunkBytes + 1;
    if (image->direct && chunks <= kMostVerifiedChunks) {
        image->verifiable = chunks;
        image->verified.reset(new std::atomic<uint64_t>[(chunks + 63) / 64]());
    }
    EwfImage* raw = image.get();
    // The chunks an incomplete set lacks are never asked of libewf.
    image->media = std::make_unique<ChunkedMedia>(
        image->heldBytes, chunkBytes,
        [raw](uint64_t chunk, std::vector<uint8_t>& out) { return UnpackChunk(*raw, chunk, out); },
        InflatingHelpers());
    SayForm(path, SegmentsText(found, count), mediaBytes);
    const std::string after = plan.truncated && found.size() > count
                                  ? ", and libewf reads nothing of the " + GroupedNumber(found.size() - count) +
                                        " segment" + (found.size() - count == 1 ? "" : "s") + " after it"
                                  : "";
    if (!plan.whole && image->heldBytes == mediaBytes)
        std::fprintf(stderr, "rawtree: the EWF segment %s is truncated after its last chunk table: no chunk is lost\n",
                     VisibleText(plan.lacking).c_str());
    else if (!plan.whole)
        std::fprintf(stderr,
                     "rawtree: the EWF segment %s is %s%s: the image's last %s bytes cannot be read, and read as "
                     "bad sectors\n",
                     VisibleText(plan.lacking).c_str(), plan.truncated ? "truncated" : "missing", after.c_str(),
                     GroupedNumber(mediaBytes - image->heldBytes).c_str());
    return image;
}

size_t EwfImage::ReadAt(uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset >= mediaBytes) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, mediaBytes - offset));
    // The chunks an incomplete set lacks fail as bad sectors, without asking libewf.
    const size_t held = static_cast<size_t>(std::min<uint64_t>(size, offset >= heldBytes ? 0 : heldBytes - offset));
    size_t got = 0;
    if (held > 0) got = ReadHeld(offset, buffer, held, false);
    if (held < size && got == held) errno = EIO;
    return got;
}

size_t EwfImage::ReadHeld(uint64_t offset, uint8_t* buffer, size_t size, bool ifCached)
{
    const int saved = errno;
    size_t done = 0;
    while (done < size) {
        uint64_t packed = 0;
        if (direct) done += ReadPlainChunks(*this, offset + done, buffer + done, size - done, ifCached, packed);
        if (done == size) break;
        // A compressed chunk and those after it, or one that did not read
        // plain: through the cache, which tells a damaged one.
        const uint64_t at = offset + done;
        const uint64_t end = std::min<uint64_t>(offset + size, (at / chunkBytes + std::max<uint64_t>(packed, 1)) * chunkBytes);
        const size_t piece = static_cast<size_t>(end - at);
        const size_t got = ifCached ? media->ReadAtIfCached(at, buffer + done, piece) : media->ReadAt(at, buffer + done, piece);
        done += got;
        if (got < piece) return done;
    }
    errno = saved;
    return done;
}

bool EwfImage::IsInMemory(uint64_t offset, size_t size)
{
    if (offset >= heldBytes || size > heldBytes - offset) return false;
    if (media->IsKept(offset, size)) return true;
    uint8_t probe[4096];
    uint64_t packed = 0;
    return direct && size <= sizeof probe && ReadPlainChunks(*this, offset, probe, size, true, packed) == size;
}

void EwfImage::WillRead(uint64_t offset, uint64_t size)
{
    if (offset >= heldBytes || size == 0) return;
    size = std::min(size, heldBytes - offset);
    if (!direct) {
        media->WillRead(offset, size);
        return;
    }
    // Only the compressed chunks: an uncompressed one is read where it lies.
    const uint64_t last = (offset + size - 1) / chunkBytes;
    PlacedRun run;
    for (uint64_t chunk = offset / chunkBytes; chunk <= last && PlaceRun(*this, chunk, last, false, run); chunk += run.count) {
        for (size_t k = 0; k < run.count;) {
            size_t n = 0;
            while (k + n < run.count && run.compressed[k + n]) ++n;
            if (n > 0) media->WillRead((chunk + k) * chunkBytes, n * chunkBytes);
            k += std::max<size_t>(n, 1);
        }
    }
}

EwfImage::~EwfImage()
{
    const size_t bad = media != nullptr ? media->DamagedChunks() : 0;
    // Its helpers read through the handle, the segments and media itself:
    // they end before any of them goes.
    if (media != nullptr) media->StopHelpers();
    media.reset();
    for (PlatformFile* const segment : segments) PlatformClose(segment);
    if (handle == nullptr) return;
    if (bad > 0)
        std::fprintf(stderr,
                     "rawtree: %s chunk%s of the EWF image failed %s checksum or did not decompress, "
                     "and read as bad sectors\n",
                     GroupedNumber(bad).c_str(), bad == 1 ? "" : "s", bad == 1 ? "its" : "their");
    libewf->handle_close(handle, nullptr);
    libewf->handle_free(&handle, nullptr);
}

std::string EwfNextSegmentName(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4) return "";
    std::string next = name;
    char* extension = &next[dot + 1];
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!isLetter(extension[0])) return "";
    if (isDigit(extension[1]) && isDigit(extension[2])) {
        const int number = (extension[1] - '0') * 10 + (extension[2] - '0') + 1;
        if (number <= 99) {
            extension[1] = static_cast<char>('0' + number / 10);
            extension[2] = static_cast<char>('0' + number % 10);
        } else {
            const char a = extension[0] >= 'a' ? 'a' : 'A';
            extension[1] = a;
            extension[2] = a;
        }
        return next;
    }
    if (!isLetter(extension[1]) || !isLetter(extension[2])) return "";
    // Three letters count up like digits, each from A to Z.
    for (int i = 2; i >= 0; --i) {
        const char z = extension[i] >= 'a' ? 'z' : 'Z';
        if (extension[i] != z) {
            ++extension[i];
            return next;
        }
        extension[i] = static_cast<char>(z - 25);
    }
    return "";  // past .ZZZ: no more names
}

namespace {

// A table section's chunk entries: offsets from its base (the top bit marks
// a compressed chunk) that go forward, each chunk at most the largest a chunk
// may be as stored, inside the file. count is set to the entries' number.
// checked tells whether the header's and the entries' Adler-32 match: libewf
// reads the chunks of a table that fails them from its backup, table2, so
// only a checked table may place chunks read without libewf. held, when
// given, has the entries appended as they are read.
bool SoundChunkTable(PlatformFile* segmentFile, uint64_t offset, uint64_t sectionBytes, uint64_t fileBytes,
                     EwfChunkTable& table, bool& checked, std::vector<uint32_t>* held)
{
    checked = false;
    uint32_t& count = table.count;
    constexpr uint64_t kTableHeaderBytes = 24;
    constexpr uint64_t kLargestStored = kLargestChunk + kStoredChunkSlack;
    uint8_t header[kTableHeaderBytes];
    if (sectionBytes < kSectionDescriptorBytes + kTableHeaderBytes ||
        !ReadFully(segmentFile, offset + kSectionDescriptorBytes, header, sizeof header))
        return false;
    count = LoadU32({header, sizeof header}, 0);
    const uint64_t base = LoadU64({header, sizeof header}, 8);
    const uint64_t entriesAt = offset + kSectionDescriptorBytes + kTableHeaderBytes;
    table.entriesAt = entriesAt;
    table.base = base;
    const uint64_t entriesRoom = sectionBytes - kSectionDescriptorBytes - kTableHeaderBytes;
    if (uint64_t{count} * 4 > entriesRoom) return false;
    if (count == 0) return true;
    uLong adler = adler32(0, nullptr, 0);
    bool entriesChecked = adler32(adler, header, 20) == LoadU32({header, sizeof header}, 20);
    if (base >= fileBytes) return false;
    // Read in pieces, so that the memory a table takes is bounded.
    constexpr uint32_t kPerRead = 16384;
    std::vector<uint8_t> entries(size_t{std::min(count, kPerRead)} * 4);
    uint64_t previous = 0;
    for (uint32_t first = 0; first < count; first += kPerRead) {
        const uint32_t n = std::min(kPerRead, count - first);
        if (!ReadFully(segmentFile, entriesAt + uint64_t{first} * 4, entries.data(), size_t{n} * 4)) return false;
        adler = adler32(adler, entries.data(), static_cast<uInt>(n) * 4);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t value = LoadU32({entries.data(), entries.size()}, size_t{i} * 4);
            if (held != nullptr) held->push_back(value);
            const uint64_t at = base + (value & 0x7FFFFFFFu);
            if (at >= fileBytes) return false;
            if (first + i > 0 && (at < previous || at - previous > kLargestStored)) return false;
            previous = at;
        }
    }
    // The entries' own Adler-32 follows them, inside the section.
    uint8_t footer[4];
    entriesChecked = entriesChecked && uint64_t{count} * 4 + 4 <= entriesRoom &&
                     ReadFully(segmentFile, entriesAt + uint64_t{count} * 4, footer, sizeof footer) &&
                     adler == LoadU32({footer, sizeof footer}, 0);
    // The last chunk ends at the table, or, stored inside it, at its end.
    const uint64_t end = previous < offset ? offset : offset + sectionBytes;
    table.end = end;
    checked = entriesChecked;
    return end - previous <= kLargestStored;
}

}  // namespace

uint64_t EwfSegmentOrdinal(const std::string& name, char first)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4) return 0;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    const char a = lower(name[dot + 1]), b = lower(name[dot + 2]), c = lower(name[dot + 3]);
    const char base = lower(first);
    if (a == base && b >= '0' && b <= '9' && c >= '0' && c <= '9') return static_cast<uint64_t>((b - '0') * 10 + (c - '0'));
    if (a < base || a > 'z' || b < 'a' || b > 'z' || c < 'a' || c > 'z') return 0;
    return 100 + static_cast<uint64_t>(a - base) * 676 + static_cast<uint64_t>(b - 'a') * 26 + static_cast<uint64_t>(c - 'a');
}

EwfSegmentEnd EwfCheckSegment(PlatformFile* segmentFile, uint64_t fileBytes, uint64_t* chunks,
                              std::vector<EwfChunkTable>* tables, uint32_t segment, uint64_t firstChunk,
                              std::vector<uint32_t>* entries, size_t mostEntries)
{
    // The sections chain from the file header to a "next" section (another
    // segment follows) or a "done" one (the last). A segment cut short loses
    // that end.
    if (chunks != nullptr) *chunks = 0;
    uint64_t offset = kFileHeaderBytes;
    uint8_t section[kSectionDescriptorBytes];
    while (offset <= fileBytes && fileBytes - offset >= kSectionDescriptorBytes) {
        if (!ReadFully(segmentFile, offset, section, sizeof section)) break;
        if (std::memcmp(section, "done", 5) == 0) return EwfSegmentEnd::Last;
        if (std::memcmp(section, "next", 5) == 0) return EwfSegmentEnd::More;
        const uint64_t next = LoadU64({section, sizeof section}, kSectionNextOffset);
        const uint64_t sectionBytes = LoadU64({section, sizeof section}, kSectionSizeOffset);
        const bool table = std::memcmp(section, "table", 6) == 0;
        if ((table || std::memcmp(section, "table2", 7) == 0) && sectionBytes <= fileBytes - offset) {
            // libewf sizes each chunk's room from these entries: a damaged
            // table ends the segment's sound part, before libewf reads it.
            EwfChunkTable found;
            bool checked = false;
            // A table's entries are held whole or not at all.
            const size_t heldBefore = entries != nullptr ? entries->size() : 0;
            const bool hold = table && tables != nullptr && entries != nullptr && heldBefore < mostEntries &&
                              (sectionBytes - std::min<uint64_t>(sectionBytes, kSectionDescriptorBytes)) / 4 <=
                                  mostEntries - heldBefore;
            if (!SoundChunkTable(segmentFile, offset, sectionBytes, fileBytes, found, checked,
                                 hold ? entries : nullptr)) {
                if (entries != nullptr) entries->resize(heldBefore);
                break;
            }
            if (table && chunks != nullptr) *chunks += found.count;
            // A table that fails its checksums places no chunk: its chunks
            // are then not all listed, and libewf reads every chunk.
            bool kept = false;
            if (table && found.count > 0) {
                found.segment = segment;
                found.firstChunk = firstChunk;
                firstChunk += found.count;
                if (hold) found.heldAt = heldBefore;
                kept = tables != nullptr && checked;
                if (kept) tables->push_back(found);
            }
            if (entries != nullptr && !kept) entries->resize(heldBefore);
        }
        // Forward only, so the walk ends.
        if (next < offset + kSectionDescriptorBytes) break;
        offset = next;
    }
    return EwfSegmentEnd::Truncated;
}
