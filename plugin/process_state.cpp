#include "process_state.h"

#include <gpu.h>

std::mutex g_process_mutex;
bool g_gpu_instance_created = false;
int32_t g_live_upscalers = 0;

void ensure_gpu_instance()
{
    std::lock_guard<std::mutex> lock(g_process_mutex);
    if (!g_gpu_instance_created)
    {
        // The result is deliberately not examined: without a Vulkan device
        // the library reports no GPU and networks run on the processor.
        ncnn::create_gpu_instance(nullptr);
        g_gpu_instance_created = true;
    }
}
