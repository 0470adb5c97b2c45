// Textures for requests made in tests: the kind the host makes
// (host_platform::create_texture), released when the test lets go of them.
#pragma once

#include <host_platform.h>

#include <cstdint>
#include <memory>
#include <string>

struct TextureRelease
{
    void operator()(ID3D11Texture2D* t) const
    {
        if (t)
            t->Release();
    }
};
using Texture = std::unique_ptr<ID3D11Texture2D, TextureRelease>;

// A w x h texture filled from packed rows of 4-byte pixels (zeros when pixels
// is null); empty when the device refused it.
inline Texture make_texture(ID3D11Device* device, uint32_t w, uint32_t h, DXGI_FORMAT format, const void* pixels)
{
    std::string error;
    return Texture(host_platform::create_texture(device, w, h, format, pixels, error));
}
