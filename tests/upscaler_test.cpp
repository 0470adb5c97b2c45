// Upscalers: creation, parameters, the model cache and model loading on the
// GPU (lavapipe) and, in the suites named NoGpu*, on the processor.
#include "test_files.h"
#include "tiny_net.h"

#include <entries.h>
#include <process_state.h>
#include <sr_platform_test.h>

#include <gpu.h>
#include <net.h>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using test_files::TempDir;

// Reads the process-wide live count under g_process_mutex, the same lock
// LiveCountNeverFallsBelowZero takes when it overwrites the count. The tests compare this value
// before and after create and destroy calls.
int32_t live_upscalers()
{
    std::lock_guard<std::mutex> lock(g_process_mutex);
    return g_live_upscalers;
}

// Builds the exact debug line for a model whose files are absent, including the prefix and the
// trailing newline. The tests compare whole vectors of lines, so every byte must match.
std::string files_not_found(const std::string& id)
{
    return "[PMK-SR] NCNN LoadModel FAILED: Files not found for '" + id + "'\n";
}

// Every upscaler test gets a per-user folder of its own for model files and a
// fresh device.
class UpscalerTest : public ::testing::Test
{
protected:
    // LOCALAPPDATA is pointed at the temporary folder before the models folder is derived from it
    // and before any upscaler exists. Debug output is cleared last, so each test sees only the
    // lines its own calls produce.
    void SetUp() override
    {
        test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
        models = test_files::user_models_folder(local.path());
        fs::create_directories(models);
        device = sr_platform::create_device();
        sr_platform::clear_debug_output();
    }
    // Upscalers are destroyed before the device is released, because a live upscaler holds extra
    // device references (see AnyIdentifierIsAcceptedEvenWithoutFiles). Tests that destroy an
    // upscaler themselves clear made so it is not destroyed twice here.
    void TearDown() override
    {
        for (Upscaler* upscaler : made)
            destroy_upscaler(upscaler);
        device->Release();
        test_files::set_environment("LOCALAPPDATA", nullptr);
    }
    // Only non-null results are recorded, so TearDown destroys exactly the upscalers this helper
    // created.
    Upscaler* make(const char* id)
    {
        Upscaler* upscaler = create_upscaler(device, id);
        if (upscaler != nullptr)
            made.push_back(upscaler);
        return upscaler;
    }

    TempDir local;
    fs::path models;
    ID3D11Device* device = nullptr;
    std::vector<Upscaler*> made;
};

TEST_F(UpscalerTest, NullDeviceCreatesNothing)
{
    // A null device must yield no upscaler, leave the live count unchanged and write no debug
    // line.
    const int32_t before = live_upscalers();
    EXPECT_EQ(create_upscaler(nullptr, "realesrgan-x4plus"), nullptr);
    EXPECT_EQ(live_upscalers(), before);
    EXPECT_TRUE(sr_platform::debug_output().empty());
}

TEST_F(UpscalerTest, AutomaticModelIsTheDefaultAndPreloadsX2)
{
    // A null id, an empty id and the explicit automatic id all resolve to the automatic model. The
    // single expected line shows that creation tries to load the x2 network at once, which fails
    // because the models folder starts empty.
    for (const char* id : {static_cast<const char*>(nullptr), "", "realesr-animevideov3-auto"})
    {
        SCOPED_TRACE(id == nullptr ? "<null>" : id);
        sr_platform::clear_debug_output();
        Upscaler* upscaler = make(id);
        ASSERT_NE(upscaler, nullptr);
        EXPECT_EQ(upscaler->model_id, "realesr-animevideov3-auto");
        EXPECT_EQ(sr_platform::debug_output(), std::vector<std::string>{files_not_found("realesr-animevideov3-x2")});
    }
}

