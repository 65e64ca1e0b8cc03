#include "zpl/zpl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <semaphore>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "zpl/decode.hpp"
#include "zpl/image.hpp"
#include "zpl/zpl_private.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tb::zpl {

namespace {

// Two upper-case hexadecimal digits per byte value.
constexpr std::array<std::array<char, 2>, 256> kHex = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<std::array<char, 2>, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = {kDigits[i >> 4], kDigits[i & 15]};
    }
    return t;
}();

// The repeat-count letters of a run of n: "z" per 400 above 400, then g-z for the twenties,
// then G-Y for the rest; nothing for a single character. Never more letters than n - 1.
char* writeCount(char* d, std::size_t n) {
    if (n < 2) {
        return d;
    }
    if (n > 400) {
        std::memset(d, 'z', n / 400);
        d += n / 400;
        n %= 400;
    }
    if (n >= 20) {
        *d++ = static_cast<char>(102 + n / 20);
        n %= 20;
    }
    if (n >= 1) {
        *d++ = static_cast<char>(70 + n);
    }
    return d;
}

// Readable bytes a run scan needs past the end of its text.
constexpr std::size_t kRunPad = 80;

// Bit k set where s[k] differs from s[k + 1], for k < 64 (reads s[0..64]).
std::uint64_t runEnds(const char* s) noexcept {
#if defined(__SSE2__)
    std::uint64_t same = 0;
    for (int j = 0; j < 64; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j + 1));
        same |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))} << j;
    }
    return ~same;
#else
    std::uint64_t ends = 0;
    for (int k = 0; k < 64; ++k) {
        ends |= std::uint64_t{s[k] != s[k + 1]} << k;
    }
    return ends;
#endif
}

// One run: its count letters and the character. Writes one byte past the end.
char* writeRun(char* d, char c, std::size_t n) noexcept {
    if (n < 20) {
        // Short runs are the bulk of a busy row; no branch that random data could mispredict.
        d[0] = n >= 2 ? static_cast<char>(70 + n) : c;
        d[1] = c;
        return d + (n >= 2 ? 2 : 1);
    }
    d = writeCount(d, n);
    *d++ = c;
    return d;
}

// Writes the runs of s[0..n) (at most n + 1 characters, the last one scratch) to d and
// returns the end. s must have kRunPad writable bytes past n. Run ends are found 64
// characters at a time, so blank stretches cost next to nothing.
char* writeRuns(char* d, char* s, std::size_t n) noexcept {
    if (n == 0) {
        return d;
    }
    s[n] = static_cast<char>(s[n - 1] ^ 1);  // the last character always ends a run
    std::size_t start = 0;
    for (std::size_t base = 0; base < n; base += 64) {
        std::uint64_t ends = runEnds(s + base);
        if (n - base < 64) {
            ends &= (std::uint64_t{1} << (n - base)) - 1;
        }
        while (ends != 0) {
            const std::size_t end = base + static_cast<std::size_t>(std::countr_zero(ends)) + 1;
            ends &= ends - 1;
            d = writeRun(d, s[start], end - start);
            start = end;
        }
    }
    return d;
}

void appendRuns(std::string& out, std::string_view s) {
    std::string text(s.size() + kRunPad, '\0');
    std::memcpy(text.data(), s.data(), s.size());
    const std::size_t at = out.size();
    out.resize(at + s.size() + 1);
    out.resize(
        static_cast<std::size_t>(writeRuns(out.data() + at, text.data(), s.size()) - out.data()));
}

// Length of s without its trailing run of "0" (mark ",") or, failing that, of "F" (mark "!");
// mark is 0 when s ends in neither.
std::size_t bodyLength(std::string_view s, char& mark) {
    std::size_t end = s.size();
    while (end > 0 && s[end - 1] == '0') {
        --end;
    }
    if (end < s.size()) {
        mark = ',';
        return end;
    }
    while (end > 0 && s[end - 1] == 'F') {
        --end;
    }
    mark = end < s.size() ? '!' : '\0';
    return end;
}

// Writes the compressed row (at most hexRow.size() + 2 characters, the last one scratch) to d
// and returns the end; hexRow has kRunPad writable bytes past its end.
char* writeCompressedRow(char* d, char* hexRow, std::size_t size) {
    char mark = '\0';
    const std::size_t body = bodyLength({hexRow, size}, mark);
    d = writeRuns(d, hexRow, body);
    if (mark != '\0') {
        *d++ = mark;
    }
    return d;
}

void appendEncodedImage(std::string& out, const Bitmap& img) {
    if (img.Empty()) {
        return;
    }
    const std::size_t hexSize = img.Stride() * 2;
    std::string hexRow(hexSize + kRunPad, '0');
    std::string row(hexSize + 2, '\0');
    for (int y = 0; y < img.Height(); ++y) {
        const auto bits = img.Row(y);
        if (y > 0 && std::memcmp(bits.data(), img.Row(y - 1).data(), bits.size()) == 0) {
            out.push_back(':');
            continue;
        }
        for (std::size_t i = 0; i < bits.size(); ++i) {
            std::memcpy(&hexRow[2 * i], kHex[bits[i]].data(), 2);
        }
        const char* end = writeCompressedRow(row.data(), hexRow.data(), hexSize);
        out.append(row.data(), static_cast<std::size_t>(end - row.data()));
    }
}

