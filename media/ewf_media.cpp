// EWF media: segment files found and checked here, media data
// read through libewf one chunk at a time, so that a damaged chunk fails its
// own bytes and nothing else.
#include "media/ewf_media.h"

#include <libewf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "media/posix_open.h"

#include "media/chunked_media.h"
#include "media/visible_text.h"
#include "media/byte_span.h"

namespace {

// Chunks are 32 KiB by default; EWF allows up to 32768 sectors of 4 KiB.
constexpr uint64_t kLargestChunk = uint64_t{128} << 20;
// Room for a stored chunk past its media size: its checksum, or what deflate
// adds to data that does not compress.
constexpr size_t kStoredChunkSlack = 4096;

constexpr size_t kFileHeaderBytes = 13;
constexpr size_t kSectionDescriptorBytes = 76;
constexpr size_t kSectionNextOffset = 16;

bool ReadFully(int descriptor, uint64_t offset, uint8_t* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(descriptor, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

int OpenSegment(const char* path) { return OpenReadOnly(path); }

// libewf's own message, on one line (it may quote a segment's name).
std::string Message(libewf_error_t* error)
{
    char text[512] = "";
    if (error != nullptr) {
        libewf_error_sprint(error, text, sizeof text);
        libewf_error_free(&error);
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
    if (libewf_glob(name.c_str(), name.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) == 1) {
        for (int i = 0; i < count; ++i) segments.emplace_back(names[i]);
        libewf_glob_free(names, count, &error);
    }
    libewf_error_free(&error);
    named = !segments.empty();
    if (!named) segments.push_back(name);
    return segments;
}

// Checks every segment, up to the one that says it is the last. Returns how
// many segments make up the image, or 0 after saying why it cannot be read.
size_t CheckSegments(const std::vector<std::string>& segments, bool named, int& error)
{
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string shown = VisibleText(segments[i]);
        const char* name = segments[i].c_str();
        const int descriptor = OpenSegment(name);
        if (descriptor < 0) {
            error = errno;
            std::fprintf(stderr, "rawtree: cannot open the EWF segment %s: %s\n", shown.c_str(), std::strerror(error));
            return 0;
        }
        // The end, as a file's or a block device's (fstat gives a device none).
        const off_t bytes = ::lseek(descriptor, 0, SEEK_END);
        const EwfSegmentEnd end = EwfCheckSegment(descriptor, bytes > 0 ? static_cast<uint64_t>(bytes) : 0);
        ::close(descriptor);
        if (end == EwfSegmentEnd::Truncated) {
            error = EIO;
            std::fprintf(stderr, "rawtree: the EWF segment %s is truncated or damaged: its sections end early\n",
                         shown.c_str());
            return 0;
        }
        if (end == EwfSegmentEnd::Last) return i + 1;
    }
    error = ENOENT;
    const std::string missing = named ? EwfNextSegmentName(segments.back()) : "";
    if (missing.empty())
        std::fprintf(stderr, "rawtree: the EWF image goes on past %s, and its next segment is missing\n",
                     VisibleText(segments.back()).c_str());
    else
        std::fprintf(stderr, "rawtree: the EWF segment %s is missing\n", VisibleText(missing).c_str());
    return 0;
}

}  // namespace

class EwfImage final : public Media {
public:
    ~EwfImage() override;
    std::optional<uint64_t> Size() const override { return mediaBytes; }
    size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override;

    libewf_handle_t* handle = nullptr;
    uint64_t mediaBytes = 0;
    uint64_t chunkBytes = 0;
    std::vector<uint8_t> stored;  // a chunk as the segment file holds it
    std::unique_ptr<ChunkedMedia> media;
    std::mutex reading;  // libewf's handle and the chunk cache serve one read at a time
};

namespace {

// The chunk's media bytes, or false when it fails its checksum or does not
// decompress.
bool UnpackChunk(EwfImage& image, uint64_t chunk, std::vector<uint8_t>& out)
{
    out.resize(image.stored.size());
    libewf_error_t* error = nullptr;
    int8_t compressed = 0;
    int8_t checksumRead = 0;
    uint32_t checksum = 0;
    uint8_t checksumBytes[4];
    bool sound = false;
    const uint64_t start = chunk * image.chunkBytes;
    if (libewf_handle_seek_offset(image.handle, static_cast<off64_t>(start), SEEK_SET, &error) >= 0) {
        const ssize_t got = libewf_handle_read_chunk(image.handle, image.stored.data(), image.stored.size(),
                                                     &compressed, checksumBytes, &checksum, &checksumRead, &error);
        size_t unpacked = out.size();
        const ssize_t made =
            got <= 0 ? -1
                     : libewf_handle_prepare_read_chunk(image.handle, image.stored.data(), static_cast<size_t>(got),
                                                        out.data(), &unpacked, compressed, checksum, checksumRead,
                                                        &error);
        sound = made >= 0 && static_cast<uint64_t>(made) >= std::min(image.chunkBytes, image.mediaBytes - start);
        // An uncompressed chunk is checked where it was read, and stays there.
        if (sound && compressed == 0) out.swap(image.stored);
    }
    libewf_error_free(&error);
    return sound;
}

}  // namespace

std::unique_ptr<Media> OpenEwfMedia(const char* path, int& error)
{
    // On Linux the volume is usually a link: the other segments lie next to
    // the file it leads to.
    std::string name = path;
    if (char* resolved = ::realpath(path, nullptr)) {
        name = resolved;
        std::free(resolved);
    }
    bool named = false;
    const std::vector<std::string> found = FindSegments(name, named);
    const size_t count = CheckSegments(found, named, error);
    if (count == 0) return nullptr;

    auto image = std::make_unique<EwfImage>();
    libewf_error_t* failure = nullptr;
    std::vector<char*> names;
    for (size_t i = 0; i < count; ++i) names.push_back(const_cast<char*>(found[i].c_str()));
    size64_t mediaBytes = 0;
    size32_t chunkBytes = 0;
    if (libewf_handle_initialize(&image->handle, &failure) != 1 ||
        libewf_handle_open(image->handle, names.data(), static_cast<int>(count), LIBEWF_OPEN_READ, &failure) != 1 ||
        libewf_handle_get_media_size(image->handle, &mediaBytes, &failure) != 1 ||
        libewf_handle_get_chunk_size(image->handle, &chunkBytes, &failure) != 1) {
        std::fprintf(stderr, "rawtree: libewf cannot open the EWF image %s: %s\n", VisibleText(name).c_str(),
                     Message(failure).c_str());
        if (image->handle != nullptr) libewf_handle_free(&image->handle, nullptr);
        error = EIO;
        return nullptr;
    }
    if (chunkBytes == 0 || chunkBytes > kLargestChunk) {
        std::fprintf(stderr, "rawtree: the EWF image %s has chunks of %u bytes, which rawtree does not read\n",
                     VisibleText(name).c_str(), static_cast<unsigned>(chunkBytes));
        libewf_handle_close(image->handle, nullptr);
        libewf_handle_free(&image->handle, nullptr);
        error = EINVAL;
        return nullptr;
    }
    image->mediaBytes = mediaBytes;
    image->chunkBytes = chunkBytes;
    image->stored.resize(chunkBytes + kStoredChunkSlack);
    EwfImage* raw = image.get();
    image->media = std::make_unique<ChunkedMedia>(mediaBytes, chunkBytes, [raw](uint64_t chunk, std::vector<uint8_t>& out) {
        return UnpackChunk(*raw, chunk, out);
    });
    std::fprintf(stderr, "rawtree: %s is an EWF image of %zu segment%s, media size %llu bytes\n",
                 VisibleText(found[0]).c_str(), count, count == 1 ? "" : "s",
                 static_cast<unsigned long long>(mediaBytes));
    return image;
}

size_t EwfImage::ReadAt(uint64_t offset, uint8_t* buffer, size_t size)
{
    const std::lock_guard<std::mutex> lock(reading);
    return media->ReadAt(offset, buffer, size);
}

EwfImage::~EwfImage()
{
    if (handle == nullptr) return;
    const size_t bad = media != nullptr ? media->DamagedChunks() : 0;
    if (bad > 0)
        std::fprintf(stderr,
                     "rawtree: %zu chunk%s of the EWF image failed %s checksum or did not decompress, "
                     "and read as bad sectors\n",
                     bad, bad == 1 ? "" : "s", bad == 1 ? "its" : "their");
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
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

EwfSegmentEnd EwfCheckSegment(int descriptor, uint64_t fileBytes)
{
    // The sections chain from the file header to a "next" section (another
    // segment follows) or a "done" one (the last). A segment cut short loses
    // that end.
    uint64_t offset = kFileHeaderBytes;
    uint8_t section[kSectionDescriptorBytes];
    while (offset <= fileBytes && fileBytes - offset >= kSectionDescriptorBytes) {
        if (!ReadFully(descriptor, offset, section, sizeof section)) break;
        if (std::memcmp(section, "done", 5) == 0) return EwfSegmentEnd::Last;
        if (std::memcmp(section, "next", 5) == 0) return EwfSegmentEnd::More;
        const uint64_t next = LoadU64({section, sizeof section}, kSectionNextOffset);
        // Forward only, so the walk ends.
        if (next < offset + kSectionDescriptorBytes) break;
        offset = next;
    }
    return EwfSegmentEnd::Truncated;
}
