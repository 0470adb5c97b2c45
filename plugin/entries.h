// The C entry points of the interface table that are defined outside
// exports.cpp.
#pragma once

#include "abi.h"
#include "upscaler.h"

Upscaler* create_upscaler(ID3D11Device* device, const char* model_id);
void destroy_upscaler(Upscaler* upscaler);
HRESULT get_param(Upscaler* upscaler, const char* key, float* value);
HRESULT set_param(Upscaler* upscaler, const char* key, float value);

HRESULT upscale(Upscaler* upscaler, ID3D11Texture2D* source, ID3D11Texture2D* destination,
                const UpscaleRequest* request);