TEST_F(UpscalerTest, AnyIdentifierIsAcceptedEvenWithoutFiles)
{
    const int32_t before = live_upscalers();
    // The reference count is taken before creation so the test can show the upscaler adds
    // references and that destroy returns them all.
    const ULONG device_references = sr_platform::ref_count(device);
    Upscaler* upscaler = make("not-in-the-catalogue");
    ASSERT_NE(upscaler, nullptr);
    EXPECT_EQ(upscaler->model_id, "not-in-the-catalogue");
    // Creation succeeds even though the load failed, and the failed model leaves no entry in the
    // cache.
    EXPECT_TRUE(upscaler->models.empty());
    EXPECT_EQ(sr_platform::debug_output(), std::vector<std::string>{files_not_found("not-in-the-catalogue")});
    EXPECT_EQ(live_upscalers(), before + 1);

    EXPECT_GT(sr_platform::ref_count(device), device_references);

    destroy_upscaler(upscaler);
    // The upscaler is already destroyed, so it is dropped from made to keep TearDown from
    // destroying it again.
    made.clear();
    EXPECT_EQ(live_upscalers(), before);
    EXPECT_EQ(sr_platform::ref_count(device), device_references);
    // Destroying null is accepted and leaves the live count as it was.
    destroy_upscaler(nullptr);
    EXPECT_EQ(live_upscalers(), before);
}

TEST_F(UpscalerTest, ParametersStartAtZeroAndAreClamped)
{
    Upscaler* upscaler = make("not-installed");
    ASSERT_NE(upscaler, nullptr);
    // The value is preset to -1 so that a get that wrote nothing would fail the zero check.
    float value = -1.0f;
    ASSERT_EQ(get_param(upscaler, "denoise", &value), S_OK);
    EXPECT_EQ(value, 0.0f);
    value = -1.0f;
    ASSERT_EQ(get_param(upscaler, "tile_size", &value), S_OK);
    EXPECT_EQ(value, 0.0f);

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* key;
        float set;
        float expected; // NaN: read back as NaN
    };
    // tile_size keeps 0 and becomes 0 for anything below it. Values between 0 and 128 are raised
    // to 128 (127.9 reads 128), values above 640 fall to 640 (641 and +inf read 640), and values
    // in range such as 500.5 are kept unrounded. denoise is clamped to [0, 1]. NaN is stored as
    // given for both keys.
    const Case cases[] = {
        {"tile_size", -1.0f, 0.0f},    {"tile_size", 0.0f, 0.0f},     {"tile_size", 1.0f, 128.0f},
        {"tile_size", 127.9f, 128.0f}, {"tile_size", 500.5f, 500.5f}, {"tile_size", 640.0f, 640.0f},
        {"tile_size", 641.0f, 640.0f}, {"tile_size", inf, 640.0f},    {"tile_size", -inf, 0.0f},
        {"tile_size", nan, nan},       {"denoise", -0.5f, 0.0f},      {"denoise", 0.25f, 0.25f},
        {"denoise", 2.0f, 1.0f},       {"denoise", nan, nan},         {"denoise", 1.0f, 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.set));
        ASSERT_EQ(set_param(upscaler, c.key, c.set), S_OK);
        float read = 0.0f;
        ASSERT_EQ(get_param(upscaler, c.key, &read), S_OK);
        // NaN never compares equal to itself, so NaN cases are checked with isnan instead of
        // EXPECT_EQ.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(read));
        else
            EXPECT_EQ(read, c.expected);
    }
}

TEST_F(UpscalerTest, KeysAreComparedByteForByte)
{
    Upscaler* upscaler = make("not-installed");
    ASSERT_NE(upscaler, nullptr);
    ASSERT_EQ(set_param(upscaler, "denoise", 0.5f), S_OK);
    ASSERT_EQ(set_param(upscaler, "tile_size", 256.0f), S_OK);
    // Each key differs from a valid one only by case, separator or a trailing space, or is empty.
    // Every one is refused, and a refused get leaves its output at 42.
    for (const char* key : {"Denoise", "DENOISE", "tile-size", "tile_size ", "tilesize", ""})
    {
        SCOPED_TRACE(key);
        float value = 42.0f;
        EXPECT_EQ(set_param(upscaler, key, 300.0f), E_INVALIDARG);
        EXPECT_EQ(get_param(upscaler, key, &value), E_INVALIDARG);
        EXPECT_EQ(value, 42.0f);
    }
    // The stored values survive the refused set calls, so 300 was never applied to either key.
    float value = 0.0f;
    EXPECT_EQ(get_param(upscaler, "denoise", &value), S_OK);
    EXPECT_EQ(value, 0.5f);
    EXPECT_EQ(get_param(upscaler, "tile_size", &value), S_OK);
    EXPECT_EQ(value, 256.0f);
}

