// Preloaded into a program (LD_PRELOAD), counts its calls of zlib's
// uncompress, through which libewf unpacks each compressed chunk, and at exit
// writes the count to the file that COUNT_UNCOMPRESS_OUT names. bench/ewf.sh
// checks with it that rawtree unpacks each chunk it needs once.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

using Uncompress = int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long);
unsigned long long g_calls = 0;

__attribute__((destructor)) void Report()
{
    const char* path = std::getenv("COUNT_UNCOMPRESS_OUT");
    if (path == nullptr) return;
    if (std::FILE* out = std::fopen(path, "w")) {
        std::fprintf(out, "%llu\n", g_calls);
        std::fclose(out);
    }
}

}  // namespace

extern "C" int uncompress(unsigned char* dest, unsigned long* destLen, const unsigned char* source,
                          unsigned long sourceLen)
{
    static const Uncompress real = reinterpret_cast<Uncompress>(dlsym(RTLD_NEXT, "uncompress"));
    ++g_calls;
    return real(dest, destLen, source, sourceLen);
}
