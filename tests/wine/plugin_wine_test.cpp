// The Windows build of the plug-in where Windows is real enough: under Wine,
// with Wine's Direct3D 11 (a hardware device), Wine's Vulkan loader reaching
// lavapipe, real Windows paths and real processes. The plug-in is reached only
// through its exports, as the host reaches it.
//
// Suites named NoGpu* run in a CTest entry of their own with the Vulkan
// loader pointed at no driver; the others need the GPU.
#include "test_files.h"
#include "test_host.h"
#include "tiny_net.h"

#include <host_platform.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using test_files::TempDir;

const char kX2[] = "realesr-animevideov3-x2";
const char kCacheFileName[] = "vk_pipeline_cache_20261020_gpu0.bin";

// The small sample picture: the main job's drawing at 64 x 48.
constexpr uint32_t kSmallW = 64;
constexpr uint32_t kSmallH = 48;

std::vector<uint8_t> read_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path cache_folder(const fs::path& local)
{
    return local / "Pixelmere" / "plugins" / "sr" / "sr_lumaforge";
}

// --- Other processes ---------------------------------------------------------

// Runs `program` with `args` (each passed quoted) and waits for it; its exit
// status, or -1 when it could not be started or had to be ended.
int run_program(const fs::path& program, const std::vector<std::string>& args)
{
    std::wstring line = L"\"" + program.wstring() + L"\"";
    for (const std::string& arg : args)
        line += L" \"" + test_files::widen(arg) + L"\"";
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(L'\0');
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    if (!CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    const DWORD waited = WaitForSingleObject(process.hProcess, 300000);
    DWORD status = static_cast<DWORD>(-1);
    if (waited == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &status);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return waited == WAIT_OBJECT_0 ? static_cast<int>(status) : -1;
}

// Runs sr_wine_child (from `child`, a copy placed where the test wants it) and
// returns its report as key -> value.
std::map<std::string, std::string> run_child(const fs::path& child, const fs::path& plugin, const std::string& local,
                                             const fs::path& report, const std::vector<std::string>& ids)
{
    std::vector<std::string> args = {plugin.string(), local, report.string()};
    args.insert(args.end(), ids.begin(), ids.end());
    const int status = run_program(child, args);
    EXPECT_EQ(status, 0) << "sr_wine_child " << local;
    std::map<std::string, std::string> values;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line))
    {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string hresult_text(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(result));
    return text;
}

// --- Loading -----------------------------------------------------------------

TEST(WineLoading, ExportsByNameAndByOrdinal)
{
    const fs::path path = built_plugin_path();
    HMODULE module = LoadLibraryW(path.wstring().c_str());
    ASSERT_NE(module, nullptr) << path.string() << ": error " << GetLastError();

    const FARPROC init = GetProcAddress(module, "pmk_init");
    const FARPROC shutdown = GetProcAddress(module, "pmk_shutdown");
    ASSERT_NE(init, nullptr);
    ASSERT_NE(shutdown, nullptr);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(1)), init);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(2)), shutdown);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(3)), nullptr);
    // Nothing of the inside leaves the library.
    for (const char* name : {"get_model_count", "create_upscaler", "select_gpu", "find_model_files"})
        EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;

    // By its file name alone, through the DLL search path: the same module.
    ASSERT_TRUE(SetDllDirectoryW(path.parent_path().wstring().c_str()));
    EXPECT_EQ(LoadLibraryW(L"sr_lumaforge.pmk"), module);
    SetDllDirectoryW(nullptr);

    // The entry reached by ordinal hands out the descriptor and the table.
    const PluginDescriptor* descriptor = nullptr;
    ASSERT_TRUE(
        reinterpret_cast<PmkInitFn>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))))(&descriptor));
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(descriptor->id, "com.pixelmere.sr.lumaforge");
    EXPECT_NE(descriptor->query_interface(1, 0x20000), nullptr);
}