// With the upscaler's mutex held by this thread, a call that locked it would
// never return.
TEST_F(UpscalerTest, NullArgumentsAreRefusedBeforeLocking)
{
    Upscaler* upscaler = make("not-installed");
    ASSERT_NE(upscaler, nullptr);
    float value = 7.0f;
    std::lock_guard<std::mutex> held(upscaler->mutex);
    EXPECT_EQ(get_param(upscaler, "denoise", nullptr), E_INVALIDARG);
    EXPECT_EQ(get_param(upscaler, nullptr, &value), E_INVALIDARG);
    EXPECT_EQ(get_param(nullptr, "denoise", &value), E_INVALIDARG);
    EXPECT_EQ(set_param(upscaler, nullptr, 0.5f), E_INVALIDARG);
    EXPECT_EQ(set_param(nullptr, "denoise", 0.5f), E_INVALIDARG);
    // The unchanged value confirms that none of the refused get calls wrote through the pointer.
    EXPECT_EQ(value, 7.0f);
}

// The cases show that a scale marker is "-x" or "_x" followed by 2, 3 or 4, and that "_x" also
// counts at the very start. When an id holds two markers, the later one decides ("a-x3-b-x2" gives
// 2). A marker may be followed by other text, as "x4v3" gives 4. Ids without a marker, with
// uppercase X, or with "." before x fall back to 4.
TEST(ScaleFromModelId, MarkersInOrder)
{
    struct Case
    {
        const char* id;
        int scale;
    };
    const Case cases[] = {
        {"realesr-animevideov3-x2", 2},
        {"realesr-animevideov3-x3", 3},
        {"realesr-animevideov3-x4", 4},
        {"realesrgan-x4plus-anime", 4},
        {"realesr-general-x4v3", 4},
        {"realesrgan-x4plus", 4},
        {"model_x3", 3},
        {"a-x3-b-x2", 2},
        {"ax2", 4},
        {"x2", 4},
        {"2", 4},
        {"", 4},
        {"_x2", 2},
        {"net-X2", 4},
        {"net.x3", 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scale_from_model_id(c.id), c.scale) << c.id;
}

TEST_F(UpscalerTest, SecondLoadComesFromTheModelCache)
{
    tiny_net::write(models, "tiny-x2");
    Upscaler* upscaler = make("tiny-x2");
    ASSERT_NE(upscaler, nullptr);
    ASSERT_EQ(upscaler->models.size(), 1u);
    LoadedModel* first = upscaler->models.at("tiny-x2").get();
    EXPECT_TRUE(first->loaded);
    EXPECT_EQ(first->scale, 2);
    const int32_t gpu = upscaler->gpu_index;

    sr_platform::clear_query_log();
    sr_platform::clear_debug_output();
    // A cached load returns the same object without querying device attributes, reading the
    // environment, writing debug output or changing gpu_index.
    EXPECT_EQ(upscaler->load_model("tiny-x2"), first);
    EXPECT_TRUE(sr_platform::attribute_queries().empty());
    EXPECT_TRUE(sr_platform::environment_reads().empty());
    EXPECT_TRUE(sr_platform::debug_output().empty());
    EXPECT_EQ(upscaler->gpu_index, gpu);

    // Another identifier gets a network of its own, with its own scale.
    tiny_net::Spec three;
    three.scale = 3;
    tiny_net::write(models, "tiny_x3", three);
    // A second identifier adds a separate cache entry, and the first entry is still returned
    // unchanged afterwards.
    LoadedModel* second = upscaler->load_model("tiny_x3");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->scale, 3);
    EXPECT_EQ(upscaler->models.size(), 2u);
    EXPECT_EQ(upscaler->load_model("tiny-x2"), first);
}

