// One enlargement request: from the host's two textures to the destination
// written, along the road checks, model, read-back, tile pass, alpha, upload.
#include "alpha.h"
#include "entries.h"
#include "pixel_format.h"
#include "routing.h"
#include "tile_plan.h"
#include "upscaler.h"

#include <d3d11.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace
{

bool cancelled(const UpscaleRequest& request)
{
    return request.cancel && request.cancel(request.cancel_context);
}

// The staging texture is a CPU-readable copy of the source's description.
D3D11_TEXTURE2D_DESC staging_description(const D3D11_TEXTURE2D_DESC& source)
{
    D3D11_TEXTURE2D_DESC desc = source;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    return desc;
}

void report_timing(const std::string& routed_id, const UpscaleRequest& request, const TileRun& run,
                   const TilePlan& plan, int has_alpha, double elapsed_ms)
{
    char line[512];
    snprintf(line, sizeof(line),
             "[PMK-SR] Lumaforge In-Process Forward: %s (%ux%u -> %ux%u, %ux%u tiles, tile=%u, hasAlpha=%d) took "
             "%.2f ms\n",
             routed_id.c_str(), request.src_w, request.src_h, request.dst_w, request.dst_h, run.nx, run.ny,
             plan.tile_edge, has_alpha, elapsed_ms);
    OutputDebugStringA(line);
}

// The request with the upscaler's mutex held and the first cancel question
// answered false. Pixel buffers that cannot grow throw std::bad_alloc out of here.
HRESULT upscale_locked(Upscaler& up, ID3D11Texture2D* source, ID3D11Texture2D* destination,
                       const UpscaleRequest& request)
{
    const uint32_t src_w = request.src_w;
    const uint32_t src_h = request.src_h;
    const uint32_t dst_w = request.dst_w;
    const uint32_t dst_h = request.dst_h;
    if (src_w == 0 || src_h == 0 || dst_w == 0 || dst_h == 0 || !up.device || !up.context)
        return E_INVALIDARG;

    D3D11_TEXTURE2D_DESC source_desc;
    D3D11_TEXTURE2D_DESC destination_desc;
    memset(&source_desc, 0, sizeof(source_desc));
    memset(&destination_desc, 0, sizeof(destination_desc));
    source->GetDesc(&source_desc);
    destination->GetDesc(&destination_desc);
    if (!is_accepted_format(source_desc.Format) || !is_accepted_format(destination_desc.Format))
        return E_INVALIDARG;
    if (source_desc.Width < src_w || source_desc.Height < src_h)
        return E_INVALIDARG;
    if (destination_desc.Width < dst_w || destination_desc.Height < dst_h)
        return E_INVALIDARG;

    const std::string routed_id = route_model_id(up.model_id, src_w, dst_w);
    LoadedModel* model = up.load_model(routed_id);
    if (!model || !model->loaded || model->scale == 0)
        return E_FAIL;

    const auto started = std::chrono::steady_clock::now();

    if (!up.staging_texture || source_desc.Width != up.staging_width || source_desc.Height != up.staging_height ||
        (uint32_t)source_desc.Format != up.staging_format)
    {
        ID3D11Texture2D* old = up.staging_texture;
        up.staging_texture = nullptr;
        if (old)
            old->Release();
        const D3D11_TEXTURE2D_DESC desc = staging_description(source_desc);
        if (FAILED(up.device->CreateTexture2D(&desc, nullptr, &up.staging_texture)))
        {
            up.staging_texture = nullptr;
            return E_FAIL;
        }
        up.staging_width = source_desc.Width;
        up.staging_height = source_desc.Height;
        up.staging_format = (uint32_t)source_desc.Format;
    }

    // Sized before the copy so that a picture too large for memory fails
    // before any work on the device.
    const size_t src_row = (size_t)src_w * 4;
    up.source_pixels.resize(src_row * src_h);
    up.output_pixels.assign((size_t)dst_w * dst_h * 4, 0);

    up.context->CopyResource(up.staging_texture, source);
    D3D11_MAPPED_SUBRESOURCE mapped;
    memset(&mapped, 0, sizeof(mapped));
    if (FAILED(up.context->Map(up.staging_texture, 0, D3D11_MAP_READ, 0, &mapped)))
        return E_FAIL;
    const bool swap_in = is_rgba_order(source_desc.Format);
    for (uint32_t j = 0; j < src_h; j++)
    {
        uint8_t* row = up.source_pixels.data() + j * src_row;
        memcpy(row, (const uint8_t*)mapped.pData + (size_t)j * mapped.RowPitch, src_row);
        if (swap_in)
            swap_red_blue(row, src_w);
    }
    up.context->Unmap(up.staging_texture, 0);

    const TilePlan plan = up.plan_tiles(routed_id, src_w, src_h);
    const TileRun run = up.run_tiles(*model, plan, request);

    if (cancelled(request))
        return E_ABORT;
    if (run.failed)
        return E_FAIL;

    int has_alpha = 0;
    if (has_translucent_pixel(up.source_pixels.data(), (uint64_t)src_w * src_h))
    {
        resample_alpha(up.source_pixels.data(), src_w, src_h, up.output_pixels.data(), dst_w, dst_h);
        has_alpha = 1;
    }

    if (is_rgba_order(destination_desc.Format))
        swap_red_blue(up.output_pixels.data(), (uint64_t)dst_w * dst_h);

    D3D11_BOX box;
    box.left = 0;
    box.top = 0;
    box.front = 0;
    box.right = dst_w;
    box.bottom = dst_h;
    box.back = 1;
    up.context->UpdateSubresource(destination, 0, &box, up.output_pixels.data(), dst_w * 4, 0);

    up.save_pipeline_cache();

    const auto elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    report_timing(routed_id, request, run, plan, has_alpha, (double)elapsed_ns / 1000000.0);
    return S_OK;
}

} // namespace

HRESULT upscale(Upscaler* upscaler, ID3D11Texture2D* source, ID3D11Texture2D* destination,
                const UpscaleRequest* request)
{
    if (!upscaler || !source || !destination || !request)
        return E_INVALIDARG;

    // The host's record is read once: the buffers are sized from these sizes,
    // so the tile pass must see the same ones whatever a callback does to the
    // record. Its reserved bytes are not read.
    UpscaleRequest copy = {};
    copy.src_w = request->src_w;
    copy.src_h = request->src_h;
    copy.dst_w = request->dst_w;
    copy.dst_h = request->dst_h;
    copy.cancel = request->cancel;
    copy.cancel_context = request->cancel_context;
    copy.progress = request->progress;
    copy.progress_context = request->progress_context;

    try
    {
        std::lock_guard<std::mutex> lock(upscaler->mutex);
        if (cancelled(copy))
            return E_ABORT;
        return upscale_locked(*upscaler, source, destination, copy);
    }
    catch (const std::exception&)
    {
        // A picture too large for this process's memory, or a lock that is
        // refused: the request fails like any other, nothing leaves through
        // the host's C interface, and the lock guard still releases the mutex.
        return E_FAIL;
    }
}
