// A host process for the pipeline-cache file tests: the plug-in is linked in
// (its static core), so the process can also count the shader compilations
// of the inference library inside it, which a host of the real library could
// not see. Usage:
//   cache_binding_helper run <LOCALAPPDATA, - to unset> <model id> <rounds>
//     Each round creates an upscaler through the interface table (which loads
//     the model and saves the cache file when it grew), prints
//       compiled=<n> pipelines=<n> bound=<0|1> path=<cache file path>
//     and destroys the upscaler.
//   cache_binding_helper check <file>...
//     Loads each file into a fresh cache of GPU 0; prints load=<result> each.
#include "test_files.h"

#include <abi.h>
#include <upscaler.h>

#include <pipeline_cache_private.h>
#include <sr_platform_test.h>

#include <gpu.h>
#include <pipelinecache.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" bool pmk_init(const PluginDescriptor** descriptor);
extern "C" void pmk_shutdown(void);

namespace
{

int g_compiled = 0;

void count_compile(int /*shader_type_index*/)
{
    g_compiled++;
}

int run(const std::string& local, const char* model_id, int rounds)
{
    test_files::set_environment("LOCALAPPDATA", local == "-" ? nullptr : local.c_str());

    const PluginDescriptor* descriptor = nullptr;
    if (!pmk_init(&descriptor) || descriptor == nullptr)
        return 3;
    const SrInterface* sr = static_cast<const SrInterface*>(descriptor->query_interface(1, 0x20000));
    if (sr == nullptr)
        return 3;

    ncnn::PipelineCacheTestHooks hooks = {};
    hooks.on_compile = count_compile;
    ncnn::g_pipeline_cache_test_hooks = &hooks;

    ID3D11Device* device = sr_platform::create_device();
    int status = 0;
    for (int round = 0; round < rounds; round++)
    {
        g_compiled = 0;
        Upscaler* upscaler = sr->create_upscaler(device, model_id);
        if (upscaler == nullptr)
            return 4;
        const size_t pipelines = upscaler->gpu_cache ? upscaler->gpu_cache->get_pipeline_count() : 0;
        std::printf("compiled=%d pipelines=%zu bound=%d path=%s\n", g_compiled, pipelines,
                    upscaler->gpu_cache != nullptr ? 1 : 0, test_files::narrow(upscaler->gpu_cache_path).c_str());
        std::fflush(stdout);
        if (upscaler->models.empty())
            status = 5;
        sr->destroy_upscaler(upscaler);
    }
    device->Release();
    ncnn::g_pipeline_cache_test_hooks = nullptr;
    pmk_shutdown();
    return status;
}

int check(int count, char** files)
{
    if (ncnn::create_gpu_instance() != 0 || ncnn::get_gpu_device(0) == nullptr)
        return 3;
    for (int i = 0; i < count; i++)
    {
        ncnn::PipelineCache cache(ncnn::get_gpu_device(0));
        std::printf("load=%d\n", cache.load(test_files::widen(files[i]).c_str()));
    }
    std::fflush(stdout);
    ncnn::destroy_gpu_instance();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run" && argc == 5)
        return run(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "check" && argc > 2)
        return check(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: cache_binding_helper run <LOCALAPPDATA|-> <model id> <rounds>\n"
                         "       cache_binding_helper check <file>...\n");
    return 2;
}
