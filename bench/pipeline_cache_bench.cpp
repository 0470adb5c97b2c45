// Load time of a real network with a fresh pipeline cache, then again through
// the cache the first load filled, and through a new cache that took the
// first one's image (what a later run gets from the cache file). Prints the
// times and their ratios; asserts nothing.
#include "gpu.h"
#include "net.h"
#include "pipelinecache.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

const char* const kModel = "realesr-animevideov3-x4";

// The timed span includes building, loading and destroying the Net, because the clock stops only
// after the inner scope closes.
double load_seconds(ncnn::PipelineCache* cache, size_t* pipelines)
{
    const std::string base = std::string(SR_MODELS_DIR) + "/" + kModel;
    const auto start = std::chrono::steady_clock::now();
    {
        ncnn::Net net;
        net.opt.lightmode = true;
        net.opt.num_threads = 4;
        net.opt.use_vulkan_compute = true;
        net.opt.use_fp16_packed = true;
        net.opt.use_fp16_storage = true;
        net.opt.use_fp16_arithmetic = false;
        net.opt.use_packing_layout = true;
        // The pipelines this network creates are looked up in and stored to the given cache, which
        // is how the second and third loads reuse them.
        net.opt.pipeline_cache = cache;
        net.set_vulkan_device(0);
        if (net.load_param((base + ".param").c_str()) != 0 || net.load_model((base + ".bin").c_str()) != 0)
        {
            fprintf(stderr, "cannot load %s\n", base.c_str());
            // On failure the pipeline count is not written and -1 is returned as the time.
            return -1;
        }
    }
    *pipelines = cache->get_pipeline_count();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    // Without a Vulkan device there is nothing to measure, so the program stops here.
    if (ncnn::create_gpu_instance() != 0 || ncnn::get_gpu_count() == 0)
    {
        fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    int status = 0;
    {
        ncnn::VulkanDevice* vkdev = ncnn::get_gpu_device(0);
        size_t pipelines = 0;

        ncnn::PipelineCache first(vkdev);
        const double cold = load_seconds(&first, &pipelines);
        printf("%s on %s\n", kModel, vkdev->info.device_name());
        printf("fresh cache:              %8.3f s  (%zu pipelines)\n", cold, pipelines);

        // The second load through the same cache object shows the gain from pipelines already held
        // in memory.
        const double same = load_seconds(&first, &pipelines);
        printf("same cache again:         %8.3f s  (%zu pipelines)  ratio %.1fx\n", same, pipelines, cold / same);

        std::vector<unsigned char> image;
        ncnn::PipelineCache second(vkdev);
        // Because of the ||, deserialize runs only if serialize succeeded; second then starts from
        // first's image, as a later process starting from the cache file would.
        if (first.serialize(image) != 0 || second.deserialize(image.data(), image.size()) != 0)
        {
            fprintf(stderr, "cache image round trip failed\n");
            status = 1;
        }
        else
        {
            const double warm = load_seconds(&second, &pipelines);
            printf("new cache from its image: %8.3f s  (%zu pipelines, image %zu bytes)  ratio %.1fx\n", warm,
                   pipelines, image.size(), cold / warm);
        }
        // A cold or same-cache time of -1 marks a failed load and sets the exit status.
        if (cold < 0 || same < 0)
            status = 1;
    }
    ncnn::destroy_gpu_instance();
    return status;
}
