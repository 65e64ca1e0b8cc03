// Rows of decoded pixels to packed black-and-white bytes. This runs for every pixel of every
// label, so the common layouts have SSE2 paths that decide sixteen pixels at a time; the rest,
// and other machines, go through one mask byte per pixel in loops the compiler vectorises.
// Every path computes exactly the rule of blackStraight8 / blackOnPaper.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "zpl/decode_private.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TB_ZPL_AVX2_CLONES 1
#endif

namespace tb::zpl {

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
// Where the bytes at offsets 0, 1, 2 and 3 sit in a 32-bit word loaded from memory.
constexpr unsigned kShift0 = kLittleEndian ? 0 : 24;
constexpr unsigned kShift1 = kLittleEndian ? 8 : 16;
constexpr unsigned kShift2 = kLittleEndian ? 16 : 8;
constexpr unsigned kShift3 = kLittleEndian ? 24 : 0;

std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sum of the bytes at offsets 0, 1 and 2 of a word: R + G + B in whichever order they come.
std::uint32_t sum3(std::uint32_t v) noexcept {
    return ((v >> kShift0) & 255) + ((v >> kShift1) & 255) + ((v >> kShift2) & 255);
}

// Eight mask bytes, the first the leftmost pixel, as one packed byte: the multiplication moves
// byte i's low bit to bit 63 - i without any two partial products meeting.
std::uint8_t packEight(const std::uint8_t* mask) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, mask, sizeof v);
    if constexpr (!kLittleEndian) {
        v = __builtin_bswap64(v);
    }
    return static_cast<std::uint8_t>((v * 0x8040201008040201ULL) >> 56);
}

// ---- one mask byte per pixel --------------------------------------------------------------

void maskGrey8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px, int n) noexcept {
    for (int k = 0; k < n; ++k) {
        mask[k] = px[k] <= kBlackSum8 / 3 ? 1 : 0;
    }
}

void maskGreyAlpha8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px,
                    int n) noexcept {
    for (int k = 0; k < n; ++k) {
        const std::uint16_t a = px[2 * k + 1];
        const std::uint32_t sum = 3U * premultiply8(px[2 * k], a) + 771 * (255U - a);
        mask[k] = sum <= kBlackSum16 ? 1 : 0;
    }
}

void maskRGB8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px, int n) noexcept {
    for (int k = 0; k < n; ++k) {
        const std::uint8_t* p = px + 3 * k;
        mask[k] = std::uint32_t{p[0]} + p[1] + p[2] <= kBlackSum8 ? 1 : 0;
    }
}

void maskRGBX8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px, int n) noexcept {
    for (int k = 0; k < n; ++k) {
        mask[k] = sum3(load32(px + 4 * k)) <= kBlackSum8 ? 1 : 0;
    }
}

void maskRGBA8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px, int n) noexcept {
    // Label images are mostly opaque or fully transparent, where nothing needs premultiplying:
    // alpha 255 keeps the colour, alpha 0 is paper.
    unsigned partial = 0;
    for (int k = 0; k < n; ++k) {
        const auto a = static_cast<std::uint8_t>(px[4 * k + 3] - 1);
        partial |= a < 254 ? 1U : 0U;
    }
    if (partial == 0) {
        for (int k = 0; k < n; ++k) {
            const std::uint32_t v = load32(px + 4 * k);
            mask[k] = sum3(v) <= kBlackSum8 && (v >> kShift3 & 255) == 255 ? 1 : 0;
        }
        return;
    }
    for (int k = 0; k < n; ++k) {
        const std::uint32_t v = load32(px + 4 * k);
        const auto channel = [v](unsigned shift) {
            return static_cast<std::uint16_t>((v >> shift) & 255);
        };
        const std::uint16_t a = channel(kShift3);
        const std::uint32_t sum = std::uint32_t{premultiply8(channel(kShift0), a)} +
                                  premultiply8(channel(kShift1), a) +
                                  premultiply8(channel(kShift2), a) + 771 * (255U - a);
        mask[k] = sum <= kBlackSum16 ? 1 : 0;
    }
}

using MaskFn = void (*)(std::uint8_t*, const std::uint8_t*, int) noexcept;

