// The Direct3D 11 interfaces and records the plug-in uses, for builds that
// are not on Windows. Textures live in memory (platform/src/d3d11.cpp); only
// the methods our code calls exist, so the layout of these interfaces is our
// own and not that of the Windows headers.
#pragma once

#include <windows.h>

// The in-memory textures keep 4 bytes per pixel whatever format is given, and CopyResource copies
// only between textures whose Format is equal.
typedef enum DXGI_FORMAT
{
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
    DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
    DXGI_FORMAT_R10G10B10A2_UNORM = 24,
    DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
    DXGI_FORMAT_R8G8B8A8_UINT = 30,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
    DXGI_FORMAT_B8G8R8X8_UNORM = 88,
    DXGI_FORMAT_B8G8R8A8_TYPELESS = 90,
    DXGI_FORMAT_B8G8R8A8_UNORM_SRGB = 91,
    DXGI_FORMAT_B8G8R8X8_TYPELESS = 92,
    DXGI_FORMAT_B8G8R8X8_UNORM_SRGB = 93,
} DXGI_FORMAT;

// CreateTexture2D and Map never look at SampleDesc.
typedef struct DXGI_SAMPLE_DESC
{
    UINT Count;
    UINT Quality;
} DXGI_SAMPLE_DESC;

// Map accepts only D3D11_USAGE_STAGING textures.
typedef enum D3D11_USAGE
{
    D3D11_USAGE_DEFAULT = 0,
    D3D11_USAGE_IMMUTABLE = 1,
    D3D11_USAGE_DYNAMIC = 2,
    D3D11_USAGE_STAGING = 3,
} D3D11_USAGE;

// These are bit values, ORed together into BindFlags.
typedef enum D3D11_BIND_FLAG
{
    D3D11_BIND_SHADER_RESOURCE = 0x8,
    D3D11_BIND_RENDER_TARGET = 0x20,
} D3D11_BIND_FLAG;

typedef enum D3D11_CPU_ACCESS_FLAG
{
    // Map also needs D3D11_CPU_ACCESS_READ in CPUAccessFlags; without it the call fails with
    // E_INVALIDARG.
    D3D11_CPU_ACCESS_WRITE = 0x10000,
    D3D11_CPU_ACCESS_READ = 0x20000,
} D3D11_CPU_ACCESS_FLAG;

// Map accepts only D3D11_MAP_READ and rejects every other type with E_INVALIDARG.
typedef enum D3D11_MAP
{
    D3D11_MAP_READ = 1,
    D3D11_MAP_WRITE = 2,
    D3D11_MAP_READ_WRITE = 3,
    D3D11_MAP_WRITE_DISCARD = 4,
    D3D11_MAP_WRITE_NO_OVERWRITE = 5,
} D3D11_MAP;

// CreateTexture2D takes Width and Height only from 1 to 16384.
typedef struct D3D11_TEXTURE2D_DESC
{
    UINT Width;
    UINT Height;
    UINT MipLevels;
    UINT ArraySize;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

// SysMemPitch must be at least Width × 4 bytes, and pSysMem must not be null.
typedef struct D3D11_SUBRESOURCE_DATA
{
    const void* pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

// RowPitch may be larger than Width × 4 when rows carry padding, so rows must be stepped by
// RowPitch.
typedef struct D3D11_MAPPED_SUBRESOURCE
{
    void* pData;
    UINT RowPitch;
    UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

// Right, bottom and back are exclusive ends: a box with left equal to right is empty, and right
// may equal Width.
typedef struct D3D11_BOX
{
    UINT left;
    UINT top;
    UINT front;
    UINT right;
    UINT bottom;
    UINT back;
} D3D11_BOX;

// There is no QueryInterface, so objects reach each other only by the interface types given.
struct IUnknown
{
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    // The destructor is protected, so an object cannot be deleted through the interface and must
    // be freed by its last Release.
    virtual ~IUnknown() = default;
};

// This is the common base that CopyResource, Map and UpdateSubresource take; the implementation
// recovers the texture with dynamic_cast.
struct ID3D11Resource : IUnknown
{
};

struct ID3D11Texture2D : ID3D11Resource
{
    virtual void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

struct ID3D11DeviceContext : IUnknown
{
    virtual void STDMETHODCALLTYPE CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type,
                                          UINT map_flags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
    virtual void STDMETHODCALLTYPE Unmap(ID3D11Resource* resource, UINT subresource) = 0;
    virtual void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* destination, UINT subresource,
                                                     const D3D11_BOX* box, const void* data, UINT row_pitch,
                                                     UINT depth_pitch) = 0;
};

struct ID3D11Device : IUnknown
{
    // The out pointer is set to null before anything else, so it is null on every failure.
    virtual HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                                      const D3D11_SUBRESOURCE_DATA* initial_data,
                                                      ID3D11Texture2D** texture) = 0;
    virtual void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** context) = 0;
};