// --- Model search ------------------------------------------------------------

// The five folders, each a real place: the per-user folder under LOCALAPPDATA
// (set inside the child process, as Wine takes no LOCALAPPDATA from Linux),
// the "models" folder beside a copy of the plug-in, and three folders beside
// a copy of the host executable.
TEST(WineModelSearch, FiveFoldersInOrderWithRealWindowsPaths)
{
    TempDir temp;
    const fs::path local = temp.path() / "local";
    const fs::path plugin = temp.path() / "plugin" / "sr_lumaforge.pmk";
    const fs::path child = temp.path() / "app" / "host.exe";
    fs::create_directories(plugin.parent_path());
    fs::create_directories(child.parent_path());
    fs::copy_file(built_plugin_path(), plugin);
    fs::copy_file(SR_WINE_CHILD_PATH, child);
    const fs::path app = child.parent_path();
    const fs::path folders[5] = {
        test_files::user_models_folder(local),
        plugin.parent_path() / "models",
        app / "plugins" / "sr" / "sr_lumaforge" / "models",
        app / "plugins" / "models",
        app / "models",
    };
    std::printf("per-user folder: %s\nhost executable: %s\n", folders[0].string().c_str(), child.string().c_str());

    // Catalogue model k (1 to 5) only in folder k; model 6 nowhere. Model 0,
    // the automatic one, needs models 1, 2 and 3.
    const char* catalogue[7] = {"realesr-animevideov3-auto", kX2,
                                "realesr-animevideov3-x3",   "realesr-animevideov3-x4",
                                "realesrgan-x4plus-anime",   "realesr-general-x4v3",
                                "realesrgan-x4plus"};
    for (int k = 1; k <= 5; k++)
        test_files::touch_model_files(folders[k - 1], catalogue[k]);

    // The order, pair by pair: a network that does not load in the earlier
    // folder hides a good one in the later folder, and the other way round.
    std::map<std::string, HRESULT> expected;
    for (int k = 0; k < 4; k++)
    {
        const std::string broken_first = "broken-first-" + std::to_string(k) + "-x2";
        tiny_net::write_unparsable_param(folders[k], broken_first);
        tiny_net::write(folders[k + 1], broken_first);
        expected[broken_first] = E_FAIL;

        const std::string good_first = "good-first-" + std::to_string(k) + "-x2";
        tiny_net::write(folders[k], good_first);
        tiny_net::write_unparsable_param(folders[k + 1], good_first);
        expected[good_first] = S_OK;
    }
    tiny_net::write(folders[4], "only-last-x2");
    expected["only-last-x2"] = S_OK;
    expected["nowhere-x2"] = E_FAIL;

    std::vector<std::string> ids;
    for (const auto& entry : expected)
        ids.push_back(entry.first);
    const auto with_local = run_child(child, plugin, local.string(), temp.path() / "report1.txt", ids);
    const char* installed_with_local[7] = {"1", "1", "1", "1", "1", "1", "0"};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(with_local.count("installed/" + std::to_string(i)) ? with_local.at("installed/" + std::to_string(i))
                                                                     : "<none>",
                  installed_with_local[i])
            << "model " << i;
    for (const auto& entry : expected)
    {
        const std::string key = "upscale/" + entry.first;
        EXPECT_EQ(with_local.count(key) ? with_local.at(key) : "<none>", hresult_text(entry.second)) << entry.first;
    }

    // Without LOCALAPPDATA the per-user folder is not searched.
    const auto without_local = run_child(child, plugin, "-", temp.path() / "report2.txt", {});
    const char* installed_without_local[7] = {"0", "0", "1", "1", "1", "1", "0"};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(without_local.count("installed/" + std::to_string(i))
                      ? without_local.at("installed/" + std::to_string(i))
                      : "<none>",
                  installed_without_local[i])
            << "model " << i;
}

// --- The pipeline-cache file across processes -------------------------------