// Pixels from..width-1 (from a multiple of 8) through a mask function.
void packFrom(std::span<std::uint8_t> out, const std::uint8_t* px, int bytesPerPixel, int from,
              int width, MaskFn mask) noexcept {
    std::uint8_t m[kMaskChunk];
    for (int x = from; x < width; x += kMaskChunk) {
        const int n = std::min(kMaskChunk, width - x);
        mask(m, px + static_cast<std::ptrdiff_t>(x) * bytesPerPixel, n);
        packMask(out.data() + x / 8, m, n);
    }
}

#if defined(__SSE2__)

// Bit i of a 16-pixel movemask is pixel i; in the raster the leftmost pixel is the high bit.
constexpr std::array<std::uint8_t, 256> kReversed = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b) {
            r |= ((i >> b) & 1U) << (7 - b);
        }
        t[i] = static_cast<std::uint8_t>(r);
    }
    return t;
}();

void storeBits(std::uint8_t* out, unsigned black) noexcept {
    out[0] = kReversed[black & 255];
    out[1] = kReversed[(black >> 8) & 255];
}

__m128i load128(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Per 32-bit lane, the sum of its bytes 0, 1 and 2: (b0 | b2 << 16) + b1 in 16-bit halves,
// then the halves added by pmaddwd.
__m128i sum3x4(__m128i v) noexcept {
    const __m128i t = _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi32(0x00FF00FF)),
                                    _mm_and_si128(_mm_srli_epi32(v, 8), _mm_set1_epi32(0xFF)));
    return _mm_madd_epi16(t, _mm_set1_epi16(1));
}

// One bit per lane of four 32-bit lane masks (all ones or zero), pixel order.
unsigned bits16(__m128i m0, __m128i m1, __m128i m2, __m128i m3) noexcept {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3))));
}

// Black bits of sixteen pixels from their colour sums.
unsigned blackOfSums(__m128i s0, __m128i s1, __m128i s2, __m128i s3) noexcept {
    const __m128i limit = _mm_set1_epi16(static_cast<short>(kBlackSum8));
    const __m128i white = _mm_packs_epi16(_mm_cmpgt_epi16(_mm_packs_epi32(s0, s1), limit),
                                          _mm_cmpgt_epi16(_mm_packs_epi32(s2, s3), limit));
    return ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFU;
}

// Four pixels of 3 bytes from 16 readable bytes, one to a 32-bit lane (its fourth byte the
// next pixel's first, ignored).
__m128i spreadRGB(__m128i x) noexcept {
    const __m128i p01 = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
    const __m128i p23 = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
    return _mm_unpacklo_epi64(p01, p23);
}

#endif

#if defined(TB_ZPL_AVX2_CLONES)

// The sums of sum3x4 for eight pixels: pmaddubsw adds byte pairs with weights 1, 1 and 1, 0
// (R + G, B), pmaddwd the two halves.
[[gnu::target("avx2")]] __m256i sum3x8(const std::uint8_t* p) noexcept {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x00010101));
    return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

// 32 pixels a step. The packs work within 128-bit lanes, so four-pixel groups come out as
// 0, 2, 4, 6, 1, 3, 5, 7 and are put back in order before the movemask.
[[gnu::target("avx2")]] int packRGBX8Avx2(std::span<std::uint8_t> out, const std::uint8_t* px,
                                          int width) noexcept {
    const __m256i limit = _mm256_set1_epi16(static_cast<short>(kBlackSum8));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const std::uint8_t* p = px + 4 * x;
        const __m256i white = _mm256_packs_epi16(
            _mm256_cmpgt_epi16(_mm256_packs_epi32(sum3x8(p), sum3x8(p + 32)), limit),
            _mm256_cmpgt_epi16(_mm256_packs_epi32(sum3x8(p + 64), sum3x8(p + 96)), limit));
        const auto black = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_permutevar8x32_epi32(white, order)));
        storeBits(out.data() + x / 8, black & 0xFFFFU);
        storeBits(out.data() + x / 8 + 2, black >> 16);
    }
    return x;
}

