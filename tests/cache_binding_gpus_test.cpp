// Binding an upscaler's pipeline cache to a GPU and moving it to another, on
// two lavapipe devices (the driver listed twice). The host cannot choose the
// GPU, so this test calls the binding directly.
#include "test_files.h"
#include "tiny_net.h"

#include <entries.h>
#include <sr_platform_test.h>

#include <gpu.h>
#include <net.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace
{

namespace fs = std::filesystem;

TEST(CacheBindingGpus, SameIndexKeepsTheBindingAnotherMovesIt)
{
    ASSERT_EQ(ncnn::get_gpu_count(), 2);
    test_files::TempDir local;
    test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
    const fs::path folder = local.path() / "Pixelmere" / "plugins" / "sr" / "sr_lumaforge";
    tiny_net::write(folder / "models", "net-x2");
    const fs::path gpu0_file = folder / "vk_pipeline_cache_20261020_gpu0.bin";
    const std::wstring gpu1_path = test_files::widen(local.path().string()) +
                                   L"\\Pixelmere\\plugins\\sr\\sr_lumaforge\\vk_pipeline_cache_20261020_gpu1.bin";

    ID3D11Device* device = sr_platform::create_device();
    Upscaler* u = create_upscaler(device, "net-x2");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->gpu_index, 0);
    ASSERT_NE(u->gpu_cache, nullptr);
    ASSERT_TRUE(fs::exists(gpu0_file));
    ncnn::PipelineCache* const first = u->gpu_cache;
    const uint64_t saved = u->gpu_cache_saved_count;
    EXPECT_GT(saved, 0u);

    // -1 and the bound index change nothing and touch no file.
    sr_platform::clear_query_log();
    for (int index : {-1, 0})
    {
        SCOPED_TRACE(index);
        u->attach_pipeline_cache(index);
        EXPECT_EQ(u->gpu_cache, first);
        EXPECT_EQ(u->gpu_cache_gpu_index, 0);
        EXPECT_EQ(u->gpu_cache_saved_count, saved);
        EXPECT_EQ(u->models.size(), 1u);
    }
    EXPECT_TRUE(sr_platform::attribute_queries().empty());

    // The cache gains pipelines that no save has seen yet.
    {
        ncnn::Net other;
        other.opt.use_vulkan_compute = true;
        other.opt.pipeline_cache = u->gpu_cache;
        other.set_vulkan_device(0);
        tiny_net::Spec spec;
        spec.scale = 3;
        ASSERT_EQ(other.load_param_mem(tiny_net::param_text(spec).c_str()), 0);
        const std::string weights = tiny_net::bin_bytes(spec);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(weights.data());
        ASSERT_GT(other.load_model(p), 0);
    }
    ASSERT_GT(u->gpu_cache->get_pipeline_count(), saved);
    const fs::file_time_type old = fs::last_write_time(gpu0_file) - std::chrono::hours(1);
    fs::last_write_time(gpu0_file, old);

    // Another GPU: networks dropped, the old file saved, a new cache and name.
    u->attach_pipeline_cache(1);
    EXPECT_TRUE(u->models.empty());
    EXPECT_NE(fs::last_write_time(gpu0_file), old);
    ASSERT_NE(u->gpu_cache, nullptr);
    EXPECT_EQ(u->gpu_cache_gpu_index, 1);
    EXPECT_EQ(u->gpu_cache_path, gpu1_path);
    EXPECT_EQ(u->gpu_cache_saved_count, 0u);
    EXPECT_EQ(u->gpu_cache->get_pipeline_count(), 0u);

    // An index the library has no device for leaves the upscaler unbound.
    u->attach_pipeline_cache(2);
    EXPECT_EQ(u->gpu_cache, nullptr);
    EXPECT_EQ(u->gpu_cache_gpu_index, -1);
    EXPECT_TRUE(u->gpu_cache_path.empty());
    EXPECT_EQ(u->gpu_cache_saved_count, 0u);

    destroy_upscaler(u);
    device->Release();
    test_files::set_environment("LOCALAPPDATA", nullptr);
}

} // namespace
