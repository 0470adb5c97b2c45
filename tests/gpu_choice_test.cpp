// GPU choice and the life of the library's GPU instance. The suites named
// NoGpu* run in a separate process with no Vulkan driver.
#include "test_files.h"

#include <entries.h>
#include <model_search.h>
#include <process_state.h>
#include <sr_platform_test.h>

#include <gpu.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

bool instance_exists()
{
    return ncnn::get_gpu_instance() != nullptr;
}

bool instance_flag()
{
    std::lock_guard<std::mutex> lock(g_process_mutex);
    return g_gpu_instance_created;
}

// Walks the whole life of the instance, so it must run first in its process.
TEST(GpuInstance, CreatedOnFirstNeedAndDestroyedOnlyWithoutUpscalers)
{
    test_files::set_environment("LOCALAPPDATA", nullptr);
    pmk_shutdown();
    EXPECT_FALSE(instance_flag());
    EXPECT_FALSE(instance_exists());

    ID3D11Device* device = sr_platform::create_device();
    Upscaler* upscaler = create_upscaler(device, "not-installed");
    ASSERT_NE(upscaler, nullptr);
    EXPECT_TRUE(instance_flag());
    EXPECT_TRUE(instance_exists());

    pmk_shutdown();
    EXPECT_TRUE(instance_flag());
    EXPECT_TRUE(instance_exists());

    // Destroying the last upscaler does not destroy the instance by itself.
    destroy_upscaler(upscaler);
    EXPECT_TRUE(instance_exists());
    pmk_shutdown();
    EXPECT_FALSE(instance_flag());
    EXPECT_FALSE(instance_exists());

    upscaler = create_upscaler(device, "not-installed");
    ASSERT_NE(upscaler, nullptr);
    EXPECT_TRUE(instance_flag());
    EXPECT_TRUE(instance_exists());
    destroy_upscaler(upscaler);
    pmk_shutdown();
    EXPECT_FALSE(instance_exists());
    device->Release();
}

TEST(GpuChoice, FirstDiscreteElseTheDefault)
{
    struct Case
    {
        const char* what;
        int count;
        int default_index;
        std::vector<int> types; // 0 discrete, 1 integrated, 2 virtual, 3 processor
        int expected;
    };
    const Case cases[] = {
        {"no GPU", 0, 0, {}, -1},
        {"a negative count", -1, 0, {}, -1},
        {"one processor device", 1, 0, {3}, 0},
        {"one discrete", 1, 0, {0}, 0},
        {"integrated only", 2, 1, {1, 1}, 1},
        {"integrated, then two discrete", 3, 1, {1, 0, 0}, 1},
        {"virtual and processor, then discrete", 3, 0, {2, 3, 0}, 2},
        {"no discrete: the default stands", 3, 2, {3, 1, 2}, 2},
        {"two discrete: the lower wins", 2, 1, {0, 0}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_gpu(c.count, c.default_index, c.types), c.expected) << c.what;
}

TEST(SelectGpu, LavapipeIsIndexZero)
{
    EXPECT_EQ(select_gpu(), 0);
    EXPECT_TRUE(instance_flag());
    EXPECT_EQ(select_gpu(), 0);
}

TEST(NoGpuSelectGpu, ProcessorWithoutADriver)
{
    EXPECT_EQ(select_gpu(), -1);
    EXPECT_TRUE(instance_flag());
    EXPECT_EQ(select_gpu(), -1);
    EXPECT_TRUE(instance_flag());

    // Only pmk_shutdown lets the next need try again.
    pmk_shutdown();
    EXPECT_FALSE(instance_flag());
    EXPECT_EQ(select_gpu(), -1);
    EXPECT_TRUE(instance_flag());
}

} // namespace