int toDots(double dots) {
    if (std::isnan(dots)) {
        return 0;
    }
    // The int range, written so that both bounds are exact doubles.
    constexpr double kLow = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double kHigh = static_cast<double>(std::numeric_limits<int>::max());
    return static_cast<int>(std::clamp(std::trunc(dots), kLow, kHigh));
}

ImageLabel labelFrom(Result<Bitmap> decoded, double widthInch, double heightInch, int dpi) {
    if (!decoded) {
        TB_LOG("Unable to decode uploaded image");
        return {};
    }
    if (widthInch == 0 || heightInch == 0) {
        widthInch = 4;
        heightInch = 6;
    }
    if (dpi == 0) {
        dpi = 200;
    }
    ImageLabel label;
    label.Image = std::move(*decoded);
    label.Width = toDots(widthInch * dpi);
    label.Height = toDots(heightInch * dpi);
    return label;
}

}  // namespace

std::string compressTrailingZerosOrOnes(std::string_view s) {
    char mark = '\0';
    std::string out(s.substr(0, bodyLength(s, mark)));
    if (mark != '\0') {
        out.push_back(mark);
    }
    return out;
}

std::string compressRepeatingCharacters(std::string_view s) {
    std::string out;
    appendRuns(out, s);
    return out;
}

std::string compress(std::string_view row, std::string_view lastRow) {
    if (row == lastRow) {
        return ":";
    }
    return compressRepeatingCharacters(compressTrailingZerosOrOnes(row));
}

std::string EncodeImage(const Bitmap& img) {
    std::string out;
    appendEncodedImage(out, img);
    return out;
}

void ImageLabel::FitImage() {
    if (!Image || Image->Empty()) {
        return;
    }
    std::int64_t w = Image->Width();
    std::int64_t h = Image->Height();
    if (w < Width && h < Height) {
        return;
    }
    if (w > h) {
        Image = RotateClockwise(*Image);
        std::swap(w, h);
    }
    if ((w < Width && h < Height) || Width <= 0 || Height <= 0) {
        return;
    }
    // The largest size inside the label with the image's proportions; since the image does not
    // fit on at least one side, this never enlarges it.
    const std::int64_t labelW = Width;
    const std::int64_t labelH = Height;
    std::int64_t newW = 0;
    std::int64_t newH = 0;
    if (labelW * h <= labelH * w) {
        newW = labelW;
        newH = std::max<std::int64_t>(1, h * labelW / w);
    } else {
        newW = std::max<std::int64_t>(1, w * labelH / h);
        newH = labelH;
    }
    if (newW != w || newH != h) {
        Image = Resize(*Image, static_cast<int>(newW), static_cast<int>(newH));
    }
}

void ImageLabel::CenterImage() {
    const int w = Image ? Image->Width() : 0;
    const int h = Image ? Image->Height() : 0;
    StartingPosition = {Width / 2 - w / 2, Height / 2 - h / 2};
}

std::string ImageLabel::ZPL() const {
    const Bitmap empty;
    const Bitmap& img = Image ? *Image : empty;
    const std::int64_t bytesPerRow = (static_cast<std::int64_t>(img.Width()) + 7) / 8;
    const std::int64_t byteCount = img.Height() * bytesPerRow;
    std::string out = fmt::format("^XA\n^FO{},{}\n^GFA,{},{},{},", StartingPosition.X,
                                  StartingPosition.Y, byteCount, byteCount, bytesPerRow);
    appendEncodedImage(out, img);
    out += "\n^FS\n^XZ\n";
    return out;
}

ImageLabel NewImageLabel(std::string_view b, double widthInch, double heightInch, int dpi) {
    return labelFrom(DecodeImage(b), widthInch, heightInch, dpi);
}

namespace {

// A conversion at the pixel limit holds tens of MiB for its decoded rows and bitmap: beyond a few
// at once they wait their turn, so that memory stays bounded whatever the number of requests.
int conversionSlots() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1U, static_cast<unsigned>(kMaxConversions)));
}

std::counting_semaphore<kMaxConversions>& conversions() {
    static std::counting_semaphore<kMaxConversions> slots(conversionSlots());
    return slots;
}

class ConversionSlot {
public:
    ConversionSlot() { conversions().acquire(); }
    ~ConversionSlot() { conversions().release(); }
    ConversionSlot(const ConversionSlot&) = delete;
    ConversionSlot& operator=(const ConversionSlot&) = delete;
};

}  // namespace

Result<std::string> RenderImageLabel(std::string_view bytes, const ImageLabelOptions& options) {
    const ConversionSlot slot;
    auto decoded = DecodeImage(bytes);
    if (!decoded) {
        Error why = decoded.error();
        labelFrom(std::move(decoded), 0, 0, 0);
        TB_LOG("{}", why.Message);
        return tl::unexpected(std::move(why));
    }
    ImageLabel label =
        labelFrom(std::move(decoded), options.WidthInch, options.HeightInch, options.Dpi);
    if (LooksLikeUPSImageLabel(*label.Image)) {
        Bitmap cut = TrimWhitespace(*label.Image);
        if (FourXsixRatio(cut.Width(), cut.Height())) {
            label.Image = std::move(cut);
        }
    }
    label.FitImage();
    if (options.StartingPoint) {
        label.StartingPosition = *options.StartingPoint;
    } else {
        label.CenterImage();
    }
    return label.ZPL();
}

}  // namespace tb::zpl