// The identities (shader type, option bits, source hash) of the compiled
// shaders that a cache file holds; `valid` is false when the file is missing
// or its layout does not add up.
struct CacheFileEntries
{
    bool valid = false;
    std::set<std::tuple<int32_t, uint32_t, uint64_t>> shaders;
};

template <typename T> T read_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

CacheFileEntries read_cache_file(const fs::path& file)
{
    CacheFileEntries result;
    const std::vector<uint8_t> bytes = read_bytes(file);
    if (bytes.size() < 124 || read_at<uint32_t>(bytes, 0) != 0x5A545546u || read_at<uint32_t>(bytes, 12) != 20261020u)
        return result;
    const uint32_t count = read_at<uint32_t>(bytes, 72);
    const uint64_t chunk = read_at<uint32_t>(bytes, 76);
    if (124 + chunk > bytes.size())
        return result;
    size_t at = 124;
    for (uint32_t i = 0; i < count; i++)
    {
        if (at + 32 > 124 + chunk)
            return result;
        result.shaders.emplace(read_at<int32_t>(bytes, at), read_at<uint32_t>(bytes, at + 4),
                               read_at<uint64_t>(bytes, at + 8));
        at += 32 + read_at<uint32_t>(bytes, at + 16);
    }
    result.valid = at == 124 + chunk && result.shaders.size() == count;
    return result;
}

// One process enlarges with the real network and leaves the cache file under
// its LOCALAPPDATA; the next process, with the same LOCALAPPDATA and another
// network, loads that file and saves it again with the shaders of both. A
// third process with an empty LOCALAPPDATA shows what the second network
// compiles on its own.
TEST(WinePipelineCacheFile, WrittenByOneProcessAndUsedByTheNext)
{
    TempDir temp;
    const fs::path local = temp.path() / "local";
    const fs::path fresh = temp.path() / "fresh";
    for (const fs::path& base : {local, fresh})
    {
        test_files::provide_real_model(test_files::user_models_folder(base), kX2);
        tiny_net::write(test_files::user_models_folder(base), "tiny-x2");
    }
    const fs::path child = SR_WINE_CHILD_PATH;
    const fs::path plugin = built_plugin_path();
    const fs::path file = cache_folder(local) / kCacheFileName;

    auto first = run_child(child, plugin, local.string(), temp.path() / "r1.txt", {kX2});
    EXPECT_EQ(first["upscale/" + std::string(kX2)], "00000000");
    ASSERT_TRUE(fs::exists(file)) << file.string();
    const CacheFileEntries after_first = read_cache_file(file);
    ASSERT_TRUE(after_first.valid);
    EXPECT_FALSE(after_first.shaders.empty());

    auto second = run_child(child, plugin, local.string(), temp.path() / "r2.txt", {"tiny-x2"});
    EXPECT_EQ(second["upscale/tiny-x2"], "00000000");
    const CacheFileEntries after_second = read_cache_file(file);
    ASSERT_TRUE(after_second.valid);

    auto alone = run_child(child, plugin, fresh.string(), temp.path() / "r3.txt", {"tiny-x2"});
    EXPECT_EQ(alone["upscale/tiny-x2"], "00000000");
    const CacheFileEntries tiny_alone = read_cache_file(cache_folder(fresh) / kCacheFileName);
    ASSERT_TRUE(tiny_alone.valid);

    std::set<std::tuple<int32_t, uint32_t, uint64_t>> both = after_first.shaders;
    both.insert(tiny_alone.shaders.begin(), tiny_alone.shaders.end());
    std::printf("shaders in the file: %zu after the real network, %zu after the tiny one as well, %zu of the tiny "
                "one alone\n",
                after_first.shaders.size(), after_second.shaders.size(), tiny_alone.shaders.size());
    EXPECT_GT(both.size(), tiny_alone.shaders.size()) << "the two networks should differ in their shaders";
    EXPECT_EQ(after_second.shaders, both);

    // Every save went through a temporary name that is gone again.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_folder(local)))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"models", kCacheFileName}));
}