TEST_F(UpscalerTest, FailedLoadsStoreNothingAndAreRepeated)
{
    Upscaler* upscaler = make("not-installed");
    ASSERT_NE(upscaler, nullptr);
    sr_platform::clear_debug_output();
    // Failures are not cached: the second load tries again and logs a second identical line.
    EXPECT_EQ(upscaler->load_model("absent-x2"), nullptr);
    EXPECT_EQ(upscaler->load_model("absent-x2"), nullptr);
    EXPECT_EQ(sr_platform::debug_output(),
              (std::vector<std::string>{files_not_found("absent-x2"), files_not_found("absent-x2")}));
    EXPECT_TRUE(upscaler->models.empty());

    // Files that appear later are found by the next load.
    tiny_net::write(models, "absent-x2");
    // Because nothing was stored for the failed loads, files written later are picked up by the
    // next load.
    EXPECT_NE(upscaler->load_model("absent-x2"), nullptr);
}

TEST_F(UpscalerTest, BrokenModelFilesGiveOneLineEach)
{
    tiny_net::write_unparsable_param(models, "unparsable-x2");
    tiny_net::write_truncated_bin(models, "truncated-x2");
    tiny_net::write_without_bin(models, "no-bin-x2");
    Upscaler* upscaler = make("not-installed");
    ASSERT_NE(upscaler, nullptr);

    struct Case
    {
        const char* id;
        const char* line;
    };
    // Unparsable parameters report -1 for both steps. A truncated weights file reports 0 for the
    // parameters and -1 for the weights. A missing weights file gives the files-not-found line, so
    // both files are checked for existence before either is parsed.
    const Case cases[] = {
        {"unparsable-x2", "[PMK-SR] NCNN LoadModel FAILED: load_param=-1, load_model=-1 for 'unparsable-x2'\n"},
        {"truncated-x2", "[PMK-SR] NCNN LoadModel FAILED: load_param=0, load_model=-1 for 'truncated-x2'\n"},
        {"no-bin-x2", "[PMK-SR] NCNN LoadModel FAILED: Files not found for 'no-bin-x2'\n"},
    };
    for (const Case& c : cases)
    {
        // Output is cleared for each case so that each load must produce exactly one line.
        sr_platform::clear_debug_output();
        EXPECT_EQ(upscaler->load_model(c.id), nullptr) << c.id;
        EXPECT_EQ(sr_platform::debug_output(), std::vector<std::string>{c.line});
    }
    EXPECT_TRUE(upscaler->models.empty());
}

// A weights file that exists, is no folder, and still cannot be opened.
TEST_F(UpscalerTest, FileThatCannotBeOpenedCountsAsMinusOne)
{
#if defined(_WIN32)
    GTEST_SKIP() << "needs a file kind that cannot be opened";
#else
    // A socket bound in the file system: opening it fails even for root.
    tiny_net::write_without_bin(models, "socket-x2");
    // The socket is bound at the exact path of the weights file, so the file exists but cannot be
    // opened.
    const std::string bin = (models / "socket-x2.bin").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size and must hold the path plus its terminating null, hence the strict
    // comparison and the copy of size() + 1 bytes.
    ASSERT_LT(bin.size(), sizeof(address.sun_path)) << "temporary folder too deep for a socket";
    std::memcpy(address.sun_path, bin.c_str(), bin.size() + 1);
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    // bind creates the socket entry in the file system; without it the weights file would simply
    // be missing.
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    Upscaler* upscaler = make("not-installed");
    ASSERT_NE(upscaler, nullptr);
    sr_platform::clear_debug_output();
    // Because the weights entry exists, the failure is reported as a load_model error rather than
    // as files not found.
    EXPECT_EQ(upscaler->load_model("socket-x2"), nullptr);
    // The description loaded; the weights could not be read at all.
    EXPECT_EQ(
        sr_platform::debug_output(),
        std::vector<std::string>{"[PMK-SR] NCNN LoadModel FAILED: load_param=0, load_model=-1 for 'socket-x2'\n"});
    // Closing the descriptor does not remove the bound entry from the folder.
    close(socket_fd);
#endif
}

