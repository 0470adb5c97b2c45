// The C entry points of the interface table that are defined outside
// exports.cpp.
#pragma once

#include "abi.h"
#include "upscaler.h"

HRESULT upscale(Upscaler* upscaler, ID3D11Texture2D* source, ID3D11Texture2D* destination,
                const UpscaleRequest* request);
