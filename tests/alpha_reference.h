// The tests' own reading of how alpha is resampled: bilinear, with the
// sampling centres in single precision and 8-bit weights, evaluated pixel by
// pixel without tables.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace alpha_reference
{

struct Taps
{
    int first, second, weight;
};

inline Taps taps(uint32_t i, uint32_t source_size, uint32_t output_size)
{
    const float centre = ((float)i + 0.5f) * ((float)source_size / (float)output_size) - 0.5f;
    const float whole = std::floor(centre);
    const float fraction = whole < 0 ? 0.0f : centre - whole;
    Taps t;
    t.first = whole < 0 ? 0 : (int)whole;
    t.second = std::min((int)whole + 1, (int)source_size - 1);
    t.weight = (int)std::floor(fraction * 256.0f + 0.5f);
    return t;
}

// Alpha of every output pixel from the source alphas (one byte per pixel).
inline std::vector<uint8_t> resample(const std::vector<uint8_t>& a, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh)
{
    std::vector<uint8_t> out((size_t)dw * dh);
    for (uint32_t y = 0; y < dh; y++)
    {
        for (uint32_t x = 0; x < dw; x++)
        {
            const Taps tx = taps(x, sw, dw);
            const Taps ty = taps(y, sh, dh);
            const double top =
                a[ty.first * sw + tx.first] * (256.0 - tx.weight) + a[ty.first * sw + tx.second] * tx.weight;
            const double bottom =
                a[ty.second * sw + tx.first] * (256.0 - tx.weight) + a[ty.second * sw + tx.second] * tx.weight;
            const double v = std::floor((top * (256.0 - ty.weight) + bottom * ty.weight + 32768.0) / 65536.0);
            out[(size_t)y * dw + x] = (uint8_t)std::max(0.0, std::min(255.0, v));
        }
    }
    return out;
}

} // namespace alpha_reference
