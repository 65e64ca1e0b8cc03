#include "util/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/signatures.hpp"

namespace tb::util {

using namespace std::string_view_literals;

namespace {

// Only this much of a payload decides its type.
constexpr std::size_t kWindow = 512;

using Algorithm = bool (*)(std::string_view data);

struct Signature {
    std::string_view type;
    std::string_view pattern;
    std::string_view mask;          // per-byte AND applied to the data; empty: all 0xFF
    bool markup = false;            // leading white space skipped first
    bool ignoreCase = false;        // ASCII letters of the pattern match either case
    bool tagTerminated = false;     // a 0x20 or 0x3E must follow the pattern
    Algorithm algorithm = nullptr;  // instead of pattern and mask
};

constexpr Signature html(std::string_view opener) {
    Signature s;
    s.type = "text/html; charset=utf-8";
    s.pattern = opener;
    s.markup = true;
    s.ignoreCase = true;
    s.tagTerminated = true;
    return s;
}

constexpr Signature xml(std::string_view opener) {
    Signature s;
    s.type = "text/xml; charset=utf-8";
    s.pattern = opener;
    s.markup = true;
    return s;
}

constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
    Signature s;
    s.type = type;
    s.pattern = pattern;
    s.mask = mask;
    return s;
}

constexpr Signature exact(std::string_view pattern, std::string_view type) {
    return masked(pattern, {}, type);
}

constexpr Signature algorithm(Algorithm fn, std::string_view type) {
    Signature s;
    s.type = type;
    s.algorithm = fn;
    return s;
}

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

bool isWhitespace(std::uint8_t b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

std::uint32_t bigEndian32(std::string_view s, std::size_t at) {
    return (std::uint32_t{byteAt(s, at)} << 24U) | (std::uint32_t{byteAt(s, at + 1)} << 16U) |
           (std::uint32_t{byteAt(s, at + 2)} << 8U) | std::uint32_t{byteAt(s, at + 3)};
}

// An ISO base media file whose leading "ftyp" box names an "mp4" brand.
bool isMP4(std::string_view s) {
    if (s.size() < 12) {
        return false;
    }
    const std::uint32_t boxSize = bigEndian32(s, 0);
    if (s.size() < boxSize || boxSize % 4 != 0 || s.substr(4, 4) != "ftyp") {
        return false;
    }
    if (s.substr(8, 3) == "mp4") {
        return true;
    }
    for (std::size_t at = 16; at < boxSize; at += 4) {
        if (s.substr(at, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// Length in bytes of the EBML variable-size integer starting at `at`.
std::size_t vintLength(std::string_view s, std::size_t at) {
    constexpr std::size_t kMaxLength = 8;
    unsigned mask = 0x80;
    std::size_t length = 1;
    while (length < kMaxLength && length < s.size() && (byteAt(s, at) & mask) == 0) {
        mask >>= 1U;
        ++length;
    }
    return length;
}

// An EBML header whose DocType element (0x4282) reads "webm", possibly after zero padding.
bool isWebM(std::string_view s) {
    if (!s.starts_with("\x1A\x45\xDF\xA3")) {
        return false;
    }
    for (std::size_t at = 4; at + 1 < s.size() && at < 38; ++at) {
        if (s.substr(at, 2) != "\x42\x82") {
            continue;
        }
        std::size_t pos = at + 2;
        if (pos >= s.size()) {
            return false;
        }
        pos += vintLength(s, pos);
        if (pos + 4 >= s.size()) {
            return false;
        }
        while (pos < s.size() && s[pos] == '\0') {
            ++pos;
        }
        if (s.substr(pos, 4) == "webm") {
            return true;
        }
    }
    return false;
}

// "LP" at offset 34 alone is too weak: a ZPL or EPL text label can hold it there and would then
// be taken for an image. A real EOT header also holds one of the three format versions.
bool isEmbeddedOpenType(std::string_view s) {
    if (s.size() < 36 || s.substr(34, 2) != "LP") {
        return false;
    }
    const std::uint32_t version =
        std::uint32_t{byteAt(s, 8)} | (std::uint32_t{byteAt(s, 9)} << 8U) |
        (std::uint32_t{byteAt(s, 10)} << 16U) | (std::uint32_t{byteAt(s, 11)} << 24U);
    return version == 0x00010000 || version == 0x00020001 || version == 0x00020002;
}

// Tried in order; the first match decides. MP3 streams without an ID3 tag are not recognised:
// they fall through to the binary test like any other unknown data.
constexpr auto kSignatures = std::to_array<Signature>({
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    xml("<?xml"),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    exact("\xFE\xFF", "text/plain; charset=utf-16be"),
    exact("\xFF\xFE", "text/plain; charset=utf-16le"),
    exact("\xEF\xBB\xBF", "text/plain; charset=utf-8"),
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"),
    exact("\x00\x00\x02\x00"sv, "image/vnd.microsoft.icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    // Audio and video.
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00"
           "WAVE"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    algorithm(isMP4, "video/mp4"),
    algorithm(isWebM, "video/webm"),
    // Fonts.
    algorithm(isEmbeddedOpenType, "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    // Archives.
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar \x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("\x00"
          "asm"sv,
          "application/wasm"),
});

bool matches(const Signature& sig, std::string_view data) {
    if (sig.algorithm != nullptr) {
        return sig.algorithm(data);
    }
    if (sig.markup) {
        std::size_t lead = 0;
        while (lead < data.size() && isWhitespace(byteAt(data, lead))) {
            ++lead;
        }
        data.remove_prefix(lead);
    }
    const std::size_t n = sig.pattern.size();
    if (data.size() < n + (sig.tagTerminated ? 1 : 0)) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = byteAt(data, i);
        if (!sig.mask.empty()) {
            b &= byteAt(sig.mask, i);
        } else if (sig.ignoreCase && b >= 'a' && b <= 'z') {
            b = static_cast<std::uint8_t>(b - 'a' + 'A');
        }
        if (b != byteAt(sig.pattern, i)) {
            return false;
        }
    }
    return !sig.tagTerminated || data[n] == ' ' || data[n] == '>';
}

bool isBinaryByte(std::uint8_t b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool containsAny(std::string_view type, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return type.find(p) != type.npos; });
}

}  // namespace

std::string_view SniffContentType(std::string_view contents) {
    const std::string_view data = contents.substr(0, kWindow);
    for (const Signature& sig : kSignatures) {
        if (matches(sig, data)) {
            return sig.type;
        }
    }
    if (std::none_of(data.begin(), data.end(),
                     [](char c) { return isBinaryByte(static_cast<std::uint8_t>(c)); })) {
        return "text/plain; charset=utf-8";
    }
    return "application/octet-stream";
}

bool IsPDFFile(std::string_view contents) {
    return containsAny(SniffContentType(contents), {"application/pdf", "application/postscript"});
}

namespace {

// A BMP file header followed by a known info-header size with one colour plane: "BM" alone also
// starts ordinary words.
bool plausibleBmp(std::string_view s) {
    if (s.size() < 28 || s.substr(0, 2) != "BM") {
        return false;
    }
    const auto le = [s](std::size_t at, std::size_t n) {
        std::uint32_t v = 0;
        for (std::size_t i = n; i-- > 0;) {
            v = v << 8U | static_cast<std::uint8_t>(s[at + i]);
        }
        return v;
    };
    const std::uint32_t infoSize = le(14, 4);
    const std::uint32_t planes = infoSize == 12 ? le(22, 2) : le(26, 2);
    return (infoSize == 12 || infoSize == 40 || infoSize == 52 || infoSize == 56 ||
            infoSize == 64 || infoSize == 108 || infoSize == 124) &&
           planes == 1;
}

}  // namespace

bool IsImageFile(std::string_view contents) {
    // TIFF has no entry in the sniffing table (its header holds zero bytes, so it would pass for
    // unknown binary), yet the label image decoder reads it.
    if (HasTiffSignature(contents)) {
        return true;
    }
    const std::string_view type = SniffContentType(contents);
    return type == "image/png" || type == "image/jpeg" || type == "image/gif" ||
           (type == "image/bmp" && plausibleBmp(contents));
}

bool IsForeignData(std::string_view contents) {
    if (IsImageFile(contents) || IsPDFFile(contents)) {
        return false;
    }
    const std::string_view type = SniffContentType(contents);
    if (type == "image/bmp") {
        // "BM" that starts no bitmap: a text label is printer language like any other text.
        const std::string_view data = contents.substr(0, kWindow);
        return std::any_of(data.begin(), data.end(),
                           [](char c) { return isBinaryByte(static_cast<std::uint8_t>(c)); });
    }
    // Text (XML included) and unknown binary are printer language.
    return !containsAny(type, {"text/", "application/octet-stream"});
}

}  // namespace tb::util
