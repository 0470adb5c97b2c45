// How much of the network's speed the plug-in passes on: the same picture,
// the same network and the same tiles, enlarged (a) through the plug-in's
// interface table, textures and all, and (b) by a plain ncnn loop over those
// tiles with the options the plug-in uses. The ratio (b)/(a) of the two times
// is the plug-in's efficiency; 1 means its own work costs nothing.
//
// The loop of (b) plans its tiles with the plug-in's rule, written out here
// again rather than called, so that a change of the plug-in's planning shows
// up as a difference of the two outputs instead of silently following along.
//
// usage: lumaforge_bench [--model ID] [--size N] [--runs N] [--tile N] [--cpu]
//                        [--plugin PATH] [--models DIR]
#include "host_platform.h"
#include "plugin_loader.h"

#include <gpu.h>
#include <mat.h>
#include <net.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

struct BenchOptions
{
    std::string model = "realesr-animevideov3-x2";
    uint32_t size = 512;
    int runs = 3;
    float tile_size = 0; // 0: the plug-in's automatic choice
    bool cpu = false;
    std::string plugin = SR_BUILT_PLUGIN_PATH;
    std::string models = SR_MODELS_DIR;
};

bool parse(int argc, char** argv, BenchOptions& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--cpu")
            options.cpu = true;
        else if (arg == "--model" && has_value)
            options.model = argv[++i];
        else if (arg == "--size" && has_value)
            options.size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--runs" && has_value)
            options.runs = std::atoi(argv[++i]);
        else if (arg == "--tile" && has_value)
            options.tile_size = std::strtof(argv[++i], nullptr);
        else if (arg == "--plugin" && has_value)
            options.plugin = argv[++i];
        else if (arg == "--models" && has_value)
            options.models = argv[++i];
        else
            return false;
    }
    return options.size >= 1 && options.size <= 4096 && options.runs >= 1 &&
           options.model.find("-auto") == std::string::npos;
}

void set_environment(const char* name, const std::string& value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// A picture with flat areas, gradients and hard edges; its content does not
// change the network's work, only makes the output worth looking at.
std::vector<uint8_t> make_picture(uint32_t size)
{
    std::vector<uint8_t> bgra(static_cast<size_t>(size) * size * 4);
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x)
        {
            uint8_t* p = &bgra[(static_cast<size_t>(y) * size + x) * 4];
            const bool disc = std::hypot(x - size * 0.6, y - size * 0.4) < size * 0.2;
            const bool stripe = ((x + y) / 16) % 2 == 0 && y > size * 0.7;
            p[0] = disc ? 60 : static_cast<uint8_t>(200 - 120 * y / size);
            p[1] = disc ? 200 : (stripe ? 40 : static_cast<uint8_t>(120 + 100 * x / size));
            p[2] = disc ? 250 : (stripe ? 40 : 90);
            p[3] = 255;
        }
    return bgra;
}

// ---- (b): the plain ncnn loop ----------------------------------------------

struct Plan
{
    uint32_t edge = 0;
    uint32_t padding = 0;
    uint32_t step = 0;
};

uint32_t round_up_32(uint32_t value)
{
    return (value + 31) / 32 * 32;
}

// The plug-in's tile rule: an explicit tile size, else a limit from the GPU's
// device-local memory and the kind of network; a picture within it is one tile.
Plan plan_like_the_plugin(float tile_size, uint64_t device_local, const std::string& id, uint32_t w, uint32_t h)
{
    const uint32_t longer = std::max(w, h);
    const Plan whole{longer == 0 ? 32 : round_up_32(longer), 0, longer};
    if (tile_size > 0)
    {
        const uint32_t edge =
            round_up_32(static_cast<uint32_t>(std::min(std::max(std::trunc(tile_size), 128.f), 640.f)));
        return w > edge || h > edge ? Plan{edge, 12, edge - 24} : whole;
    }
    const uint64_t gib = 1ull << 30;
    const bool compact = id.find("animevideov3") != std::string::npos || id.find("general-x4v3") != std::string::npos;
    uint32_t limit;
    if (compact)
        limit = device_local >= 4 * gib ? 1024 : (device_local >= 2 * gib ? 512 : 384);
    else
        limit = device_local >= 8 * gib ? 512 : (device_local >= 4 * gib ? 400 : 256);
    if (w > limit || h > limit)
    {
        const uint32_t edge = std::min(limit, 512u);
        return Plan{edge, 12, edge - 24};
    }
    return whole;
}

