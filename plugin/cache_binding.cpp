// Binding an upscaler to the pipeline cache of its GPU. For now the cache
// lives in memory for as long as the upscaler and is never written.
#include "upscaler.h"

#include <gpu.h>

void Upscaler::attach_pipeline_cache(int gpu)
{
    if (gpu < 0)
        return;
    if (gpu_cache != nullptr && gpu_cache_gpu_index == gpu)
        return;

    if (gpu_cache != nullptr)
    {
        // The networks were built for the old GPU and its cache.
        models.clear();
        save_pipeline_cache();
        delete gpu_cache;
        gpu_cache = nullptr;
        gpu_cache_path.clear();
        gpu_cache_saved_count = 0;
        gpu_cache_gpu_index = -1;
    }

    ncnn::VulkanDevice* vkdev = ncnn::get_gpu_device(gpu);
    if (vkdev == nullptr)
        return;

    gpu_cache = new ncnn::PipelineCache(vkdev);
    gpu_cache_gpu_index = gpu;
}

void Upscaler::save_pipeline_cache() {}
