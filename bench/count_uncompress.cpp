// Preloaded into a program (LD_PRELOAD), counts its calls of zlib's
// uncompress, through which libewf unpacks each compressed chunk, and of
// inflate to the stream's end at once (Z_FINISH), through which rawtree
// inflates each chunk it reads itself (uncompress's own calls of inflate do
// not finish at once, and are not counted), and at exit
// writes the count to the file that COUNT_UNCOMPRESS_OUT names. bench/ewf.sh
// checks with it that rawtree unpacks each chunk it needs once.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using Uncompress = int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long);
using Inflate = int (*)(void*, int);
constexpr int kFinish = 4;  // zlib's Z_FINISH
std::atomic<unsigned long long> g_calls{0};

__attribute__((destructor)) void Report()
{
    const char* path = std::getenv("COUNT_UNCOMPRESS_OUT");
    if (path == nullptr) return;
    if (std::FILE* out = std::fopen(path, "w")) {
        std::fprintf(out, "%llu\n", g_calls.load());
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

extern "C" int inflate(void* stream, int flush)
{
    static const Inflate real = reinterpret_cast<Inflate>(dlsym(RTLD_NEXT, "inflate"));
    if (flush == kFinish) ++g_calls;
    return real(stream, flush);
}
