// What the host sees first: the two exports, the descriptor, the query
// function and the interface table with its catalogue entries.
#include "abi.h"
#include "catalogue.h"
#include "entries.h"
#include "model_search.h"
#include "process_state.h"

#include <gpu.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace
{

const void* query_interface(uint32_t interface_id, uint32_t interface_version);

const PluginDescriptor g_descriptor = {
    sizeof(PluginDescriptor),
    SR_INTERFACE_VERSION,
    "com.pixelmere.sr.lumaforge",
    "Lumaforge",
    "Pixelmere Core Team",
    "0.2.0",
    1,
    2,
    query_interface,
};

int32_t get_model_count()
{
    return kModelCount;
}

// The installed flag is refreshed on every call, so it follows model files
// that appear or disappear while the host runs.
const ModelInfo* get_model_info(uint32_t index)
{
    if (index >= static_cast<uint32_t>(kModelCount))
        return nullptr;

    try
    {
        std::lock_guard<std::mutex> lock(g_process_mutex);
        ModelInfo& info = g_model_infos[index];
        std::wstring param_path;
        std::wstring bin_path;
        bool installed;
        if (std::strcmp(info.id, SR_AUTO_MODEL_ID) == 0)
        {
            // The automatic model runs all three networks, so it is installed
            // only when each of them is.
            installed = find_model_files(SR_AUTO_MODEL_X2, param_path, bin_path) &&
                        find_model_files(SR_AUTO_MODEL_X3, param_path, bin_path) &&
                        find_model_files(SR_AUTO_MODEL_X4, param_path, bin_path);
        }
        else
        {
            installed = find_model_files(info.id, param_path, bin_path);
        }
        info.installed = installed;
        return &info;
    }
    catch (const std::exception&)
    {
        // The search builds paths, and the lock may refuse; nothing may leave
        // through the host's C interface, so the host gets no record, and the
        // flag keeps its last value.
        return nullptr;
    }
}

int32_t get_param_count()
{
    return kParamCount;
}

const ParamInfo* get_param_info(uint32_t index)
{
    if (index >= static_cast<uint32_t>(kParamCount))
        return nullptr;
    return &g_param_infos[index];
}

const SrInterface g_interface = {
    sizeof(SrInterface), 0,         get_model_count, get_model_info, create_upscaler,
    destroy_upscaler,    upscale,   nullptr,         nullptr,        get_param_count,
    get_param_info,      get_param, set_param,       set_language,
};

const void* query_interface(uint32_t interface_id, uint32_t interface_version)
{
    if (interface_id == SR_INTERFACE_ID && interface_version == SR_INTERFACE_VERSION)
        return &g_interface;
    return nullptr;
}

} // namespace

extern "C" bool pmk_init(const PluginDescriptor** descriptor)
{
    if (descriptor == nullptr)
        return false;

    try
    {
        std::lock_guard<std::mutex> lock(g_process_mutex);
        *descriptor = &g_descriptor;
        // A tag the host set before this call survives it.
        apply_language(current_language_tag());
        return true;
    }
    catch (const std::exception&)
    {
        // Copying the tag allocates and the lock may refuse; the host learns
        // of it from the result, not from an exception it cannot catch.
        return false;
    }
}

extern "C" void pmk_shutdown(void)
{
    try
    {
        std::lock_guard<std::mutex> lock(g_process_mutex);
        // Networks and pipeline caches of live upscalers still use the instance.
        if (g_gpu_instance_created && g_live_upscalers == 0)
        {
            ncnn::destroy_gpu_instance();
            g_gpu_instance_created = false;
        }
    }
    catch (const std::exception&)
    {
        // A refused lock leaves the instance in place, as a live upscaler
        // would; the next pmk_shutdown may destroy it.
    }
}