TEST_F(UpscalerTest, LongLinesAreCutTo511Bytes)
{
    // With 600 characters of id the full line is far longer than 511 bytes. The expected line is
    // its first 511 bytes, so the trailing newline is cut as well.
    const std::string id(600, 'm');
    Upscaler* upscaler = make(id.c_str());
    ASSERT_NE(upscaler, nullptr);
    const std::vector<std::string> lines = sr_platform::debug_output();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], files_not_found(id).substr(0, 511));
}

TEST_F(UpscalerTest, GpuPathBindsThePipelineCache)
{
    tiny_net::write(models, "tiny-x2");
    Upscaler* upscaler = make("tiny-x2");
    ASSERT_NE(upscaler, nullptr);
    // With the device at index 0, each network is set up with light mode, 4 threads, Vulkan
    // compute, packed layout, the upscaler's pipeline cache and Vulkan device 0.
    EXPECT_EQ(upscaler->gpu_index, 0);
    ASSERT_NE(upscaler->gpu_cache, nullptr);
    EXPECT_EQ(upscaler->gpu_cache_gpu_index, 0);

    const ncnn::Net& net = upscaler->models.at("tiny-x2")->net;
    EXPECT_TRUE(net.opt.lightmode);
    EXPECT_EQ(net.opt.num_threads, 4);
    EXPECT_TRUE(net.opt.use_vulkan_compute);
    EXPECT_TRUE(net.opt.use_packing_layout);
    EXPECT_EQ(net.opt.pipeline_cache, upscaler->gpu_cache);
    EXPECT_EQ(net.opt.vulkan_device_index, 0);
    EXPECT_EQ(net.vulkan_device(), ncnn::get_gpu_device(0));
}

TEST_F(UpscalerTest, PipelineCacheIsBoundEvenWhenTheFilesAreMissing)
{
    // The cache is bound at creation even though no network could be loaded.
    Upscaler* upscaler = make("not-installed");
    ASSERT_NE(upscaler, nullptr);
    EXPECT_EQ(upscaler->gpu_index, 0);
    EXPECT_NE(upscaler->gpu_cache, nullptr);
    EXPECT_EQ(upscaler->gpu_cache_gpu_index, 0);
}

TEST_F(UpscalerTest, PipelineCacheFollowsTheGpu)
{
    tiny_net::write(models, "tiny-x2");
    Upscaler* upscaler = make("tiny-x2");
    ASSERT_NE(upscaler, nullptr);
    ncnn::PipelineCache* cache = upscaler->gpu_cache;
    ASSERT_NE(cache, nullptr);

    // Switching to -1 and back to 0 ends with the same cache object, and the loaded network is
    // kept.
    upscaler->attach_pipeline_cache(-1);
    upscaler->attach_pipeline_cache(0);
    EXPECT_EQ(upscaler->gpu_cache, cache);
    EXPECT_EQ(upscaler->models.size(), 1u);

    // A GPU the library does not have: the old GPU's networks and cache go,
    // and the upscaler stays unbound.
    upscaler->attach_pipeline_cache(ncnn::get_gpu_count());
    EXPECT_TRUE(upscaler->models.empty());
    EXPECT_EQ(upscaler->gpu_cache, nullptr);
    EXPECT_EQ(upscaler->gpu_cache_gpu_index, -1);
    EXPECT_TRUE(upscaler->gpu_cache_path.empty());
    EXPECT_EQ(upscaler->gpu_cache_saved_count, 0u);

    // The next load binds anew.
    ASSERT_NE(upscaler->load_model("tiny-x2"), nullptr);
    EXPECT_NE(upscaler->gpu_cache, nullptr);
    EXPECT_EQ(upscaler->gpu_cache_gpu_index, 0);
}