int scale_of(const std::string& id)
{
    for (const char* marker : {"-x2", "_x2"})
        if (id.find(marker) != std::string::npos)
            return 2;
    for (const char* marker : {"-x3", "_x3"})
        if (id.find(marker) != std::string::npos)
            return 3;
    return 4;
}

// The GPU the plug-in picks: the first discrete one, else ncnn's default; -1 for none.
int choose_gpu()
{
    const int count = ncnn::get_gpu_count();
    if (count <= 0)
        return -1;
    for (int i = 0; i < count; ++i)
        if (ncnn::get_gpu_info(i).type() == 0)
            return i;
    return ncnn::get_default_gpu_index();
}

uint64_t device_local_bytes(int gpu)
{
    if (gpu < 0)
        return 0;
    const VkPhysicalDeviceMemoryProperties& memory = ncnn::get_gpu_info(gpu).physicalDeviceMemoryProperties();
    uint64_t total = 0;
    for (uint32_t i = 0; i < memory.memoryHeapCount; ++i)
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            total += memory.memoryHeaps[i].size;
    return total;
}

class PlainLoop
{
public:
    bool load(const BenchOptions& options, int gpu)
    {
        net_.opt = ncnn::Option();
        net_.opt.lightmode = true;
        net_.opt.num_threads = 4;
        if (gpu >= 0)
        {
            net_.opt.use_vulkan_compute = true;
            net_.opt.use_fp16_packed = true;
            net_.opt.use_fp16_storage = true;
            net_.opt.use_fp16_arithmetic = true;
            net_.opt.use_packing_layout = true;
            net_.set_vulkan_device(gpu);
        }
        const std::string base = options.models + "/" + options.model;
        return net_.load_param((base + ".param").c_str()) == 0 && net_.load_model((base + ".bin").c_str()) == 0;
    }

    // Enlarges a packed BGRA picture by `scale` into `out` (w*scale x h*scale).
    bool run(const std::vector<uint8_t>& picture, uint32_t w, uint32_t h, const Plan& plan, int scale,
             std::vector<uint8_t>& out)
    {
        const uint32_t T = plan.edge, P = plan.padding, S = plan.step;
        const uint32_t Ts = T * scale, out_w = w * scale, out_h = h * scale;
        tile_in_.resize(static_cast<size_t>(T) * T * 4);
        tile_out_.resize(static_cast<size_t>(Ts) * Ts * 4);
        out.assign(static_cast<size_t>(out_w) * out_h * 4, 0);
        const float to_unit[3] = {1 / 255.f, 1 / 255.f, 1 / 255.f};
        const float to_bytes[3] = {255.f, 255.f, 255.f};
        for (uint32_t y0 = 0; y0 < h; y0 += S)
            for (uint32_t x0 = 0; x0 < w; x0 += S)
            {
                const uint32_t cw = std::min(S, w - x0), ch = std::min(S, h - y0);
                const uint32_t left = std::min(P, x0), top = std::min(P, y0);
                const uint32_t ww = std::min(x0 + cw + P, w) - (x0 - left);
                const uint32_t wh = std::min(y0 + ch + P, h) - (y0 - top);
                fill_tile(picture, w, x0 - left, y0 - top, ww, wh, T);

                ncnn::Mat in = ncnn::Mat::from_pixels(tile_in_.data(), ncnn::Mat::PIXEL_BGRA2RGB, T, T);
                in.substract_mean_normalize(nullptr, to_unit);
                ncnn::Mat result;
                {
                    ncnn::Extractor extractor = net_.create_extractor();
                    extractor.input("data", in);
                    if (extractor.extract("output", result) != 0 || result.w != static_cast<int>(Ts) ||
                        result.h != static_cast<int>(Ts) || result.c < 3)
                        return false;
                }
                result.substract_mean_normalize(nullptr, to_bytes);
                result.to_pixels(tile_out_.data(), ncnn::Mat::PIXEL_RGB2BGRA);

                const uint32_t row_pixels = std::min(cw * scale, Ts - left * scale);
                const uint32_t rows = std::min(ch * scale, Ts - top * scale);
                for (uint32_t k = 0; k < rows; ++k)
                    std::memcpy(&out[(static_cast<size_t>(y0 * scale + k) * out_w + x0 * scale) * 4],
                                &tile_out_[(static_cast<size_t>(top * scale + k) * Ts + left * scale) * 4],
                                static_cast<size_t>(row_pixels) * 4);
            }
        return true;
    }

private:
    // The window at (wx, wy) to the tile's top-left; the rest of the tile
    // repeats its last column and then its last row.
    void fill_tile(const std::vector<uint8_t>& picture, uint32_t w, uint32_t wx, uint32_t wy, uint32_t ww, uint32_t wh,
                   uint32_t T)
    {
        const size_t row = static_cast<size_t>(T) * 4;
        for (uint32_t k = 0; k < wh; ++k)
        {
            uint8_t* dst = &tile_in_[k * row];
            std::memcpy(dst, &picture[(static_cast<size_t>(wy + k) * w + wx) * 4], static_cast<size_t>(ww) * 4);
            for (uint32_t x = ww; x < T; ++x)
                std::memcpy(dst + x * 4, dst + (ww - 1) * 4, 4);
        }
        for (uint32_t k = wh; k < T; ++k)
            std::memcpy(&tile_in_[k * row], &tile_in_[(wh - 1) * row], row);
    }

