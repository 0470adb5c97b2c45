// The upscale request: placeholder until the request is built.
#include "entries.h"

HRESULT upscale(Upscaler*, ID3D11Texture2D*, ID3D11Texture2D*, const UpscaleRequest*)
{
    return E_FAIL;
}
