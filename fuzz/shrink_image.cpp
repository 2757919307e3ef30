// Shrinks a real volume image into a fuzzing seed: every 4 KiB block whose
// bytes the listing does not depend on is zeroed, and the image is cut after
// the last block that is left. The listing of the result equals the original's.
//
// Usage: fuzz_shrink_image IMAGE OUTPUT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

constexpr size_t kBlock = 4096;

std::string Listing(const std::string& imagePath)
{
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    RunRawtree(imagePath.c_str(), out);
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE OUTPUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
