// The pure decisions of an enlargement request: which network runs, which
// pixel formats pass and how their colour order is handled, and the alpha
// channel's resampling.
#include "alpha.h"
#include "alpha_reference.h"
#include "pixel_format.h"
#include "routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace
{

// Worked: 10 -> 23 is a ratio of 2.3, above 2.2 and not above 3.2, so the x3 network runs; ratios
// at or below 1 still pick x2.
TEST(Routing, AutomaticModelByWidthRatio)
{
    struct Case
    {
        uint32_t src_w, dst_w;
        const char* routed;
    };
    const Case cases[] = {
        {5, 11, "realesr-animevideov3-x2"},  // exactly 2.2 takes the lower network
        {10, 22, "realesr-animevideov3-x2"}, // so does 22/10
        {10, 23, "realesr-animevideov3-x3"},
        {10, 32, "realesr-animevideov3-x3"}, // exactly 3.2
        {10, 33, "realesr-animevideov3-x4"},
        {7, 7, "realesr-animevideov3-x2"}, // no enlargement at all
        {100, 1, "realesr-animevideov3-x2"},
        {1, 4000, "realesr-animevideov3-x4"},
        // The ratio is a single-precision quotient compared with the
        // single-precision constants: these two equal those constants exactly
        // (a hair above 2.2 and 3.2), and one more pixel tips them over.
        {4194304, 9227469, "realesr-animevideov3-x2"},
        {4194304, 13421773, "realesr-animevideov3-x3"},
        {4194304, 9227470, "realesr-animevideov3-x3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route_model_id("realesr-animevideov3-auto", c.src_w, c.dst_w), c.routed) << c.dst_w << "/" << c.src_w;
}

// Only the exact lower-case automatic identifier is routed; a change of case or a trailing space
// leaves the identifier as given, at ratios 1.1 and 4.
TEST(Routing, OtherIdentifiersRunUnchanged)
{
    for (const char* id : {"realesr-animevideov3-x3", "realesrgan-x4plus", "Realesr-animevideov3-auto",
                           "realesr-animevideov3-auto ", "anything"})
    {
        EXPECT_EQ(route_model_id(id, 10, 11), id);
        EXPECT_EQ(route_model_id(id, 10, 40), id);
    }
}

TEST(PixelFormat, AcceptedFormatsAndColourOrder)
{
    struct Case
    {
        uint32_t format;
        bool accepted;
        bool rgba;
    };
    // Numbers next to each accepted one are rejected, so the accepted set is a list of exact
    // values and not a range.
    const Case cases[] = {
        {28, true, true},   {29, true, true},   {87, true, false},  {88, true, false},
        {91, true, false},  {93, true, false},  {0, false, false},  {2, false, false},
        {10, false, false}, {24, false, false}, {27, false, false}, {30, false, false},
        {90, false, false}, {92, false, false}, {86, false, false}, {1000, false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(is_accepted_format(c.format), c.accepted) << c.format;
        if (c.accepted)
        {
            // Colour order is checked only for formats that pass.
            EXPECT_EQ(is_rgba_order(c.format), c.rgba) << c.format;
        }
    }
}

TEST(PixelFormat, SwapExchangesBytesZeroAndTwoOnly)
{
    std::vector<uint8_t> pixels = {1, 2, 3, 4, 10, 20, 30, 40, 5, 6, 7, 8};
    // The count of 2 leaves the third pixel unchanged; bytes 1 and 3 of each swapped pixel keep
    // their places.
    swap_red_blue(pixels.data(), 2);
    EXPECT_EQ(pixels, (std::vector<uint8_t>{3, 2, 1, 4, 30, 20, 10, 40, 5, 6, 7, 8}));
}

// Colour bytes come from i * 3, i * 5 and i * 7 cut to a byte, so they differ from pixel to pixel;
// alpha comes from the given list.
std::vector<uint8_t> picture_with_alpha(uint32_t w, uint32_t h, const std::vector<uint8_t>& alpha)
{
    std::vector<uint8_t> p((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; i++)
    {
        p[i * 4 + 0] = (uint8_t)(i * 3);
        p[i * 4 + 1] = (uint8_t)(i * 5);
        p[i * 4 + 2] = (uint8_t)(i * 7);
        p[i * 4 + 3] = alpha[i];
    }
    return p;
}

// Collects the fourth byte of each pixel, one per pixel.
std::vector<uint8_t> alpha_of(const std::vector<uint8_t>& picture)
{
    std::vector<uint8_t> a(picture.size() / 4);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = picture[i * 4 + 3];
    return a;
}

TEST(Alpha, ScanFindsAnyFourthByteBelow255)
{
    std::vector<uint8_t> opaque = picture_with_alpha(3, 2, std::vector<uint8_t>(6, 255));
    EXPECT_FALSE(has_translucent_pixel(opaque.data(), 6));
    opaque[5 * 4 + 3] = 254;
    EXPECT_TRUE(has_translucent_pixel(opaque.data(), 6));
    // A count of 5 leaves out the sixth pixel, whose alpha was the only one lowered.
    EXPECT_FALSE(has_translucent_pixel(opaque.data(), 5)) << "only the given pixels are scanned";
    std::vector<uint8_t> first = picture_with_alpha(3, 2, {0, 255, 255, 255, 255, 255});
    EXPECT_TRUE(has_translucent_pixel(first.data(), 6));
}

// Worked by hand from the resampling rule.
TEST(Alpha, HandComputedRows)
{
    struct Case
    {
        uint32_t src_w;
        std::vector<uint8_t> src;
        uint32_t out_w;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        // 2 -> 4: centres at -0.25, 0.25, 0.75, 1.25; weights 0, 64, 192, (clamped) 64.
        {2, {0, 255}, 4, {0, 64, 191, 255}},
        // 4 -> 2: centres at 0.5 and 2.5, halfway between two columns, rounding 15.5 and 35.5 down.
        {4, {10, 20, 30, 40}, 2, {15, 35}},
        // 1 -> 3: a single column spreads everywhere.
        {1, {77}, 3, {77, 77, 77}},
        // 3 -> 1: the centre column.
        {3, {0, 99, 255}, 1, {99}},
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> source = picture_with_alpha(c.src_w, 1, c.src);
        // Filled with 0x11 so the check below can show that only alpha is written and the colour
        // bytes keep the fill.
        std::vector<uint8_t> output((size_t)c.out_w * 4, 0x11);
        resample_alpha(source.data(), c.src_w, 1, output.data(), c.out_w, 1);
        EXPECT_EQ(alpha_of(output), c.expected) << c.src_w << " -> " << c.out_w;
        for (size_t i = 0; i < c.out_w; i++)
            EXPECT_EQ(output[i * 4] | output[i * 4 + 1] << 8 | output[i * 4 + 2] << 16, 0x111111) << "colour kept";
    }
}

TEST(Alpha, GradientAgainstReference)
{
    // x * 40 + y * 3 peaks at 6 * 40 + 4 * 3 = 252, so no value wraps.
    const uint32_t sw = 7, sh = 5;
    std::vector<uint8_t> a((size_t)sw * sh);
    for (uint32_t y = 0; y < sh; y++)
        for (uint32_t x = 0; x < sw; x++)
            a[y * sw + x] = (uint8_t)(x * 40 + y * 3);
    const std::vector<uint8_t> source = picture_with_alpha(sw, sh, a);

    // The sizes enlarge, shrink, keep one axis while growing the other (7 x 11), and grow one axis
    // while shrinking the other (29 x 4).
    const uint32_t sizes[][2] = {{28, 20}, {13, 9}, {3, 2}, {7, 11}, {29, 4}};
    for (const auto& size : sizes)
    {
        const uint32_t dw = size[0], dh = size[1];
        std::vector<uint8_t> output((size_t)dw * dh * 4, 0);
        resample_alpha(source.data(), sw, sh, output.data(), dw, dh);
        // The comparison uses an independent reference implementation; ASSERT stops at the first
        // differing byte and reports the size and position.
        const std::vector<uint8_t> expected = alpha_reference::resample(a, sw, sh, dw, dh);
        for (uint32_t y = 0; y < dh; y++)
            for (uint32_t x = 0; x < dw; x++)
                ASSERT_EQ(output[((size_t)y * dw + x) * 4 + 3], expected[(size_t)y * dw + x])
                    << dw << "x" << dh << " at " << x << "," << y;
    }
}

TEST(Alpha, EqualSizesCopyAlphaUnchanged)
{
    const uint32_t w = 37, h = 23;
    std::vector<uint8_t> a((size_t)w * h);
    // i * 11 + i / 7, cut to a byte, gives a varied pattern whose alpha must come back byte for
    // byte when the sizes are equal.
    for (size_t i = 0; i < a.size(); i++)
        a[i] = (uint8_t)(i * 11 + i / 7);
    const std::vector<uint8_t> source = picture_with_alpha(w, h, a);
    std::vector<uint8_t> output((size_t)w * h * 4, 0);
    resample_alpha(source.data(), w, h, output.data(), w, h);
    EXPECT_EQ(alpha_of(output), a);
}

} // namespace
