/*
 * Converts between bytes and Base64 text over two 64-character alphabets, each paired with a
 * byte-to-value table built at compile time. The public functions only pick the alphabet or table.
 * encode works in 3-byte groups and pads the tail with "=". decode reads 4-character quanta, skips
 * line breaks, and accepts padding only at the end of the input.
 */
#include "common/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "fmt/format.h"

namespace tb {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

using DecodeMap = std::array<std::uint8_t, 256>;

// Every byte starts as kInvalid and only the 64 alphabet characters get their index, 0 to 63, so
// 0xff never collides with a real value; "=", CR and LF stay invalid in both tables and decode
// handles them by hand.
constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
    DecodeMap m{};
    for (auto& v : m) {
        v = kInvalid;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        m[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return m;
}

constexpr DecodeMap kStdMap = makeDecodeMap(kStdAlphabet);
constexpr DecodeMap kUrlMap = makeDecodeMap(kUrlAlphabet);

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

tl::unexpected<Error> corrupt(std::size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
}

// Decoded quantum by quantum. A quantum ends early only at padding or at the end of the input;
// whatever follows padding (line breaks aside) is an error at its first byte. The positions
// reported are those the labels' senders already expect, line breaks included in the count.
Result<std::string> decode(std::string_view src, const DecodeMap& map) {
    std::string out;
    // An upper bound on the output: each quantum yields at most 3 bytes, plus room for one more.
    out.reserve(src.size() / 4 * 3 + 3);
    std::size_t si = 0;
    while (si < src.size()) {
        std::array<std::uint8_t, 4> quantum{};
        std::size_t len = 4;
        bool done = false;
        for (std::size_t j = 0; j < 4;) {
            if (si == src.size()) {
                if (j == 0) {
                    return out;
                }
                // Padding is required: a short final quantum is an error.
                return corrupt(si - j);
            }
            const char in = src[si];
            ++si;
            // Alphabet characters fill the quantum; any other byte is a line break (skipped, j
            // unchanged), padding, or an error at that byte.
            const std::uint8_t v = map[static_cast<unsigned char>(in)];
            if (v != kInvalid) {
                quantum[j] = v;
                ++j;
                continue;
            }
            if (isLineBreak(in)) {
                continue;
            }
            if (in != '=') {
                return corrupt(si - 1);
            }
            // Padding after fewer than two characters could not hold a whole byte, so "=" as the
            // first or second character of a quantum is rejected.
            if (j < 2) {
                return corrupt(si - 1);
            }
            if (j == 2) {
                // Two characters need "==": the second "=" may follow line breaks.
                while (si < src.size() && isLineBreak(src[si])) {
                    ++si;
                }
                if (si == src.size()) {
                    return corrupt(src.size());
                }
                if (src[si] != '=') {
                    return corrupt(si - 1);
                }
                ++si;
            }
            // After the padding only line breaks may follow: "TWE=\n" decodes, but "TWE=TWE="
            // fails at byte 4.
            while (si < src.size() && isLineBreak(src[si])) {
                ++si;
            }
            if (si < src.size()) {
                return corrupt(si);
            }
            len = j;
            done = true;
            break;
        }
        // Unread slots stay zero, so a padded quantum still packs cleanly: "TWE=" gives 19, 22, 4,
        // 0, which yields the two bytes "Ma" when len is 3.
        const std::uint32_t val = std::uint32_t{quantum[0]} << 18U |
                                  std::uint32_t{quantum[1]} << 12U |
                                  std::uint32_t{quantum[2]} << 6U | std::uint32_t{quantum[3]};
        out.push_back(static_cast<char>((val >> 16U) & 0xffU));
        if (len >= 3) {
            out.push_back(static_cast<char>((val >> 8U) & 0xffU));
        }
        if (len == 4) {
            out.push_back(static_cast<char>(val & 0xffU));
        }
        if (done) {
            break;
        }
    }
    return out;
}

std::string encode(std::string_view src, std::string_view alphabet) {
    std::string out;
    out.reserve((src.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return std::uint32_t{static_cast<unsigned char>(src[k])}; };
    // Each 3-byte group becomes four 6-bit indexes, high bits first.
    for (; i + 3 <= src.size(); i += 3) {
        const std::uint32_t v = byte(i) << 16U | byte(i + 1) << 8U | byte(i + 2);
        out.push_back(alphabet[(v >> 18U) & 0x3fU]);
        out.push_back(alphabet[(v >> 12U) & 0x3fU]);
        out.push_back(alphabet[(v >> 6U) & 0x3fU]);
        out.push_back(alphabet[v & 0x3fU]);
    }
    const std::size_t rest = src.size() - i;
    if (rest == 0) {
        return out;
    }
    // One or two trailing bytes are zero-extended: "M" (77) gives indexes 19 and 16, so "TQ==",
    // while two bytes add a third character and a single "=".
    std::uint32_t v = byte(i) << 16U;
    if (rest == 2) {
        v |= byte(i + 1) << 8U;
    }
    out.push_back(alphabet[(v >> 18U) & 0x3fU]);
    out.push_back(alphabet[(v >> 12U) & 0x3fU]);
    out.push_back(rest == 2 ? alphabet[(v >> 6U) & 0x3fU] : '=');
    out.push_back('=');
    return out;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view in) { return decode(in, kStdMap); }
std::string EncodeBase64(std::string_view in) { return encode(in, kStdAlphabet); }
Result<std::string> DecodeBase64Url(std::string_view in) { return decode(in, kUrlMap); }
std::string EncodeBase64Url(std::string_view in) { return encode(in, kUrlAlphabet); }

}  // namespace tb
