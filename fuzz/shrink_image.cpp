// Shrinks a real volume image into a fuzzing seed: every 4 KiB block whose
// bytes the listing does not depend on is zeroed, and the image is cut after
// the last block that is left. The listing of the result equals the original's.
// The backup boot sector and $MFTMirr are blanked first: with them a damaged
// boot sector or first record lists as an intact one, so blocks would be
// zeroed that the seed then needs those copies for, and the copies themselves,
// at the volume's middle and end, would keep the seed from being cut.
//
// Usage: fuzz_shrink_image IMAGE OUTPUT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/boot_sector.h"
#include "run/driver.h"
#include "ntfs/mft_mirror.h"

namespace {

constexpr size_t kBlock = 4096;

std::string Listing(const std::string& imagePath)
{
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    RunSettings settings;
    settings.notes = nullptr;  // a trial that breaks the boot sector would say so each time
    RunRawtree(imagePath.c_str(), out, nullptr, settings);
    std::fclose(out);
    std::string listing(text, length);
    std::free(text);
    return listing;
}

bool Save(const std::string& path, const std::vector<char>& bytes, size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(size));
    return static_cast<bool>(file);
}

bool IsZero(const std::vector<char>& bytes, size_t start, size_t end)
{
    for (size_t i = start; i < end; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

void Blank(std::vector<char>& bytes, uint64_t offset, uint64_t size)
{
    if (offset >= bytes.size()) return;
    const uint64_t end = offset + std::min<uint64_t>(size, bytes.size() - offset);
    std::fill(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(end), 0);
}

void BlankCopies(std::vector<char>& bytes)
{
    const ByteSpan boot{reinterpret_cast<const uint8_t*>(bytes.data()), std::min(bytes.size(), BOOT_SECTOR_SIZE)};
    if (boot.size < BOOT_SECTOR_SIZE) return;
    const std::optional<uint32_t> clusterBytes = ClusterByteCount(boot);
    if (!clusterBytes) return;
    const uint32_t recordBytes = FileRecordByteCount(boot, *clusterBytes).value_or(MFT_RECORD_SIZE);
    const uint64_t mirrorCluster = LoadU64(boot, BootSector::MftMirrorCluster);
    if (mirrorCluster != 0 && mirrorCluster < bytes.size() / *clusterBytes)
        Blank(bytes, mirrorCluster * *clusterBytes, std::max<uint64_t>(*clusterBytes, LEAST_MIRRORED_RECORDS * recordBytes));
    const uint64_t backup = VolumeByteCount(boot);
    if (backup != 0) Blank(bytes, backup, LoadU16(boot, BootSector::BytesPerSector));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE OUTPUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BlankCopies(bytes);
    const std::string work = std::string(argv[2]) + ".work";
    if (bytes.empty() || !Save(work, bytes, bytes.size())) {
        std::fprintf(stderr, "cannot read %s or write %s\n", argv[1], work.c_str());
        return 1;
    }
    const std::string wanted = Listing(work);

    // The image keeps its length while blocks are tried, so that no offset moves.
    for (size_t start = 0; start < bytes.size(); start += kBlock) {
        const size_t end = std::min(bytes.size(), start + kBlock);
        if (IsZero(bytes, start, end)) continue;
        std::vector<char> kept(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(end));
        std::fill(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(end), 0);
        Save(work, bytes, bytes.size());
        if (Listing(work) != wanted) std::copy(kept.begin(), kept.end(), bytes.begin() + static_cast<long>(start));
    }
    size_t size = bytes.size();
    while (size > 0 && bytes[size - 1] == 0) --size;
    std::remove(work.c_str());
    if (!Save(argv[2], bytes, size) || Listing(argv[2]) != wanted) {
        std::fprintf(stderr, "the shrunk image lists differently\n");
        return 1;
    }
    std::printf("%s: %zu of %zu bytes\n", argv[2], size, bytes.size());
    return 0;
}