bool haveAvx2() noexcept {
    // Set once, by the first caller; C++ guarantees that initialisation is thread-safe.
    static const bool have = __builtin_cpu_supports("avx2") != 0;
    return have;
}

#endif

}  // namespace

void packMask(std::uint8_t* out, const std::uint8_t* mask, int n) noexcept {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        out[i / 8] = packEight(mask + i);
    }
    if (i < n) {
        std::uint8_t last[8] = {};
        std::memcpy(last, mask + i, static_cast<std::size_t>(n - i));
        out[i / 8] = packEight(last);
    }
}

void packGrey8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept {
    int x = 0;
#if defined(__SSE2__)
    // Grey 0-127 prints: the pixels whose top bit is clear.
    for (; x + 16 <= width; x += 16) {
        storeBits(out.data() + x / 8,
                  ~static_cast<unsigned>(_mm_movemask_epi8(load128(px + x))) & 0xFFFFU);
    }
#endif
    packFrom(out, px, 1, x, width, maskGrey8);
}

void packGreyAlpha8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept {
    packFrom(out, px, 2, 0, width, maskGreyAlpha8);
}

void packRGB8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept {
    int x = 0;
#if defined(__SSE2__)
    // The last of the four loads reaches 4 bytes past the 16 pixels.
    for (; 3 * (x + 16) + 4 <= 3 * width; x += 16) {
        const std::uint8_t* p = px + 3 * x;
        storeBits(
            out.data() + x / 8,
            blackOfSums(sum3x4(spreadRGB(load128(p))), sum3x4(spreadRGB(load128(p + 12))),
                        sum3x4(spreadRGB(load128(p + 24))), sum3x4(spreadRGB(load128(p + 36)))));
    }
#endif
    packFrom(out, px, 3, x, width, maskRGB8);
}

void packRGBX8Baseline(std::span<std::uint8_t> out, const std::uint8_t* px, int width,
                       int from) noexcept {
    int x = from;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16) {
        const std::uint8_t* p = px + 4 * x;
        storeBits(out.data() + x / 8,
                  blackOfSums(sum3x4(load128(p)), sum3x4(load128(p + 16)), sum3x4(load128(p + 32)),
                              sum3x4(load128(p + 48))));
    }
#endif
    packFrom(out, px, 4, x, width, maskRGBX8);
}

void packRGBX8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept {
    int x = 0;
#if defined(TB_ZPL_AVX2_CLONES)
    // Every JPEG pixel passes here, and the decoder itself is already at the floor: twice the
    // width halves what is left.
    if (haveAvx2()) {
        x = packRGBX8Avx2(out, px, width);
    }
#endif
    packRGBX8Baseline(out, px, width, x);
}

void packRGBA8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept {
    int x = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000U));
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16) {
        const std::uint8_t* p = px + 4 * x;
        const __m128i v[4] = {load128(p), load128(p + 16), load128(p + 32), load128(p + 48)};
        __m128i opaque[4];
        __m128i clear[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i a = _mm_and_si128(v[i], alpha);
            opaque[i] = _mm_cmpeq_epi32(a, alpha);
            clear[i] = _mm_cmpeq_epi32(a, zero);
        }
        const unsigned solid = bits16(opaque[0], opaque[1], opaque[2], opaque[3]);
        const unsigned paper = bits16(clear[0], clear[1], clear[2], clear[3]);
        if ((solid | paper) != 0xFFFFU) {
            // Some alpha between 0 and 255: these sixteen take the premultiplying path.
            std::uint8_t m[16];
            maskRGBA8(m, p, 16);
            packMask(out.data() + x / 8, m, 16);
            continue;
        }
        storeBits(out.data() + x / 8,
                  solid & blackOfSums(sum3x4(v[0]), sum3x4(v[1]), sum3x4(v[2]), sum3x4(v[3])));
    }
#endif
    packFrom(out, px, 4, x, width, maskRGBA8);
}

void packRGBA16(std::span<std::uint8_t> out, const std::uint16_t* px, int width) {
    packRow(out, width, [px](int x) {
        const std::uint16_t* p = px + static_cast<std::size_t>(x) * 4;
        return blackStraight16(p[0], p[1], p[2], p[3]);
    });
}

}  // namespace tb::zpl
