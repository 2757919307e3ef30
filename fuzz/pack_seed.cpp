// Packs files that the real tools wrote into one fuzz input (fuzz/input_marks.h):
// the image, then each other file under its own name, for the fuzz target to
// lay out beside it; every run of zero sectors long enough to pay is a hole
// mark, so that a container whose structures lie megabytes apart (a VHD's
// footer, a VHDX's regions) stays within the fuzzer's longest input.
//
// With --vhd-child, IMAGE is a dynamic VHD turned first into a differencing
// one whose parent is the FILE after it (qemu-img makes no such VHD): its
// footer's disk type and the header's parent identifier, time stamp and name.
//
// Usage: fuzz_pack_seed [--vhd-child] OUTPUT IMAGE [FILE...]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/input_marks.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kShortestHole = 8;  // sectors: a mark and its count take 12 bytes

bool Load(const char* path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool ZeroSector(const std::vector<uint8_t>& bytes, size_t at)
{
    if (at + kSector > bytes.size()) return false;
    for (size_t i = at; i < at + kSector; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

void Pack(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out)
{
    size_t at = 0;
    while (at < bytes.size()) {
        size_t run = 0;
        while (run < UINT32_MAX && ZeroSector(bytes, at + run * kSector)) ++run;
        if (run >= kShortestHole) {
            out.insert(out.end(), kHoleMark, kHoleMark + sizeof kHoleMark);
            for (unsigned shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(run >> shift));
            at += run * kSector;
            continue;
        }
        const size_t end = std::min(bytes.size(), at + (run + 1) * kSector);
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
}

std::string BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

uint64_t LoadBigEndian(const std::vector<uint8_t>& bytes, size_t at, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes.at(at + i);
    return value;
}

void StoreBigEndian(std::vector<uint8_t>& bytes, size_t at, size_t size, uint64_t value)
{
    for (size_t i = size; i-- > 0; value >>= 8) bytes.at(at + i) = static_cast<uint8_t>(value);
}

void StoreVhdChecksum(std::vector<uint8_t>& bytes, size_t at, size_t size, size_t checksumAt)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        if (i < checksumAt || i >= checksumAt + 4) sum += bytes.at(at + i);
    StoreBigEndian(bytes, at + checksumAt, 4, ~sum);
}

bool MakeVhdChild(std::vector<uint8_t>& child, const std::vector<uint8_t>& parent, const std::string& parentName)
{
    constexpr size_t kFooter = 512, kHeader = 1024, kDifferencing = 4;
    if (child.size() < 2 * kFooter + kHeader || parent.size() < kFooter) return false;
    for (const size_t footer : {size_t{0}, child.size() - kFooter}) {
        StoreBigEndian(child, footer + 60, 4, kDifferencing);
        StoreVhdChecksum(child, footer, kFooter, 64);
    }
    const size_t parentFooter = parent.size() - kFooter;
    std::copy_n(parent.begin() + static_cast<std::ptrdiff_t>(parentFooter + 68), 16, child.begin() + kFooter + 40);
    StoreBigEndian(child, kFooter + 56, 4, LoadBigEndian(parent, parentFooter + 24, 4));
    std::fill_n(child.begin() + kFooter + 64, 512, 0);
    for (size_t i = 0; i < parentName.size() && i < 256; ++i)
        child.at(kFooter + 64 + 2 * i + 1) = static_cast<uint8_t>(parentName[i]);
    StoreVhdChecksum(child, kFooter, kHeader, 36);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool vhdChild = argc > 1 && std::strcmp(argv[1], "--vhd-child") == 0;
    if (vhdChild) {
        ++argv;
        --argc;
    }
    if (argc < 3 || (vhdChild && argc < 4)) {
        std::fprintf(stderr, "usage: fuzz_pack_seed [--vhd-child] OUTPUT IMAGE [FILE...]\n");
        return 2;
    }
    std::vector<uint8_t> out;
    for (int i = 2; i < argc; ++i) {
        std::vector<uint8_t> bytes;
        if (!Load(argv[i], bytes)) {
            std::fprintf(stderr, "fuzz_pack_seed: cannot read %s\n", argv[i]);
            return 1;
        }
        if (i == 2 && vhdChild) {
            std::vector<uint8_t> parent;
            if (!Load(argv[3], parent) || !MakeVhdChild(bytes, parent, BaseName(argv[3]))) {
                std::fprintf(stderr, "fuzz_pack_seed: cannot make %s a child of %s\n", argv[2], argv[3]);
                return 1;
            }
        }
        if (i > 2) {
            const std::string name = BaseName(argv[i]);
            out.insert(out.end(), kFileMark, kFileMark + sizeof kFileMark);
            out.insert(out.end(), name.begin(), name.end());
            out.push_back(0);
        }
        Pack(bytes, out);
    }
    std::ofstream file(argv[1], std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return file ? 0 : 1;
}
