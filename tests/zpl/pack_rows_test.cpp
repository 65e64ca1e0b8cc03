// The black/white rule is computed in reduced forms (one sum against a threshold, 16-bit
// premultiplying, SSE2 blocks); these tests hold every form to the palette match as first
// written, exhaustively where the domain allows and on dense samples around the threshold
// where it does not.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zpl/decode_private.hpp"

namespace tb::zpl {
namespace {

// The palette match as first written: straight 16-bit channels premultiplied (c · a / 65535,
// truncated) unless already so, laid over white paper, then the sum over R, G, B and A of each
// squared difference divided by 4 (remainder dropped), to black and to white; ties to black.
bool referenceBlack(std::int64_t r, std::int64_t g, std::int64_t b, std::int64_t a,
                    bool premultiplied = false) {
    std::int64_t c[3] = {r, g, b};
    for (std::int64_t& v : c) {
        if (!premultiplied) {
            v = v * a / 65535;
        }
        v += 65535 - a;
    }
    const std::int64_t alpha = 65535;
    const auto distance = [&](std::int64_t level) {
        std::int64_t d = (alpha - 65535) * (alpha - 65535) / 4;
        for (const std::int64_t v : c) {
            d += (v - level) * (v - level) / 4;
        }
        return d;
    };
    return distance(0) <= distance(65535);
}

bool reference8(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return referenceBlack(r * 257, g * 257, b * 257, a * 257);
}

TEST(BlackAndWhiteRuleTest, SumThresholdIsThePaletteMatch) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int64_t> any(0, 65535);
    for (int i = 0; i < 200000; ++i) {
        const std::int64_t r = any(rng);
        const std::int64_t g = any(rng);
        // Blue around the value that puts the sum on the threshold, and anywhere.
        for (std::int64_t b :
             {kBlackSum16 - r - g - 1, kBlackSum16 - r - g, kBlackSum16 - r - g + 1, any(rng)}) {
            if (b < 0 || b > 65535) {
                continue;
            }
            ASSERT_EQ(blackOnPaper(r, g, b), referenceBlack(r, g, b, 65535, true))
                << r << " " << g << " " << b;
        }
    }
}

TEST(BlackAndWhiteRuleTest, Premultiply8EveryChannelAndAlpha) {
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (std::uint32_t c = 0; c < 256; ++c) {
            ASSERT_EQ(premultiply8(static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(a)),
                      c * 257 * a * 257 / 65535)
                << c << " " << a;
        }
    }
}

TEST(BlackAndWhiteRuleTest, StraightAlpha8EveryGreyAndAlpha) {
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (std::uint32_t c = 0; c < 256; ++c) {
            ASSERT_EQ(blackStraight8(c, c, c, a), reference8(c, c, c, a)) << c << " " << a;
        }
    }
}

TEST(BlackAndWhiteRuleTest, StraightAlpha8EveryAlphaAcrossTheThreshold) {
    // For each alpha, colours whose sum sweeps one channel through all its values.
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> byte(0, 255);
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (int i = 0; i < 16; ++i) {
            const std::uint32_t r = byte(rng);
            const std::uint32_t g = byte(rng);
            for (std::uint32_t b = 0; b < 256; ++b) {
                ASSERT_EQ(blackStraight8(r, g, b, a), reference8(r, g, b, a))
                    << r << " " << g << " " << b << " " << a;
            }
        }
    }
}

TEST(BlackAndWhiteRuleTest, Straight16AndPremultiplied16) {
    std::mt19937 rng(13);
    std::uniform_int_distribution<std::uint32_t> any(0, 65535);
    for (std::uint32_t a = 0; a < 65536; ++a) {
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t r = any(rng);
            const std::uint32_t g = any(rng);
            const std::uint32_t b = any(rng);
            ASSERT_EQ(blackStraight16(r, g, b, a), referenceBlack(r, g, b, a))
                << r << " " << g << " " << b << " " << a;
            // Premultiplied values never exceed alpha in a sound file; bigger ones still follow
            // the same rule.
            ASSERT_EQ(blackPremultiplied16(r, g, b, a), referenceBlack(r, g, b, a, true))
                << r << " " << g << " " << b << " " << a;
        }
    }
}

// ---- row packers --------------------------------------------------------------------------

