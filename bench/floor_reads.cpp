// The benchmark's floor: the bytes a listing must read, read the fastest way,
// with no parsing beyond locating the $MFT and no output.
//
//   floor_reads IMAGE INDEX_BLOCKS
//
// Reads the boot sector and record 0, then the $MFT's unnamed $DATA through
// the runs of its extent at VCN 0, up to its initialized size, in reads of
// 1 MiB, then the stretches listed in INDEX_BLOCKS (bench/index_blocks: the
// in-use index blocks of every directory the walk reaches, in volume order,
// each maximal contiguous stretch split at 1 MiB) as they are listed.
// INDEX_BLOCKS holds (offset, length) pairs of native 64-bit integers.
//
//   floor_reads --list IMAGE INDEX_BLOCKS OUT
//
// Writes the reads it would make (but the boot sector's and record 0's) to
// OUT, as INDEX_BLOCKS holds them, and prints
// "mft READS BYTES index READS BYTES"; makes none of the large reads.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "driver/boot_sector.h"
#include "walker/attribute.h"
#include "walker/data_runs.h"
#include "walker/ntfs_layout.h"
#include "walker/update_sequence.h"

namespace {

constexpr uint64_t kLongestRead = 1 << 20;
// In a non-resident attribute header: the bytes written, which a reader needs.
constexpr size_t kInitializedSize = 0x38;

struct Read {
    uint64_t offset;
    uint64_t length;
};

bool ReadExactly(int descriptor, std::vector<uint8_t>& buffer, uint64_t offset, uint64_t length)
{
    if (buffer.size() < length) buffer.resize(length);
    return pread(descriptor, buffer.data(), length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

// The $MFT's bytes on the volume, from the boot sector and record 0, as reads
// of at most 1 MiB that each stay within one run. Empty when record 0 gives no
// runs.
std::vector<Read> MftReads(int descriptor, std::vector<uint8_t>& buffer)
{
    if (!ReadExactly(descriptor, buffer, 0, BOOT_SECTOR_SIZE)) return {};
    const ByteSpan boot{buffer.data(), BOOT_SECTOR_SIZE};
    const VolumeGeometry geometry = ReadVolumeGeometry(boot);
    const int64_t mftOffset = MftByteOffset(boot);
    if (mftOffset < 0) return {};

    std::vector<uint8_t> record(geometry.fileRecordBytes);
    if (pread(descriptor, record.data(), record.size(), mftOffset) != static_cast<ssize_t>(record.size())) return {};
    ApplyUpdateSequence(record);
    const ByteSpan span{record.data(), record.size()};
    if (!HasFileRecordSignature(span)) return {};

    for (const ByteSpan attribute : RecordAttributes(span)) {
        if (AttributeType(attribute) != DATA || IsResident(attribute) || !IsUnnamed(attribute) ||
            LoadU64(attribute, AttributeHeader::LowestVcn) != 0)
            continue;
        uint64_t left = LoadU64(attribute, kInitializedSize);
        std::vector<Read> reads;
        for (const ClusterRun& run : DecodeRunList(attribute)) {
            if (left == 0) break;
            uint64_t runBytes = std::min(left, run.clusterCount * geometry.clusterBytes);
            left -= runBytes;
            if (run.isHole) continue;
            uint64_t at = static_cast<uint64_t>(run.firstLcn) * geometry.clusterBytes;
            while (runBytes > 0) {
                const uint64_t length = std::min(runBytes, kLongestRead);
                reads.push_back({at, length});
                at += length;
                runBytes -= length;
            }
        }
        return reads;
    }
    return {};
}

std::vector<Read> LoadReads(const char* path)
{
    std::vector<Read> reads;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return reads;
    Read read;
    while (std::fread(&read, sizeof read, 1, file) == 1) reads.push_back(read);
    std::fclose(file);
    return reads;
}

uint64_t Bytes(const std::vector<Read>& reads)
{
    uint64_t bytes = 0;
    for (const Read& r : reads) bytes += r.length;
    return bytes;
}

int Floor(const char* imagePath, const char* indexPath, const char* listPath)
{
    const std::vector<Read> indexReads = LoadReads(indexPath);
    if (indexReads.empty()) {
        std::fprintf(stderr, "floor_reads: no index blocks in %s\n", indexPath);
        return 2;
    }
    // No access-time updates where the kernel allows it: the least a reader can do.
    int descriptor = open(imagePath, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (descriptor < 0 && errno == EPERM) descriptor = open(imagePath, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        std::fprintf(stderr, "floor_reads: cannot open %s: %s\n", imagePath, std::strerror(errno));
        return 2;
    }
    std::vector<uint8_t> buffer;
    const std::vector<Read> mftReads = MftReads(descriptor, buffer);
    if (mftReads.empty()) {
        std::fprintf(stderr, "floor_reads: no $MFT runs in record 0 of %s\n", imagePath);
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
    buffer.resize(kLongestRead);
    for (const std::vector<Read>* reads : {&mftReads, &indexReads}) {
        for (const Read& r : *reads) {
            if (!ReadExactly(descriptor, buffer, r.offset, r.length)) {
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
try {
    if (argc == 3) return Floor(argv[1], argv[2], nullptr);
    if (argc == 5 && std::strcmp(argv[1], "--list") == 0) return Floor(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: floor_reads IMAGE INDEX_BLOCKS\n"
                 "       floor_reads --list IMAGE INDEX_BLOCKS OUT\n");
    return 2;
} catch (const OnDiskReadOutOfRange&) {
    std::fprintf(stderr, "floor_reads: record 0 is damaged\n");
    return 2;
}
