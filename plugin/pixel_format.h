// The texture pixel formats the plug-in reads and writes: four bytes per
// pixel, 8 bits each, in either colour order. Buffers inside the plug-in are
// always BGRA; only RGBA textures need their red and blue bytes swapped on
// the way in and out. The sRGB formats are taken byte for byte like their
// plain twins, and the X formats' fourth byte is treated like alpha.
#pragma once

#include <cstdint>

bool is_accepted_format(uint32_t format);

// True for the RGBA formats (28, 29), whose bytes 0 and 2 are red and blue.
bool is_rgba_order(uint32_t format);

// Swaps bytes 0 and 2 of each of `pixel_count` packed 4-byte pixels.
void swap_red_blue(uint8_t* pixels, uint64_t pixel_count);
