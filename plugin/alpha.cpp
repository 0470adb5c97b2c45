#include "alpha.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

// For one axis: the two neighbouring source indexes of every output index and
// the weight of the second, 0..256. Computed once per request and axis.
struct AxisTaps
{
    std::vector<int> first;
    std::vector<int> second;
    std::vector<int> weight;
};

AxisTaps axis_taps(uint32_t source_size, uint32_t output_size)
{
    AxisTaps taps;
    taps.first.resize(output_size);
    taps.second.resize(output_size);
    taps.weight.resize(output_size);

    const float ratio = (float)source_size / (float)output_size;
    const int last = (int)(source_size - 1);
    for (uint32_t i = 0; i < output_size; i++)
    {
        const float centre = ((float)i + 0.5f) * ratio - 0.5f;
        const int index = (int)std::floor(centre);
        const float fraction = index < 0 ? 0.0f : centre - (float)index;
        // The upper clamp of the first tap never acts for sizes a texture can
        // have; it keeps reads inside the picture where float loses integers.
        taps.first[i] = std::min(std::max(index, 0), last);
        taps.second[i] = std::min(index + 1, last);
        taps.weight[i] = (int)(fraction * 256.0f + 0.5f);
    }
    return taps;
}

} // namespace

bool has_translucent_pixel(const uint8_t* pixels, uint64_t pixel_count)
{
    for (uint64_t i = 0; i < pixel_count; i++)
    {
        if (pixels[i * 4 + 3] != 255)
            return true;
    }
    return false;
}

void resample_alpha(const uint8_t* source, uint32_t src_w, uint32_t src_h, uint8_t* output, uint32_t out_w,
                    uint32_t out_h)
{
    const AxisTaps columns = axis_taps(src_w, out_w);
    const AxisTaps rows = axis_taps(src_h, out_h);

    for (uint32_t y = 0; y < out_h; y++)
    {
        const uint8_t* upper = source + (size_t)rows.first[y] * src_w * 4;
        const uint8_t* lower = source + (size_t)rows.second[y] * src_w * 4;
        const int wy = rows.weight[y];
        uint8_t* out = output + (size_t)y * out_w * 4;
        for (uint32_t x = 0; x < out_w; x++)
        {
            const int wx = columns.weight[x];
            const size_t left = (size_t)columns.first[x] * 4 + 3;
            const size_t right = (size_t)columns.second[x] * 4 + 3;
            const int top = upper[left] * (256 - wx) + upper[right] * wx;
            const int bottom = lower[left] * (256 - wx) + lower[right] * wx;
            const int v = (top * (256 - wy) + bottom * wy + 32768) >> 16;
            out[(size_t)x * 4 + 3] = (uint8_t)std::min(std::max(v, 0), 255);
        }
    }
}
