/*
 * Recognises the six accepted 8-bit four-channel texture formats and converts packed pixels
 * between RGBA and BGRA byte order in place.
 */
#include "pixel_format.h"

#include <d3d11.h>

#include <utility>

bool is_accepted_format(uint32_t format)
{
    switch (format)
    {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
    case DXGI_FORMAT_B8G8R8X8_UNORM_SRGB:
        return true;
    default:
        return false;
    }
}

bool is_rgba_order(uint32_t format)
{
    // Clearing the lowest bit maps 29 (sRGB) onto 28, so only those two formats match.
    return (format & ~1u) == DXGI_FORMAT_R8G8B8A8_UNORM;
}

void swap_red_blue(uint8_t* pixels, uint64_t pixel_count)
{
    for (uint64_t i = 0; i < pixel_count; i++)
        std::swap(pixels[i * 4], pixels[i * 4 + 2]);
}