// --- Enlargements ------------------------------------------------------------

struct Picture
{
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

Picture small_sample()
{
    Picture p;
    p.w = kSmallW;
    p.h = kSmallH;
    p.rgba = read_bytes(fs::path(SR_WINE_DATA) / "small_sample.rgba");
    return p;
}

// The texture's byte order of RGBA pixels (and back: the swap is its own inverse).
std::vector<uint8_t> in_format(const std::vector<uint8_t>& rgba, DXGI_FORMAT format)
{
    std::vector<uint8_t> out = rgba;
    if (format == DXGI_FORMAT_B8G8R8A8_UNORM)
    {
        for (size_t i = 0; i + 3 < out.size(); i += 4)
            std::swap(out[i], out[i + 2]);
    }
    return out;
}

struct Agreement
{
    int max_difference = 0;
    double equal_percent = 0;
};

Agreement compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    Agreement g;
    size_t equal = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
    {
        const int d = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        g.max_difference = std::max(g.max_difference, d);
        equal += d == 0;
    }
    g.equal_percent = a.empty() ? 0 : 100.0 * static_cast<double>(equal) / static_cast<double>(a.size());
    return g;
}

struct Callbacks
{
    int questions = 0;
    int stop_from = 0; // answer true from this question on (1-based); 0: never
    std::vector<float> progress;

    static bool cancel(void* context)
    {
        Callbacks* self = static_cast<Callbacks*>(context);
        self->questions++;
        return self->stop_from > 0 && self->questions >= self->stop_from;
    }
    static void report(float fraction, void* context)
    {
        static_cast<Callbacks*>(context)->progress.push_back(fraction);
    }
};