TEST_F(UpscalerTest, LiveCountNeverFallsBelowZero)
{
    // The live count is forced to 0 while one upscaler still exists, so the following destroy
    // would take it below zero unless the count is guarded.
    Upscaler* upscaler = make("not-installed");
    ASSERT_NE(upscaler, nullptr);
    int32_t saved;
    {
        std::lock_guard<std::mutex> lock(g_process_mutex);
        saved = g_live_upscalers;
        g_live_upscalers = 0;
    }
    destroy_upscaler(upscaler);
    made.clear();
    EXPECT_EQ(live_upscalers(), 0);
    std::lock_guard<std::mutex> lock(g_process_mutex);
    // The saved count is restored minus one, because this test's upscaler is now gone.
    g_live_upscalers = saved - 1;
}

// A real network of the catalogue loads and enlarges a small picture.
void expect_real_network_runs(Upscaler* upscaler)
{
    LoadedModel* model = upscaler->load_model("realesr-animevideov3-x2");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->scale, 2);
    // An 8 x 8 picture with 3 channels, all at 0.5. With scale 2 the output blob must be 16 x 16
    // with 3 channels.
    ncnn::Mat in(8, 8, 3);
    in.fill(0.5f);
    ncnn::Extractor extractor = model->net.create_extractor();
    // "data" and "output" are the input and output blob names this network is expected to expose.
    ASSERT_EQ(extractor.input("data", in), 0);
    ncnn::Mat out;
    ASSERT_EQ(extractor.extract("output", out), 0);
    EXPECT_EQ(out.w, 16);
    EXPECT_EQ(out.h, 16);
    EXPECT_EQ(out.c, 3);
}

TEST_F(UpscalerTest, RealNetworkOnTheGpu)
{
    test_files::provide_real_model(models, "realesr-animevideov3-x2");
    // A null id selects the automatic model, whose x2 network is now present, so creation writes
    // no debug line.
    Upscaler* upscaler = make(nullptr);
    ASSERT_NE(upscaler, nullptr);
    EXPECT_TRUE(sr_platform::debug_output().empty());
    EXPECT_EQ(upscaler->gpu_index, 0);
    expect_real_network_runs(upscaler);
    EXPECT_TRUE(upscaler->models.at("realesr-animevideov3-x2")->net.opt.use_vulkan_compute);
}

// Without a Vulkan driver.
using NoGpuUpscaler = UpscalerTest;

TEST_F(NoGpuUpscaler, NetworksRunOnTheProcessorWithoutACache)
{
    tiny_net::write(models, "tiny-x2");
    Upscaler* upscaler = make("tiny-x2");
    ASSERT_NE(upscaler, nullptr);
    // On the processor path gpu_index stays -1, no pipeline cache is bound, and networks keep
    // light mode and 4 threads with Vulkan compute off.
    EXPECT_EQ(upscaler->gpu_index, -1);
    EXPECT_EQ(upscaler->gpu_cache, nullptr);
    EXPECT_EQ(upscaler->gpu_cache_gpu_index, -1);

    const ncnn::Net& net = upscaler->models.at("tiny-x2")->net;
    EXPECT_TRUE(net.opt.lightmode);
    EXPECT_EQ(net.opt.num_threads, 4);
    EXPECT_FALSE(net.opt.use_vulkan_compute);
    EXPECT_EQ(net.opt.pipeline_cache, nullptr);
}

TEST_F(NoGpuUpscaler, RealNetworkOnTheProcessor)
{
    test_files::provide_real_model(models, "realesr-animevideov3-x2");
    // The explicit automatic id behaves as the null id does on the GPU path, loading the provided
    // x2 network silently.
    Upscaler* upscaler = make("realesr-animevideov3-auto");
    ASSERT_NE(upscaler, nullptr);
    EXPECT_TRUE(sr_platform::debug_output().empty());
    EXPECT_EQ(upscaler->gpu_index, -1);
    expect_real_network_runs(upscaler);
}

} // namespace
