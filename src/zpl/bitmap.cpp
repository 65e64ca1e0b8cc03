#include "zpl/bitmap.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tb::zpl {

namespace {

std::size_t toSize(int v) { return static_cast<std::size_t>(std::max(v, 0)); }

std::uint8_t bitOf(int x) {
    return static_cast<std::uint8_t>(0x80U >> (static_cast<unsigned>(x) & 7U));
}

}  // namespace

Bitmap::Bitmap(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      stride_((toSize(width) + 7) / 8),
      bits_(stride_ * toSize(height)) {}

bool Bitmap::Black(int x, int y) const noexcept {
    return (bits_[toSize(y) * stride_ + toSize(x) / 8] & bitOf(x)) != 0;
}

void Bitmap::Set(int x, int y, bool black) noexcept {
    std::uint8_t& b = bits_[toSize(y) * stride_ + toSize(x) / 8];
    if (black) {
        b = static_cast<std::uint8_t>(b | bitOf(x));
    } else {
        b = static_cast<std::uint8_t>(b & ~bitOf(x));
    }
}

std::span<const std::uint8_t> Bitmap::Row(int y) const noexcept {
    return {bits_.data() + toSize(y) * stride_, stride_};
}

std::span<std::uint8_t> Bitmap::Row(int y) noexcept {
    return {bits_.data() + toSize(y) * stride_, stride_};
}

namespace {

#if defined(__SSE2__)

// Transposes a 16 × 16 byte matrix: out[c] byte k = in[k] byte c. Four rounds of interleaving
// ever wider units.
void transpose16(const __m128i in[16], __m128i out[16]) {
    __m128i a[16];
    __m128i b[16];
    for (int k = 0; k < 8; ++k) {
        a[2 * k] = _mm_unpacklo_epi8(in[2 * k], in[2 * k + 1]);
        a[2 * k + 1] = _mm_unpackhi_epi8(in[2 * k], in[2 * k + 1]);
    }
    for (int q = 0; q < 4; ++q) {  // rows 4q..4q+3
        b[4 * q] = _mm_unpacklo_epi16(a[4 * q], a[4 * q + 2]);
        b[4 * q + 1] = _mm_unpackhi_epi16(a[4 * q], a[4 * q + 2]);
        b[4 * q + 2] = _mm_unpacklo_epi16(a[4 * q + 1], a[4 * q + 3]);
        b[4 * q + 3] = _mm_unpackhi_epi16(a[4 * q + 1], a[4 * q + 3]);
    }
    for (int h = 0; h < 2; ++h) {  // rows 8h..8h+7
        for (int p = 0; p < 4; ++p) {
            a[8 * h + 2 * p] = _mm_unpacklo_epi32(b[8 * h + p], b[8 * h + 4 + p]);
            a[8 * h + 2 * p + 1] = _mm_unpackhi_epi32(b[8 * h + p], b[8 * h + 4 + p]);
        }
    }
    for (int p = 0; p < 8; ++p) {
        out[2 * p] = _mm_unpacklo_epi64(a[p], a[p + 8]);
        out[2 * p + 1] = _mm_unpackhi_epi64(a[p], a[p + 8]);
    }
}

#else

// Transposes an 8 × 8 bit matrix held row 0 in the most significant byte, column 0 in each
// byte's most significant bit (three rounds of swapping ever smaller off-diagonal blocks).
std::uint64_t transpose8(std::uint64_t x) {
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

#endif

}  // namespace

Bitmap RotateClockwise(const Bitmap& src) {
    const int w = src.Width();
    const int h = src.Height();
    Bitmap dst(h, w);
    const std::size_t srcStride = src.Stride();
    const std::size_t dstStride = dst.Stride();
    // Destination pixel (dx, dy) is source pixel (dy, h - 1 - dx): destination row dy is
    // source column dy read from the bottom up.
#if defined(__SSE2__)
    // Sixteen source rows and sixteen source bytes at a time. Transposed, each vector holds one
    // source byte down the sixteen rows, and its top bits (movemask, then doubled to bring up
    // the next bit) are one source column: two destination bytes, the bottom row leftmost.
    // Source bytes outermost: the 128 destination rows they become stay in cache while they
    // are filled from left to right.
    for (std::size_t i0 = 0; i0 < srcStride; i0 += 16) {
        for (std::size_t jj = 0; 16 * jj < toSize(h); ++jj) {
            const auto base = static_cast<std::int64_t>(h) - 16 * static_cast<std::int64_t>(jj + 1);
            __m128i rows[16];
            for (std::int64_t k = 0; k < 16; ++k) {
                alignas(16) std::uint8_t part[16] = {};
                const std::uint8_t* from = part;
                if (base + k >= 0) {
                    const std::uint8_t* row = src.Row(static_cast<int>(base + k)).data() + i0;
                    if (i0 + 16 <= srcStride) {
                        from = row;
                    } else {
                        std::memcpy(part, row, srcStride - i0);
                    }
                }
                rows[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            }
            __m128i columns[16];
            transpose16(rows, columns);
            for (std::size_t c = 0; c < 16 && i0 + c < srcStride; ++c) {
                __m128i v = columns[c];
                for (std::size_t m = 0; m < 8; ++m) {
                    const std::size_t dy = 8 * (i0 + c) + m;
                    if (dy >= toSize(w)) {
                        break;
                    }
                    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(v));
                    v = _mm_add_epi8(v, v);
                    std::uint8_t* out = dst.Row(static_cast<int>(dy)).data() + 2 * jj;
                    out[0] = static_cast<std::uint8_t>(bits >> 8);
                    if (2 * jj + 1 < dstStride) {
                        out[1] = static_cast<std::uint8_t>(bits);
                    }
                }
            }
        }
    }
#else
    // Eight destination columns (one byte) come from eight source rows; with eight source
    // columns they form an 8 × 8 bit block that is transposed as a whole.
    for (std::size_t j = 0; j < dstStride; ++j) {
        const std::uint8_t* rows[8] = {};
        for (std::size_t k = 0; k < 8; ++k) {
            const auto sy = static_cast<std::int64_t>(h) - 1 - static_cast<std::int64_t>(8 * j + k);
            rows[k] = sy >= 0 ? src.Row(static_cast<int>(sy)).data() : nullptr;
        }
        for (std::size_t i = 0; i < srcStride; ++i) {
            std::uint64_t block = 0;  // source row k in byte 7 - k
            for (std::size_t k = 0; k < 8; ++k) {
                block = block << 8 | (rows[k] != nullptr ? rows[k][i] : 0U);
            }
            if (block == 0) {
                continue;  // the destination starts white
            }
            block = transpose8(block);
            const std::size_t first = 8 * i;
            for (std::size_t m = 0; m < 8 && first + m < toSize(w); ++m) {
                dst.Row(static_cast<int>(first + m))[j] =
                    static_cast<std::uint8_t>(block >> (8 * (7 - m)));
            }
        }
    }
#endif
    return dst;
}

Bitmap Resize(const Bitmap& src, int width, int height) {
    if (width < 1 || height < 1 || src.Empty()) {
        return {};
    }
    Bitmap dst(width, height);
    const auto sw = static_cast<std::int64_t>(src.Width());
    const auto sh = static_cast<std::int64_t>(src.Height());
    // Pixel centres: destination x covers [x, x+1), its centre x + 1/2 maps to
    // (x + 1/2) · sw / width in the source, and the pixel containing that point is taken.
    std::vector<int> column(toSize(width));
    for (int x = 0; x < width; ++x) {
        column[toSize(x)] =
            static_cast<int>((2 * x + 1) * sw / (2 * static_cast<std::int64_t>(width)));
    }
    int lastSourceRow = -1;
    for (int y = 0; y < height; ++y) {
        const int sy = static_cast<int>((2 * y + 1) * sh / (2 * static_cast<std::int64_t>(height)));
        auto out = dst.Row(y);
        if (sy == lastSourceRow) {
            const auto prev = dst.Row(y - 1);
            std::memcpy(out.data(), prev.data(), out.size());
            continue;
        }
        lastSourceRow = sy;
        const auto in = src.Row(sy);
        for (int x = 0; x < width; ++x) {
            const int sx = column[toSize(x)];
            if ((in[toSize(sx) / 8] & bitOf(sx)) != 0) {
                out[toSize(x) / 8] = static_cast<std::uint8_t>(out[toSize(x) / 8] | bitOf(x));
            }
        }
    }
    return dst;
}

Bitmap Crop(const Bitmap& src, int left, int top, int right, int bottom) {
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, src.Width());
    bottom = std::min(bottom, src.Height());
    if (right <= left || bottom <= top) {
        return {};
    }
    Bitmap dst(right - left, bottom - top);
    const unsigned shift = static_cast<unsigned>(left) & 7U;
    const std::size_t first = toSize(left) / 8;
    for (int y = top; y < bottom; ++y) {
        const auto in = src.Row(y);
        auto out = dst.Row(y - top);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const unsigned hi = in[first + i];
            const unsigned lo = first + i + 1 < in.size() ? in[first + i + 1] : 0U;
            out[i] = static_cast<std::uint8_t>(((hi << 8 | lo) << shift) >> 8);
        }
        // Clear what lies beyond the new right edge.
        const int rem = dst.Width() % 8;
        if (rem != 0) {
            out[out.size() - 1] = static_cast<std::uint8_t>(
                out[out.size() - 1] & (0xFF00U >> static_cast<unsigned>(rem)));
        }
    }
    return dst;
}

}  // namespace tb::zpl