class WineUpscale : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ok()) << host.error();
        sr = host.sr;
        static const bool capturing = host_platform::start_debug_capture();
        ASSERT_TRUE(capturing) << "the debugger output cannot be read in this process";
        host_platform::take_debug_lines();
        test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
        const fs::path models = test_files::user_models_folder(local.path());
        test_files::provide_real_model(models, kX2);
        tiny_net::write(models, "tiny-x2");
        std::string error;
        device = host_platform::create_device(error);
        ASSERT_NE(device, nullptr) << error;
    }
    void TearDown() override
    {
        for (Upscaler* upscaler : upscalers)
            sr->destroy_upscaler(upscaler);
        if (device != nullptr)
            device->Release();
        test_files::set_environment("LOCALAPPDATA", nullptr);
    }

    Upscaler* make_upscaler(const char* id, float tile_size = 0.0f)
    {
        Upscaler* upscaler = sr->create_upscaler(device, id);
        EXPECT_NE(upscaler, nullptr);
        if (upscaler != nullptr && tile_size != 0.0f)
        {
            EXPECT_EQ(sr->set_param(upscaler, "tile_size", tile_size), S_OK);
        }
        upscalers.push_back(upscaler);
        return upscaler;
    }

    // Enlarges `src` from a texture of `format` into one of the same format;
    // the result, the destination's pixels as RGBA and the timing line.
    HRESULT enlarge(Upscaler* upscaler, const Picture& src, DXGI_FORMAT format, uint32_t dst_w, uint32_t dst_h,
                    Callbacks* callbacks, Picture& out, std::string& line)
    {
        std::string error;
        const std::vector<uint8_t> pixels = in_format(src.rgba, format);
        ID3D11Texture2D* source = host_platform::create_texture(device, src.w, src.h, format, pixels.data(), error);
        ID3D11Texture2D* destination = host_platform::create_texture(device, dst_w, dst_h, format, nullptr, error);
        EXPECT_NE(source, nullptr) << error;
        EXPECT_NE(destination, nullptr) << error;
        HRESULT result = E_UNEXPECTED;
        if (source != nullptr && destination != nullptr)
        {
            UpscaleRequest request;
            std::memset(&request, 0, sizeof(request));
            request.src_w = src.w;
            request.src_h = src.h;
            request.dst_w = dst_w;
            request.dst_h = dst_h;
            if (callbacks != nullptr)
            {
                request.cancel = &Callbacks::cancel;
                request.cancel_context = callbacks;
                request.progress = &Callbacks::report;
                request.progress_context = callbacks;
            }
            result = sr->upscale(upscaler, source, destination, &request);
            out.w = dst_w;
            out.h = dst_h;
            std::vector<uint8_t> read;
            EXPECT_TRUE(host_platform::read_texture(device, destination, read, error)) << error;
            out.rgba = in_format(read, format);
        }
        if (source != nullptr)
            source->Release();
        if (destination != nullptr)
            destination->Release();
        line.clear();
        for (const std::string& text : host_platform::take_debug_lines())
            line += text;
        std::printf("%s", line.c_str());
        return result;
    }

    // The real network from a B8G8R8A8 and an R8G8B8A8 source: both give the
    // same picture, which is compared with the native build's enlargement of
    // the same picture by the same network on the same kind of device.
    void enlarge_sample_in_both_formats(const char* reference, const char* label)
    {
        const Picture src = small_sample();
        ASSERT_EQ(src.rgba.size(), size_t(kSmallW) * kSmallH * 4) << "small_sample.rgba is missing";
        Upscaler* upscaler = make_upscaler(kX2);
        Picture bgra, rgba;
        std::string line;
        Callbacks calls;
        ASSERT_EQ(enlarge(upscaler, src, DXGI_FORMAT_B8G8R8A8_UNORM, 128, 96, &calls, bgra, line), S_OK);
        EXPECT_NE(line.find("realesr-animevideov3-x2 (64x48 -> 128x96, 1x1 tiles, tile=64, hasAlpha=0)"),
                  std::string::npos)
            << line;
        EXPECT_EQ(calls.questions, 3);
        EXPECT_EQ(calls.progress, std::vector<float>{1.0f});
        ASSERT_EQ(enlarge(upscaler, src, DXGI_FORMAT_R8G8B8A8_UNORM, 128, 96, nullptr, rgba, line), S_OK);
        EXPECT_EQ(bgra.rgba, rgba.rgba) << "the two source formats gave different pictures";

        // Not an empty or flat picture: opaque everywhere, and colourful.
        std::set<uint32_t> colours;
        for (size_t i = 0; i < bgra.rgba.size(); i += 4)
        {
            EXPECT_EQ(bgra.rgba[i + 3], 255) << "pixel " << i / 4;
            colours.insert(uint32_t(bgra.rgba[i]) << 16 | uint32_t(bgra.rgba[i + 1]) << 8 | bgra.rgba[i + 2]);
        }
        EXPECT_GT(colours.size(), 500u);

        if (std::strlen(SR_NATIVE_REFERENCES) == 0)
        {
            std::printf("no native build to compare with (configure with SR_NATIVE_HOST)\n");
            return;
        }
        const std::vector<uint8_t> native = read_bytes(fs::path(SR_NATIVE_REFERENCES) / reference);
        ASSERT_EQ(native.size(), bgra.rgba.size()) << reference << " is missing: the native reference step failed";
        const Agreement g = compare(bgra.rgba, native);
        std::printf("[agreement] %s: max difference %d, %.2f%% of %zu bytes equal\n", label, g.max_difference,
                    g.equal_percent, native.size());
        // The same ncnn source, compiled by the same GCC release for the two
        // systems, runs the same shaders on the same lavapipe; only the
        // processor-side conversions are compiled twice.
        EXPECT_LE(g.max_difference, 1);
        EXPECT_GE(g.equal_percent, 99.9);
    }

    TestHost& host = TestHost::built();
    const SrInterface* sr = nullptr;
    TempDir local;
    ID3D11Device* device = nullptr;
    std::vector<Upscaler*> upscalers;
};

