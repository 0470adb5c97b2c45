// The alpha channel of an enlargement. The network produces colour only, so
// the output picture takes its alpha from the source, resampled to the
// output's size.
#pragma once

#include <cstdint>

// True when some pixel of a packed BGRA picture has a fourth byte other than 255.
bool has_translucent_pixel(const uint8_t* pixels, uint64_t pixel_count);

// Writes the fourth byte of every pixel of the output picture (out_w x out_h)
// by bilinear resampling of the source's fourth bytes (src_w x src_h), both
// packed BGRA; the colour bytes are left alone. Integer arithmetic with 8-bit
// weights, so the result is the same on every machine.
void resample_alpha(const uint8_t* source, uint32_t src_w, uint32_t src_h, uint8_t* output, uint32_t out_w,
                    uint32_t out_h);
