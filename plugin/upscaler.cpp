// Upscalers: their lifetime, their two parameters, and the model cache that
// keeps every network an upscaler has loaded.
#include "upscaler.h"

#include "catalogue.h"
#include "entries.h"
#include "model_search.h"
#include "process_state.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace
{

// Diagnostics go to the debugger output, one line per event, cut to fit.
void write_debug_line(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    OutputDebugStringA(line);
}

} // namespace

int scale_from_model_id(const std::string& id)
{
    if (id.find("-x2") != std::string::npos || id.find("_x2") != std::string::npos)
        return 2;
    if (id.find("-x3") != std::string::npos || id.find("_x3") != std::string::npos)
        return 3;
    return 4;
}

Upscaler::Upscaler()
{
    std::lock_guard<std::mutex> lock(g_process_mutex);
    g_live_upscalers++;
}

Upscaler::~Upscaler()
{
    models.clear();
    try
    {
        // The last chance to keep what the cache gained; a save that cannot
        // even be prepared (its path, its image) only costs the next run time.
        save_pipeline_cache();
    }
    catch (const std::exception&)
    {
    }
    delete gpu_cache;
    gpu_cache = nullptr;
    if (staging_texture != nullptr)
    {
        staging_texture->Release();
        staging_texture = nullptr;
    }

    try
    {
        // Only now are the networks and the pipeline cache gone, so
        // pmk_shutdown may destroy the GPU instance from here on.
        std::lock_guard<std::mutex> lock(g_process_mutex);
        if (g_live_upscalers > 0)
            g_live_upscalers--;
    }
    catch (const std::exception&)
    {
        // A destructor cannot report a refused lock. The upscaler then stays
        // counted, which only keeps the GPU instance alive until the process
        // ends; destroying it under another upscaler's network would not be safe.
    }

    std::string().swap(model_id);
    std::wstring().swap(gpu_cache_path);
    decltype(models)().swap(models);
    std::vector<uint8_t>().swap(source_pixels);
    std::vector<uint8_t>().swap(output_pixels);
    std::vector<uint8_t>().swap(tile_input);
    std::vector<uint8_t>().swap(tile_output);
    if (context != nullptr)
        context->Release();
    if (device != nullptr)
        device->Release();
}

ncnn::Option network_options(bool on_gpu, ncnn::PipelineCache* cache)
{
    ncnn::Option options;
    options.lightmode = true;
    options.num_threads = 4;
    if (on_gpu)
    {
        // The library switches off what the GPU cannot do while it reads the
        // description, so these are set without asking.
        options.use_vulkan_compute = true;
        options.use_fp16_packed = true;
        options.use_fp16_storage = true;
        options.use_fp16_arithmetic = true;
        options.use_packing_layout = true;
        options.pipeline_cache = cache;
    }
    return options;
}

LoadedModel* Upscaler::load_model(const std::string& id)
{
    auto found = models.find(id);
    if (found != models.end() && found->second && found->second->loaded)
        return found->second.get();

    ensure_gpu_instance();
    gpu_index = select_gpu();

    std::unique_ptr<LoadedModel> model(new LoadedModel());
    if (gpu_index >= 0)
    {
        // Bound before the files are searched, so the GPU's cache is loaded
        // even when this model turns out to be missing.
        attach_pipeline_cache(gpu_index);
        model->net.opt = network_options(true, gpu_cache);
        model->net.set_vulkan_device(gpu_index);
    }
    else
    {
        model->net.opt = network_options(false, nullptr);
    }

    std::wstring param_path;
    std::wstring bin_path;
    if (!find_model_files(id.c_str(), param_path, bin_path))
    {
        write_debug_line("[PMK-SR] NCNN LoadModel FAILED: Files not found for '%s'\n", id.c_str());
        return nullptr;
    }

    FILE* param_file = nullptr;
    FILE* bin_file = nullptr;
    if (_wfopen_s(&param_file, param_path.c_str(), L"rb") != 0)
        param_file = nullptr;
    if (_wfopen_s(&bin_file, bin_path.c_str(), L"rb") != 0)
        bin_file = nullptr;
    // The weights are tried even when the description failed, so the line
    // below tells both results.
    const int param_result = param_file != nullptr ? model->net.load_param(param_file) : -1;
    const int bin_result = bin_file != nullptr ? model->net.load_model(bin_file) : -1;
    if (param_file != nullptr)
        fclose(param_file);
    if (bin_file != nullptr)
        fclose(bin_file);

    if (param_result != 0 || bin_result != 0)
    {
        write_debug_line("[PMK-SR] NCNN LoadModel FAILED: load_param=%d, load_model=%d for '%s'\n", param_result,
                         bin_result, id.c_str());
        return nullptr;
    }

    model->scale = scale_from_model_id(id);
    model->loaded = true;
    std::unique_ptr<LoadedModel>& slot = models[id];
    slot = std::move(model);
    LoadedModel* stored = slot.get();
    save_pipeline_cache();
    return stored;
}

