// The benchmark's floor: the bytes a listing must read, read the fastest way,
// with no parsing and no output.
//
//   floor_reads PIECE IMAGE MFT INDEX_BLOCKS
//
// Reads the stretches listed in MFT (the boot sector, then the $MFT up to its
// initialized size, in the order of its runs), then those in INDEX_BLOCKS (the
// in-use index blocks of every directory the walk reaches, in volume order,
// touching blocks joined), as they are listed, each cut into reads of at most
// PIECE bytes (a number, with K or M for KiB or MiB). bench/index_blocks makes
// both lists; they hold (offset, length) pairs of native 64-bit integers.
//
//   floor_reads --list PIECE MFT INDEX_BLOCKS OUT
//
// Writes the reads it would make to OUT, in the same form, and prints
// "mft READS BYTES index READS BYTES"; reads nothing of the image.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Read {
    uint64_t offset;
    uint64_t length;
};

// PIECE as bytes, or 0 when it is no size.
uint64_t PieceBytes(const char* text)
{
    char* end = nullptr;
    uint64_t bytes = std::strtoull(text, &end, 10);
    if (end == text) return 0;
    const int shift = *end == 'K' ? 10 : *end == 'M' ? 20 : 0;
    if (shift != 0) ++end;
    return *end == '\0' ? bytes << shift : 0;
}

// The stretches of PATH, each cut into pieces of at most PIECE bytes.
std::vector<Read> LoadPieces(const char* path, uint64_t piece)
{
    std::vector<Read> reads;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return reads;
    Read stretch;
    while (std::fread(&stretch, sizeof stretch, 1, file) == 1) {
        for (uint64_t at = 0; at < stretch.length; at += piece)
            reads.push_back({stretch.offset + at, std::min(piece, stretch.length - at)});
    }
    std::fclose(file);
    return reads;
}

uint64_t Bytes(const std::vector<Read>& reads)
{
    uint64_t bytes = 0;
    for (const Read& r : reads) bytes += r.length;
    return bytes;
}

int Floor(const char* pieceText, const char* imagePath, const char* mftPath, const char* indexPath,
          const char* listPath)
{
    const uint64_t piece = PieceBytes(pieceText);
    if (piece == 0) {
        std::fprintf(stderr, "floor_reads: %s is no piece size\n", pieceText);
        return 2;
    }
    const std::vector<Read> mftReads = LoadPieces(mftPath, piece);
    const std::vector<Read> indexReads = LoadPieces(indexPath, piece);
    if (mftReads.empty()) {
        std::fprintf(stderr, "floor_reads: no $MFT in %s\n", mftPath);
        return 2;
    }
    if (listPath != nullptr) {
        std::FILE* list = std::fopen(listPath, "wb");
        if (list == nullptr || std::fwrite(mftReads.data(), sizeof(Read), mftReads.size(), list) != mftReads.size() ||
            std::fwrite(indexReads.data(), sizeof(Read), indexReads.size(), list) != indexReads.size() ||
            std::fclose(list) != 0) {
            std::fprintf(stderr, "floor_reads: cannot write %s\n", listPath);
            return 2;
        }
        std::printf("mft %zu %llu index %zu %llu\n", mftReads.size(),
                    static_cast<unsigned long long>(Bytes(mftReads)), indexReads.size(),
                    static_cast<unsigned long long>(Bytes(indexReads)));
        return 0;
    }
    // No access-time updates where the kernel allows it: the least a reader can do.
    int descriptor = open(imagePath, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (descriptor < 0 && errno == EPERM) descriptor = open(imagePath, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        std::fprintf(stderr, "floor_reads: cannot open %s: %s\n", imagePath, std::strerror(errno));
        return 2;
    }
    std::vector<uint8_t> buffer(piece);
    for (const std::vector<Read>* reads : {&mftReads, &indexReads}) {
        for (const Read& r : *reads) {
            if (pread(descriptor, buffer.data(), r.length, static_cast<off_t>(r.offset)) !=
                static_cast<ssize_t>(r.length)) {
                std::fprintf(stderr, "floor_reads: short read at %llu\n", static_cast<unsigned long long>(r.offset));
                return 2;
            }
        }
    }
    close(descriptor);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5) return Floor(argv[1], argv[2], argv[3], argv[4], nullptr);
    if (argc == 6 && std::strcmp(argv[1], "--list") == 0) return Floor(argv[2], nullptr, argv[3], argv[4], argv[5]);
    std::fprintf(stderr,
                 "usage: floor_reads PIECE IMAGE MFT INDEX_BLOCKS\n"
                 "       floor_reads --list PIECE MFT INDEX_BLOCKS OUT\n");
    return 2;
}