    ncnn::Net net_;
    std::vector<uint8_t> tile_in_;
    std::vector<uint8_t> tile_out_;
};

// ---- (a): through the plug-in ----------------------------------------------

// The plug-in's timing line among its debugger-output lines, without the line break.
std::string timing_line(const std::vector<std::string>& lines)
{
    for (std::string line : lines)
        if (line.find("In-Process Forward") != std::string::npos)
        {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            return line;
        }
    return std::string();
}

double reported_ms(const std::string& timing_line)
{
    const size_t took = timing_line.rfind(" took ");
    return took == std::string::npos ? -1 : std::atof(timing_line.c_str() + took + 6);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class F> double time_ms(F&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A per-user folder of our own, removed at the end, with the model files
// where the plug-in looks first.
struct LocalFolder
{
    fs::path path;

    ~LocalFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

bool prepare_local_folder(const BenchOptions& options, fs::path& local)
{
    std::error_code error;
    local = fs::temp_directory_path(error) /
            ("lumaforge_bench_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const fs::path models = local / "Pixelmere" / "plugins" / "sr" / "sr_lumaforge" / "models";
    fs::create_directories(models, error);
    for (const char* ext : {".param", ".bin"})
        fs::copy_file(fs::path(options.models) / (options.model + ext), models / (options.model + ext), error);
    if (error)
    {
        std::fprintf(stderr, "cannot prepare %s: %s\n", models.string().c_str(), error.message().c_str());
        return false;
    }
    set_environment("LOCALAPPDATA", local.string());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Line by line, so that progress shows when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    BenchOptions options;
    if (!parse(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: lumaforge_bench [--model ID (not -auto)] [--size N] [--runs N] [--tile N] [--cpu]\n"
                     "                       [--plugin PATH] [--models DIR]\n");
        return 2;
    }
    // Both copies of ncnn (the plug-in's and ours) create their Vulkan
    // instance later, so pointing the loader at no driver leaves both on the processor.
    if (options.cpu)
        set_environment("VK_ICD_FILENAMES", "/nonexistent.json");
    LocalFolder local;
    if (!prepare_local_folder(options, local.path))
        return 1;

    const uint32_t n = options.size;
    const int scale = scale_of(options.model);
    const uint32_t out_n = n * scale;
    const std::vector<uint8_t> picture = make_picture(n);

    // (a) set-up: the plug-in as the host has it, on textures.
    host_platform::start_debug_capture();
    PluginLibrary plugin(options.plugin);
    if (!plugin.ok())
    {
        std::fprintf(stderr, "%s\n", plugin.error().c_str());
        return 1;
    }
    std::string error;
    ID3D11Device* device = host_platform::create_device(error);
    ID3D11Texture2D* source =
        device ? host_platform::create_texture(device, n, n, DXGI_FORMAT_B8G8R8A8_UNORM, picture.data(), error)
               : nullptr;
    ID3D11Texture2D* destination =
        source ? host_platform::create_texture(device, out_n, out_n, DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, error)
               : nullptr;
    Upscaler* upscaler = destination ? plugin.sr->create_upscaler(device, options.model.c_str()) : nullptr;
    if (upscaler == nullptr)
    {
        std::fprintf(stderr, "set-up of the plug-in failed %s\n", error.c_str());
        return 1;
    }
    if (options.tile_size > 0)
        plugin.sr->set_param(upscaler, "tile_size", options.tile_size);
    UpscaleRequest request{};
    request.src_w = request.src_h = n;
    request.dst_w = request.dst_h = out_n;
    std::vector<double> plugin_reported;
    std::string last_line;
    auto through_plugin = [&]()
    {
        host_platform::take_debug_lines();
        const HRESULT result = plugin.sr->upscale(upscaler, source, destination, &request);
        last_line = timing_line(host_platform::take_debug_lines());
        plugin_reported.push_back(reported_ms(last_line));
        return result == S_OK;
    };

    // (b) set-up: our own ncnn with the plug-in's choices.
    ncnn::create_gpu_instance();
    const int gpu = choose_gpu();
    const Plan plan = plan_like_the_plugin(options.tile_size, device_local_bytes(gpu), options.model, n, n);
    std::vector<uint8_t> plain_out;
    bool plain_ok = true;
    {
        PlainLoop plain;
        if (!plain.load(options, gpu))
        {
            std::fprintf(stderr, "ncnn cannot load %s from %s\n", options.model.c_str(), options.models.c_str());
            return 1;
        }
        auto plain_loop = [&]() { plain_ok = plain.run(picture, n, n, plan, scale, plain_out) && plain_ok; };

        std::printf("%s, %ux%u -> %ux%u on %s; tiles: edge %u, padding %u, step %u (%ux%u)\n", options.model.c_str(), n,
                    n, out_n, out_n, gpu >= 0 ? ncnn::get_gpu_info(gpu).device_name() : "the processor", plan.edge,
                    plan.padding, plan.step, (n + plan.step - 1) / plan.step, (n + plan.step - 1) / plan.step);

        // One warm-up each: model loading, shader compilation and first allocations.
        bool plugin_ok = true;
        const double warm_a = time_ms([&] { plugin_ok = through_plugin() && plugin_ok; });
        const double warm_b = time_ms(plain_loop);
        plugin_reported.clear();
        std::printf("warm-up: plug-in %.1f ms, plain ncnn %.1f ms\n", warm_a, warm_b);

        // Alternating runs in the order a b, b a, a b, ..., so that drift of
        // the machine and whatever the previous run leaves in the caches hit both alike.
        std::vector<double> a, b;
        for (int r = 0; r < options.runs; ++r)
        {
            if (r % 2 == 0)
            {
                a.push_back(time_ms([&] { plugin_ok = through_plugin() && plugin_ok; }));
                b.push_back(time_ms(plain_loop));
            }
            else
            {
                b.push_back(time_ms(plain_loop));
                a.push_back(time_ms([&] { plugin_ok = through_plugin() && plugin_ok; }));
            }
            std::printf("run %d: plug-in %.1f ms (its own line: %.1f ms), plain ncnn %.1f ms\n", r + 1, a.back(),
                        plugin_reported.back(), b.back());
        }
        if (!plugin_ok || !plain_ok)
        {
            std::fprintf(stderr, "an enlargement failed (plug-in %s, plain ncnn %s)\n", plugin_ok ? "ok" : "failed",
                         plain_ok ? "ok" : "failed");
            return 1;
        }

        std::printf("the plug-in's line: %s\n", last_line.c_str());
        std::vector<uint8_t> plugin_out;
        host_platform::read_texture(device, destination, plugin_out, error);
        size_t differing = 0;
        int largest = 0;
        for (size_t i = 0; i < plugin_out.size() && i < plain_out.size(); ++i)
            if (plugin_out[i] != plain_out[i])
            {
                ++differing;
                largest = std::max(largest, std::abs(plugin_out[i] - plain_out[i]));
            }
        std::printf("outputs: %zu of %zu bytes differ (largest difference %d)\n", differing, plain_out.size(), largest);
        // The median is the headline; the best runs show the same comparison
        // with as little interference from the rest of the machine as it got.
        const double ma = median(a), mb = median(b);
        const double best_a = *std::min_element(a.begin(), a.end()), best_b = *std::min_element(b.begin(), b.end());
        std::printf("median: plug-in %.1f ms (its own line %.1f ms), plain ncnn %.1f ms\n", ma, median(plugin_reported),
                    mb);
        std::printf("best:   plug-in %.1f ms, plain ncnn %.1f ms\n", best_a, best_b);
        std::printf("efficiency (b)/(a): %.3f by the medians, %.3f by the best runs\n", mb / ma, best_b / best_a);
    }

    plugin.sr->destroy_upscaler(upscaler);
    destination->Release();
    source->Release();
    device->Release();
    plugin.pmk_shutdown();
    ncnn::destroy_gpu_instance();
    return 0;
}