struct Layout {
    std::string Name;
    PackRow Pack;
    int Bytes;  // per pixel
    // The reference decision for one pixel's bytes.
    std::function<bool(const std::uint8_t*)> Black;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.Name; }

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"Grey8", packGrey8, 1,
         [](const std::uint8_t* p) { return reference8(p[0], p[0], p[0], 255); }},
        {"GreyAlpha8", packGreyAlpha8, 2,
         [](const std::uint8_t* p) { return reference8(p[0], p[0], p[0], p[1]); }},
        {"RGB8", packRGB8, 3,
         [](const std::uint8_t* p) { return reference8(p[0], p[1], p[2], 255); }},
        {"RGBX8", packRGBX8, 4,
         [](const std::uint8_t* p) { return reference8(p[0], p[1], p[2], 255); }},
        {"RGBX8Baseline",
         [](std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept {
             packRGBX8Baseline(out, px, width);
         },
         4, [](const std::uint8_t* p) { return reference8(p[0], p[1], p[2], 255); }},
        {"RGBA8", packRGBA8, 4,
         [](const std::uint8_t* p) { return reference8(p[0], p[1], p[2], p[3]); }},
    };
    return all;
}

class PackRowTest : public ::testing::TestWithParam<Layout> {};

// Rows as labels have them (runs of ink and paper, clear and opaque alpha) with scattered
// in-between values, at widths that exercise the sixteen-pixel blocks and every tail.
TEST_P(PackRowTest, MatchesThePaletteMatchPixelByPixel) {
    const Layout& layout = GetParam();
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> pick(0, 9);
    for (const int width :
         {1, 2, 7, 8, 9, 15, 16, 17, 18, 31, 33, 47, 48, 49, 100, 511, 512, 513, 1200, 1217}) {
        for (int round = 0; round < 20; ++round) {
            // Exactly the row's bytes, so a read past its end shows under the address sanitiser.
            std::vector<std::uint8_t> row(static_cast<std::size_t>(width * layout.Bytes));
            const bool plain = round % 2 == 0;  // only ink and paper, opaque or clear
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &row[static_cast<std::size_t>(x * layout.Bytes)];
                const int kind = pick(rng);
                for (int i = 0; i < layout.Bytes; ++i) {
                    p[i] = static_cast<std::uint8_t>(plain ? (kind < 5 ? 0 : 255)
                                                           : (kind < 3   ? 0
                                                              : kind < 6 ? 255
                                                                         : byte(rng)));
                }
                if (layout.Bytes >= 2 && plain) {
                    p[layout.Bytes - 1] = static_cast<std::uint8_t>(pick(rng) < 3 ? 0 : 255);
                }
            }
            std::vector<std::uint8_t> out((static_cast<std::size_t>(width) + 7) / 8, 0xAA);
            layout.Pack(out, row.data(), width);
            for (int x = 0; x < width; ++x) {
                const bool got = (out[static_cast<std::size_t>(x / 8)] >> (7 - x % 8) & 1) != 0;
                ASSERT_EQ(got, layout.Black(&row[static_cast<std::size_t>(x * layout.Bytes)]))
                    << "width " << width << " round " << round << " pixel " << x;
            }
            if (width % 8 != 0) {
                EXPECT_EQ(out.back() & (0xFF >> (width % 8)), 0) << "padding bits stay 0";
            }
        }
    }
}

TEST_P(PackRowTest, EveryValueOfOneChannel) {
    // Each value of the first channel against every level of the others, with the last byte
    // (alpha where there is one) that level, 255 or 0: every sum near the threshold, in whole
    // rows of opaque or clear pixels as well as of partly transparent ones.
    const Layout& layout = GetParam();
    for (int round = 0; round < 3 * 256; ++round) {
        const int other = round % 256;
        const int last = round < 256 ? other : round < 512 ? 255 : 0;
        std::vector<std::uint8_t> row(static_cast<std::size_t>(256 * layout.Bytes));
        for (int v = 0; v < 256; ++v) {
            std::uint8_t* p = &row[static_cast<std::size_t>(v * layout.Bytes)];
            for (int i = 0; i < layout.Bytes; ++i) {
                p[i] = static_cast<std::uint8_t>(other);
            }
            p[layout.Bytes - 1] = static_cast<std::uint8_t>(last);
            p[0] = static_cast<std::uint8_t>(v);
        }
        std::vector<std::uint8_t> out(32);
        layout.Pack(out, row.data(), 256);
        for (int v = 0; v < 256; ++v) {
            const bool got = (out[static_cast<std::size_t>(v / 8)] >> (7 - v % 8) & 1) != 0;
            ASSERT_EQ(got, layout.Black(&row[static_cast<std::size_t>(v * layout.Bytes)]))
                << "value " << v << " others " << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PackRowTest, ::testing::ValuesIn(layouts()),
                         [](const ::testing::TestParamInfo<Layout>& p) { return p.param.Name; });

}  // namespace
}  // namespace tb::zpl
