// zlib's streams and checksum, as the forms that deflate their units use
// them: a stream kept per thread, and Adler-32 computed 32 bytes at a time.
#include "media/zlib_streams.h"

#include <zlib.h>

#include <algorithm>

#include "media/byte_span.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__)
namespace {

// Adler-32 in blocks of 32 bytes: each block adds the sum of its bytes to a,
// and to b 32 times the a before it plus its bytes weighted 32 down to 1.
// Blocks go in runs short enough that no lane overflows before the modulo.
__attribute__((target("ssse3"))) uint32_t Adler32Blocks(uint32_t adler, const uint8_t*& bytes, size_t& size)
{
    constexpr uint32_t kBase = 65521;
    constexpr size_t kMostBlocks = 5552 / 32;
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    const __m128i weightsHigh = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i weightsLow = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    size_t blocks = size / 32;
    size -= blocks * 32;
    while (blocks > 0) {
        const size_t run = std::min(blocks, kMostBlocks);
        blocks -= run;
        __m128i before = _mm_set_epi32(0, 0, 0, static_cast<int>(a * run));  // the a each block starts with
        __m128i sums = _mm_setzero_si128();
        __m128i weighted = _mm_set_epi32(0, 0, 0, static_cast<int>(b));
        for (size_t i = 0; i < run; ++i, bytes += 32) {
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
            before = _mm_add_epi32(before, sums);
            sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_sad_epu8(high, zero), _mm_sad_epu8(low, zero)));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(high, weightsHigh), ones));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(low, weightsLow), ones));
        }
        weighted = _mm_add_epi32(weighted, _mm_slli_epi32(before, 5));
        sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1)));
        sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
        weighted = _mm_add_epi32(weighted, _mm_shuffle_epi32(weighted, _MM_SHUFFLE(2, 3, 0, 1)));
        weighted = _mm_add_epi32(weighted, _mm_shuffle_epi32(weighted, _MM_SHUFFLE(1, 0, 3, 2)));
        a = (a + static_cast<uint32_t>(_mm_cvtsi128_si32(sums))) % kBase;
        b = static_cast<uint32_t>(_mm_cvtsi128_si32(weighted)) % kBase;
    }
    return b << 16 | a;
}

__attribute__((target("avx2"))) uint32_t LaneSum(__m256i lanes)
{
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

// As Adler32Blocks, a block to a 32-byte load: about half the time, which
// the checks of uncompressed chunks and of inflated ones add up to.
__attribute__((target("avx2"))) uint32_t Adler32WideBlocks(uint32_t adler, const uint8_t*& bytes, size_t& size)
{
    constexpr uint32_t kBase = 65521;
    constexpr size_t kMostBlocks = 5552 / 32;
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    size_t blocks = size / 32;
    size -= blocks * 32;
    while (blocks > 0) {
        const size_t run = std::min(blocks, kMostBlocks);
        blocks -= run;
        // Lane 0 starts with the a and b before the run; the sums wrap, but
        // their total is below 2^32, which the run's length keeps it to.
        __m256i before = _mm256_setr_epi32(static_cast<int>(a * run), 0, 0, 0, 0, 0, 0, 0);
        __m256i sums = _mm256_setzero_si256();
        __m256i weighted = _mm256_setr_epi32(static_cast<int>(b), 0, 0, 0, 0, 0, 0, 0);
        for (size_t i = 0; i < run; ++i, bytes += 32) {
            const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
            before = _mm256_add_epi32(before, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(block, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(block, weights), ones));
        }
        weighted = _mm256_add_epi32(weighted, _mm256_slli_epi32(before, 5));
        a = (a + LaneSum(sums)) % kBase;
        b = LaneSum(weighted) % kBase;
    }
    return b << 16 | a;
}

}  // namespace
#endif

uint32_t Adler32(const uint8_t* bytes, size_t size)
{
    uint32_t adler = static_cast<uint32_t>(adler32(0, nullptr, 0));
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    static const bool blocks = __builtin_cpu_supports("ssse3");
    if (wide) adler = Adler32WideBlocks(adler, bytes, size);
    else if (blocks) adler = Adler32Blocks(adler, bytes, size);
#endif
    // What is left, fewer than 32 bytes unless the processor cannot.
    return static_cast<uint32_t>(adler32(adler, bytes, static_cast<uInt>(size)));
}

namespace {

// This thread's raw deflate stream, set up once and reset for each unit.
z_stream* RawStream()
{
    struct Stream {
        z_stream z{};
        bool ready = false;
        ~Stream()
        {
            if (ready) inflateEnd(&z);
        }
    };
    thread_local Stream stream;
    if (!stream.ready) {
        if (inflateInit2(&stream.z, -MAX_WBITS) != Z_OK) return nullptr;
        stream.ready = true;
    } else if (inflateReset(&stream.z) != Z_OK) {
        return nullptr;
    }
    return &stream.z;
}

// Inflates raw deflate to its end; the stored bytes it left unused are
// returned through left.
bool InflateRaw(const uint8_t* stored, size_t storedBytes, uint8_t* out, size_t room, size_t& made, size_t& left)
{
    if (storedBytes > UINT32_MAX || room > UINT32_MAX) return false;
    z_stream* z = RawStream();
    if (z == nullptr) return false;
    z->next_in = const_cast<Bytef*>(stored);
    z->avail_in = static_cast<uInt>(storedBytes);
    z->next_out = out;
    z->avail_out = static_cast<uInt>(room);
    if (inflate(z, Z_FINISH) != Z_STREAM_END) return false;
    made = room - z->avail_out;
    left = z->avail_in;
    return true;
}

}  // namespace

bool InflateRawDeflate(const uint8_t* stored, size_t storedBytes, uint8_t* out, size_t room, size_t& made)
{
    size_t left = 0;
    return InflateRaw(stored, storedBytes, out, room, made, left);
}

bool InflateZlibStream(const uint8_t* stored, size_t storedBytes, uint8_t* out, size_t room, size_t& made)
{
    constexpr size_t kHeader = 2, kTrailer = 4;
    if (storedBytes < kHeader + kTrailer) return false;
    const unsigned method = stored[0], flags = stored[1];
    // Deflate, a window of 32 KiB or less, no preset dictionary.
    if ((method & 0x0F) != 8 || (method >> 4) > 7 || (method * 256 + flags) % 31 != 0 || (flags & 0x20) != 0)
        return false;
    size_t left = 0;
    if (!InflateRaw(stored + kHeader, storedBytes - kHeader, out, room, made, left) || left < kTrailer) return false;
    const size_t trailer = storedBytes - left;
    return Adler32(out, made) == LoadU32BigEndian({stored + trailer, kTrailer}, 0);
}
