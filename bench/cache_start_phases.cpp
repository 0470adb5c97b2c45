// One upscaler start taken apart: the steps of the plug-in's first model load
// on a GPU, each timed on its own, in a fresh process. The plug-in's core is
// linked in, so the steps are its own functions, and the inference library's
// shader compilations can be counted. The networks get the plug-in's own
// options. Prints "name=value" lines (seconds, counts).
//
//   cache_start_phases <LOCALAPPDATA> <model id>
#include <model_search.h>
#include <process_state.h>
#include <upscaler.h>

#include <pipeline_cache_private.h>

#include <gpu.h>
#include <net.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace
{

int g_compiled = 0;

void count_compile(int /*shader_type_index*/)
{
    g_compiled++;
}

class Stopwatch
{
public:
    double lap()
    {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

FILE* open(const std::wstring& path)
{
    FILE* file = nullptr;
    return _wfopen_s(&file, path.c_str(), L"rb") == 0 ? file : nullptr;
}

// Description and weights from the two files; 0 when both loaded.
int load(ncnn::Net& net, const std::wstring& param_path, const std::wstring& bin_path, double* param_seconds,
         double* model_seconds)
{
    FILE* param = open(param_path);
    FILE* bin = open(bin_path);
    Stopwatch watch;
    const int param_result = param ? net.load_param(param) : -1;
    *param_seconds = watch.lap();
    const int bin_result = bin ? net.load_model(bin) : -1;
    *model_seconds = watch.lap();
    if (param)
        fclose(param);
    if (bin)
        fclose(bin);
    return param_result == 0 && bin_result == 0 ? 0 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: cache_start_phases <LOCALAPPDATA> <model id>\n");
        return 2;
    }
    const std::string local = argv[1];
    SetEnvironmentVariableW(L"LOCALAPPDATA", std::wstring(local.begin(), local.end()).c_str());
    ncnn::PipelineCacheTestHooks hooks = {};
    hooks.on_compile = count_compile;
    ncnn::g_pipeline_cache_test_hooks = &hooks;

    int status = 0;
    {
        Upscaler upscaler;
        Stopwatch watch;
        ensure_gpu_instance();
        const int gpu = select_gpu();
        std::printf("instance=%.6f\n", watch.lap());
        if (gpu < 0 || ncnn::get_gpu_device(gpu) == nullptr)
            return 1;
        std::printf("device=%.6f\n", watch.lap());
        upscaler.attach_pipeline_cache(gpu);
        std::printf("bind=%.6f\n", watch.lap());
        std::wstring param_path, bin_path;
        if (!find_model_files(argv[2], param_path, bin_path))
            return 1;
        std::printf("find=%.6f\n", watch.lap());

        double param_seconds = 0, model_seconds = 0;
        ncnn::Option first_options;
        {
            ncnn::Net net;
            net.opt = network_options(true, upscaler.gpu_cache);
            net.set_vulkan_device(gpu);
            first_options = net.opt;
            if (load(net, param_path, bin_path, &param_seconds, &model_seconds) != 0)
                status = 1;
            std::printf("param=%.6f\nmodel=%.6f\n", param_seconds, model_seconds);
            std::printf("compiled=%d\npipelines=%zu\n", g_compiled,
                        upscaler.gpu_cache ? upscaler.gpu_cache->get_pipeline_count() : 0);
            watch.lap();
            upscaler.save_pipeline_cache();
            std::printf("save=%.6f\n", watch.lap());
        }

        // The same network again through the now filled cache: every pipeline
        // comes from memory, so what is left is reading and uploading weights.
        {
            ncnn::Net again;
            again.opt = first_options;
            again.set_vulkan_device(gpu);
            if (load(again, param_path, bin_path, &param_seconds, &model_seconds) != 0)
                status = 1;
            std::printf("model_again=%.6f\n", model_seconds);
        }

        // The same files on the processor: reading and preparing the weights
        // without any GPU work, for comparison with the model step above.
        ncnn::Net cpu;
        cpu.opt = network_options(false, nullptr);
        if (load(cpu, param_path, bin_path, &param_seconds, &model_seconds) != 0)
            status = 1;
        std::printf("cpu_model=%.6f\n", model_seconds);
    }
    ncnn::g_pipeline_cache_test_hooks = nullptr;
    ncnn::destroy_gpu_instance();
    return status;
}
