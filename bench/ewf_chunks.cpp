// The decompression floor of an E01 listing: the chunks that rawtree's reads
// of the raw volume touch, each read and decompressed once through libewf, in
// the order the reads first touch them, with no parsing and no output. Its
// distance from rawtree on the raw image is what decompression alone costs.
//
//   ewf_chunks E01 TRACE
//       Opens the image as rawtree does (libewf_glob from E01) and unpacks
//       each chunk once. TRACE holds (offset, length) pairs of native 64-bit
//       integers, as replay_reads convert writes them.
//   ewf_chunks --count E01 TRACE
//       Prints "CHUNKS CHUNK_BYTES": how many distinct chunks the reads
//       touch, and the image's chunk size.
#include <libewf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct Read {
    uint64_t offset;
    uint64_t length;
};

void Fail(const char* what, libewf_error_t* error)
{
    char text[512] = "";
    if (error != nullptr) libewf_error_sprint(error, text, sizeof text);
    std::fprintf(stderr, "ewf_chunks: %s: %s\n", what, text);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool count = argc == 4 && std::strcmp(argv[1], "--count") == 0;
    if (argc != 3 && !count) {
        std::fprintf(stderr, "usage: ewf_chunks [--count] E01 TRACE\n");
        return 2;
    }
    const char* e01 = argv[count ? 2 : 1];
    const char* tracePath = argv[count ? 3 : 2];

    libewf_error_t* error = nullptr;
    char** names = nullptr;
    int segments = 0;
    if (libewf_glob(e01, std::strlen(e01), LIBEWF_FORMAT_UNKNOWN, &names, &segments, &error) != 1) Fail("glob", error);
    libewf_handle_t* handle = nullptr;
    if (libewf_handle_initialize(&handle, &error) != 1 ||
        libewf_handle_open(handle, names, segments, LIBEWF_OPEN_READ, &error) != 1)
        Fail("open", error);
    size32_t chunkBytes = 0;
    size64_t mediaBytes = 0;
    if (libewf_handle_get_chunk_size(handle, &chunkBytes, &error) != 1 ||
        libewf_handle_get_media_size(handle, &mediaBytes, &error) != 1 || chunkBytes == 0)
        Fail("chunk size", error);

    std::vector<uint64_t> chunks;
    std::unordered_set<uint64_t> seen;
    std::FILE* trace = std::fopen(tracePath, "rb");
    if (trace == nullptr) {
        std::fprintf(stderr, "ewf_chunks: cannot read %s\n", tracePath);
        return 2;
    }
    for (Read read; std::fread(&read, sizeof read, 1, trace) == 1;) {
        if (read.length == 0 || read.offset >= mediaBytes) continue;
        const uint64_t last = (std::min<uint64_t>(read.offset + read.length, mediaBytes) - 1) / chunkBytes;
        for (uint64_t chunk = read.offset / chunkBytes; chunk <= last; ++chunk)
            if (seen.insert(chunk).second) chunks.push_back(chunk);
    }
    std::fclose(trace);
    if (count) {
        std::printf("%zu %u\n", chunks.size(), static_cast<unsigned>(chunkBytes));
        return 0;
    }

    std::vector<uint8_t> stored(chunkBytes + 4096), unpacked(chunkBytes + 4096);
    for (uint64_t chunk : chunks) {
        int8_t compressed = 0, checksumRead = 0;
        uint32_t checksum = 0;
        uint8_t checksumBytes[4];
        if (libewf_handle_seek_offset(handle, static_cast<off64_t>(chunk * chunkBytes), SEEK_SET, &error) < 0)
            Fail("seek", error);
        const ssize_t got = libewf_handle_read_chunk(handle, stored.data(), stored.size(), &compressed, checksumBytes,
                                                     &checksum, &checksumRead, &error);
        size_t size = unpacked.size();
        if (got <= 0 || libewf_handle_prepare_read_chunk(handle, stored.data(), static_cast<size_t>(got),
                                                         unpacked.data(), &size, compressed, checksum, checksumRead,
                                                         &error) < 0)
            Fail("chunk", error);
    }
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
    libewf_glob_free(names, segments, nullptr);
    return 0;
}