TEST_F(WineUpscale, RealNetworkOnTheGpuFromBothFormatsMatchesTheNativeBuild)
{
    enlarge_sample_in_both_formats("native_gpu_x2.rgba", "Windows vs native, realesr-animevideov3-x2, GPU");
    // Only a GPU upscaler keeps a pipeline-cache file.
    EXPECT_TRUE(fs::exists(cache_folder(local.path()) / kCacheFileName));
}

// A tiny nearest-neighbour network in two tiles of 128 (the least tile size),
// so that the tile pass asks and reports between tiles.
TEST_F(WineUpscale, ProgressAndCancellationBetweenTiles)
{
    Picture src;
    src.w = 200;
    src.h = 40;
    for (uint32_t y = 0; y < src.h; y++)
        for (uint32_t x = 0; x < src.w; x++)
            for (uint8_t c : {uint8_t(x), uint8_t(y * 6), uint8_t(x + y), uint8_t(255)})
                src.rgba.push_back(c);
    Upscaler* upscaler = make_upscaler("tiny-x2", 128.0f);
    Picture out;
    std::string line;

    Callbacks all;
    ASSERT_EQ(enlarge(upscaler, src, DXGI_FORMAT_B8G8R8A8_UNORM, 400, 80, &all, out, line), S_OK);
    EXPECT_NE(line.find("tiny-x2 (200x40 -> 400x80, 2x1 tiles, tile=128, hasAlpha=0)"), std::string::npos) << line;
    EXPECT_EQ(all.questions, 4); // first, before each tile, last
    EXPECT_EQ(all.progress, (std::vector<float>{0.5f, 1.0f}));
    int worst = 0;
    for (uint32_t y = 0; y < 80; y++)
        for (uint32_t x = 0; x < 400; x++)
            for (int c = 0; c < 4; c++)
                worst = std::max(worst, std::abs(int(out.rgba[(y * 400 + x) * 4 + c]) -
                                                 int(src.rgba[((y / 2) * 200 + x / 2) * 4 + c])));
    EXPECT_LE(worst, 1) << "the tiles do not make up the enlarged picture";

    // Cancelled at the first question: nothing runs and nothing is written.
    Callbacks at_once;
    at_once.stop_from = 1;
    EXPECT_EQ(enlarge(upscaler, src, DXGI_FORMAT_B8G8R8A8_UNORM, 400, 80, &at_once, out, line), E_ABORT);
    EXPECT_EQ(at_once.questions, 1);
    EXPECT_TRUE(at_once.progress.empty());
    EXPECT_EQ(out.rgba, std::vector<uint8_t>(400 * 80 * 4, 0));
    EXPECT_EQ(line, "");

    // Cancelled before the second tile: one tile reported, nothing written.
    Callbacks midway;
    midway.stop_from = 3;
    EXPECT_EQ(enlarge(upscaler, src, DXGI_FORMAT_R8G8B8A8_UNORM, 400, 80, &midway, out, line), E_ABORT);
    EXPECT_EQ(midway.questions, 4);
    EXPECT_EQ(midway.progress, std::vector<float>{0.5f});
    EXPECT_EQ(out.rgba, std::vector<uint8_t>(400 * 80 * 4, 0));
    EXPECT_EQ(line, "");
}

// With the Vulkan loader pointed at no driver the networks run on the
// processor; no pipeline-cache file is made.
class NoGpuWineUpscale : public WineUpscale
{
};

TEST_F(NoGpuWineUpscale, RealNetworkOnTheProcessorFromBothFormatsMatchesTheNativeBuild)
{
    enlarge_sample_in_both_formats("native_cpu_x2.rgba", "Windows vs native, realesr-animevideov3-x2, processor");
    EXPECT_FALSE(fs::exists(cache_folder(local.path()) / kCacheFileName));
}

} // namespace
