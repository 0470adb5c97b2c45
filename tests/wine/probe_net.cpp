// probe_net.dll: ncnn linked the way the plug-in links it (statically, with
// the C++ runtime, winpthread and libgomp inside the DLL), loaded at run time
// by probe.exe. It shows that such a DLL imports only system DLLs and that
// ncnn works from inside it under Wine: the Vulkan loader, the GPU and CPU
// paths, and unloading while OpenMP's worker threads exist.

#include <gpu.h>
#include <net.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// A small network shaped like the Real-ESRGAN ones: "data" in, two 3x3
// convolutions, a pixel shuffle to twice the size, "output" out.
const char kParam[] = "7767517\n"
                      "4 4\n"
                      "Input        data   0 1 data 0=16 1=16 2=3\n"
                      "Convolution  conv1  1 1 data c1 0=8 1=3 4=1 5=1 6=216 9=1\n"
                      "Convolution  conv2  1 1 c1 c2 0=12 1=3 4=1 5=1 6=864\n"
                      "PixelShuffle shuf   1 1 c2 output 0=2\n";

void append_floats(std::vector<unsigned char>& out, const std::vector<float>& values)
{
    const size_t at = out.size();
    out.resize(at + values.size() * sizeof(float));
    std::memcpy(out.data() + at, values.data(), values.size() * sizeof(float));
}

// Convolution weights are stored behind a 32-bit tag (0: plain float32),
// biases without one.
void append_conv(std::vector<unsigned char>& out, int weights, int outputs, float seed)
{
    std::vector<float> w(weights);
    for (int i = 0; i < weights; i++)
        w[i] = 0.3f * std::sin(seed + 0.37f * i);
    std::vector<float> b(outputs);
    for (int i = 0; i < outputs; i++)
        b[i] = 0.05f * std::cos(seed + i);
    out.insert(out.end(), 4, 0);
    append_floats(out, w);
    append_floats(out, b);
}

std::vector<unsigned char> make_weights()
{
    std::vector<unsigned char> bin;
    append_conv(bin, 216, 8, 1.f);
    append_conv(bin, 864, 12, 2.f);
    return bin;
}

int run(ncnn::Net& net, const ncnn::Mat& in, ncnn::Mat& out)
{
    ncnn::Extractor ex = net.create_extractor();
    if (ex.input("data", in) != 0)
        return -1;
    return ex.extract("output", out);
}

// Copies a three-channel result into a packed float array (channel planes).
int copy_out(const ncnn::Mat& out, float* dst, int dst_floats)
{
    const int plane = out.w * out.h;
    if (out.c * plane > dst_floats)
        return -1;
    for (int q = 0; q < out.c; q++)
        std::memcpy(dst + q * plane, out.channel(q), plane * sizeof(float));
    return out.c * plane;
}

void configure(ncnn::Net& net, int gpu)
{
    net.opt.lightmode = true;
    net.opt.num_threads = 4;
    if (gpu >= 0)
    {
        net.opt.use_vulkan_compute = true;
        net.opt.use_fp16_packed = true;
        net.opt.use_fp16_storage = true;
        net.opt.use_fp16_arithmetic = false;
        net.opt.use_packing_layout = true;
        net.set_vulkan_device(gpu);
    }
    else
    {
        net.opt.use_vulkan_compute = false;
    }
}

} // namespace

extern "C"
{

    // Creates ncnn's GPU instance and describes every device into text.
    // Returns the device count (0 when Vulkan has no device or no loader).
    int probe_gpu_list(char* text, int text_size)
    {
        const int created = ncnn::create_gpu_instance();
        const int count = ncnn::get_gpu_count();
        int used = std::snprintf(text, text_size, "create_gpu_instance=%d gpu_count=%d default=%d\n", created, count,
                                 count > 0 ? ncnn::get_default_gpu_index() : -1);
        for (int i = 0; i < count && used >= 0 && used < text_size; i++)
        {
            const ncnn::GpuInfo& info = ncnn::get_gpu_info(i);
            const VkPhysicalDeviceMemoryProperties& mem = info.physicalDeviceMemoryProperties();
            unsigned long long local = 0;
            for (uint32_t h = 0; h < mem.memoryHeapCount; h++)
                if (mem.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                    local += mem.memoryHeaps[h].size;
            used += std::snprintf(text + used, text_size - used,
                                  "gpu %d: \"%s\" type=%d vendor=0x%x device=0x%x api=%u.%u.%u heaps=%u "
                                  "device_local=%llu MiB driver=\"%s\"\n",
                                  i, info.device_name(), info.type(), info.vendor_id(), info.device_id(),
                                  VK_VERSION_MAJOR(info.api_version()), VK_VERSION_MINOR(info.api_version()),
                                  VK_VERSION_PATCH(info.api_version()), mem.memoryHeapCount, local >> 20,
                                  info.driver_name());
        }
        return count;
    }

    // Runs the built-in network on a 16x16 test picture on the given GPU, or
    // on the CPU for gpu < 0. Writes the 32x32x3 result; returns the number
    // of floats written or a negative error.
    int probe_run_net(int gpu, float* result, int result_floats)
    {
        ncnn::Net net;
        configure(net, gpu);
        if (net.load_param_mem(kParam) != 0)
            return -2;
        const std::vector<unsigned char> bin = make_weights();
        if (net.load_model(bin.data()) != static_cast<int>(bin.size()))
            return -3;
        ncnn::Mat in(16, 16, 3);
        for (int q = 0; q < 3; q++)
            for (int i = 0; i < 256; i++)
                in.channel(q)[i] = 0.5f + 0.5f * std::sin(0.1f * i + q);
        ncnn::Mat out;
        if (run(net, in, out) != 0)
            return -4;
        if (out.w != 32 || out.h != 32 || out.c != 3)
            return -5;
        return copy_out(out, result, result_floats);
    }

    // Runs a real network (".param" and ".bin" files, "data" in, "output"
    // out) on a packed BGR picture, as the plug-in does for one tile.
    // Writes the BGR result of scale * w by scale * h; returns its width or a
    // negative error.
    int probe_run_model(const char* param_path, const char* bin_path, int gpu, const unsigned char* bgr, int w, int h,
                        unsigned char* result, int result_size)
    {
        ncnn::Net net;
        configure(net, gpu);
        if (net.load_param(param_path) != 0)
            return -2;
        if (net.load_model(bin_path) != 0)
            return -3;
        const float norm[3] = {1 / 255.f, 1 / 255.f, 1 / 255.f};
        ncnn::Mat in = ncnn::Mat::from_pixels(bgr, ncnn::Mat::PIXEL_BGR2RGB, w, h);
        in.substract_mean_normalize(0, norm);
        ncnn::Mat out;
        if (run(net, in, out) != 0)
            return -4;
        if (out.c != 3 || out.w * out.h * 3 > result_size)
            return -5;
        const float denorm[3] = {255.f, 255.f, 255.f};
        out.substract_mean_normalize(0, denorm);
        out.to_pixels(result, ncnn::Mat::PIXEL_RGB2BGR);
        return out.w;
    }

    void probe_shutdown()
    {
        ncnn::destroy_gpu_instance();
    }
}
