// What tests see of the stand-in platform: in-memory Direct3D 11 objects with
// failures that can be injected, captured debugger output and a log of the
// environment and file-system queries the plug-in makes. Only tests and the
// stand-in host include this header.
#pragma once

#include <d3d11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sr_platform {

// A new device with one reference, and its immediate context.
ID3D11Device* create_device();

// A texture in memory filled from packed rows of 4-byte pixels (pixels may be
// null for a zero-filled texture). The description is taken as given, so
// formats the plug-in refuses can be made too.
ID3D11Texture2D* create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, const void* pixels);

// Packed copy of a texture's pixels, 4 bytes each, rows without gaps.
std::vector<uint8_t> read_texture(ID3D11Texture2D* texture);

// Current reference count of a Direct3D object, without changing it.
ULONG ref_count(IUnknown* object);

// Textures made (by CreateTexture2D or create_texture) and not yet freed by
// their last Release, so a test can see a reference that was never given back.
int live_textures();

// Extra bytes at the end of every row of textures made from now on, as a
// driver's row pitch may have; 0 gives tight rows.
void set_row_padding(UINT bytes);

// The next `count` calls of CreateTexture2D (or of Map) fail with E_FAIL.
void fail_next_create_texture(int count);
void fail_next_map(int count);

// Numbers of CreateTexture2D, Map and UpdateSubresource calls since the last reset.
struct D3DCounts
{
    int create_texture = 0;
    int map = 0;
    int update_subresource = 0;
};
D3DCounts d3d_counts();
void reset_d3d_counts();

// Every OutputDebugStringA text since the last clear, one element per call.
std::vector<std::string> debug_output();
void clear_debug_output();

// Environment reads (variable names) and file-attribute queries (paths as
// passed) since the last clear.
std::vector<std::wstring> environment_reads();
std::vector<std::wstring> attribute_queries();
void clear_query_log();

// The next `count` calls of MoveFileExW fail (ERROR_ACCESS_DENIED).
void fail_next_move(int count);

} // namespace sr_platform