Upscaler* create_upscaler(ID3D11Device* device, const char* model_id)
{
    if (device == nullptr)
        return nullptr;

    Upscaler* upscaler = nullptr;
    try
    {
        upscaler = new (std::nothrow) Upscaler();
        if (upscaler == nullptr)
            return nullptr;

        upscaler->device = device;
        device->AddRef();
        device->GetImmediateContext(&upscaler->context);
        if (model_id != nullptr && model_id[0] != 0)
            upscaler->model_id = model_id;

        // The first request should not pay for loading; a failure here only
        // leaves the model to be loaded (and reported) again by that request.
        if (upscaler->model_id == SR_AUTO_MODEL_ID)
            upscaler->load_model(SR_AUTO_MODEL_X2);
        else
            upscaler->load_model(upscaler->model_id);
    }
    catch (const std::exception&)
    {
        // Nothing may leave through the host's C interface: an upscaler that
        // could not be set up (memory, a lock) is not handed out, and its
        // destructor takes it out of the live count again.
        delete upscaler;
        return nullptr;
    }
    return upscaler;
}

void destroy_upscaler(Upscaler* upscaler)
{
    delete upscaler;
}

namespace
{

HRESULT read_param(const Upscaler& upscaler, const char* key, float* value)
{
    if (std::strcmp(key, "denoise") == 0)
    {
        *value = upscaler.denoise;
        return S_OK;
    }
    if (std::strcmp(key, "tile_size") == 0)
    {
        *value = upscaler.tile_size;
        return S_OK;
    }
    return E_INVALIDARG;
}

// Plain comparisons, each false for a NaN, so a NaN is stored unchanged; tile
// planning treats it as automatic.
HRESULT write_param(Upscaler& upscaler, const char* key, float value)
{
    if (std::strcmp(key, "denoise") == 0)
    {
        if (1.0f < value)
            upscaler.denoise = 1.0f;
        else if (0.0f > value)
            upscaler.denoise = 0.0f;
        else
            upscaler.denoise = value;
        return S_OK;
    }
    if (std::strcmp(key, "tile_size") == 0)
    {
        if (value <= 0.0f)
            upscaler.tile_size = 0.0f;
        else if (640.0f < value)
            upscaler.tile_size = 640.0f;
        else if (128.0f > value)
            upscaler.tile_size = 128.0f;
        else
            upscaler.tile_size = value;
        return S_OK;
    }
    return E_INVALIDARG;
}

} // namespace

// A mutex that cannot be locked raises std::system_error, which must not
// reach the host through its C interface: the call fails instead.
HRESULT get_param(Upscaler* upscaler, const char* key, float* value)
{
    if (upscaler == nullptr || key == nullptr || value == nullptr)
        return E_INVALIDARG;

    try
    {
        std::lock_guard<std::mutex> lock(upscaler->mutex);
        return read_param(*upscaler, key, value);
    }
    catch (const std::exception&)
    {
        return E_FAIL;
    }
}

HRESULT set_param(Upscaler* upscaler, const char* key, float value)
{
    if (upscaler == nullptr || key == nullptr)
        return E_INVALIDARG;

    try
    {
        std::lock_guard<std::mutex> lock(upscaler->mutex);
        return write_param(*upscaler, key, value);
    }
    catch (const std::exception&)
    {
        return E_FAIL;
    }
}
