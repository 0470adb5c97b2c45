// Kept SPIR-V belongs to the GPU it was compiled for. Runs with two lavapipe
// devices, made by listing the lavapipe driver twice.
#include "support.h"

using namespace pctest;

namespace
{

TEST(TwoGpus, OnlyShadersCompiledForTheCachesOwnGpuAreKeptAndUsed)
{
    ASSERT_EQ(ncnn::get_gpu_count(), 2);
    ASSERT_EQ(ncnn::get_default_gpu_index(), 0);

    CompileCounter counter;
    PipelineCache second_gpu(device(1));
    PipelineCache first_gpu(device(0));

    // -1 and an index past the last GPU compile for the default GPU, which
    // is not this cache's: every miss compiles and nothing is kept
    for (int index : {-1, 0, 2, 9})
    {
        SCOPED_TRACE(index);
        ncnn::Option opt = plain_option();
        opt.vulkan_device_index = index;
        const int before = counter.compiled();
        // the digest does not tell GPUs apart: new local sizes every time
        ASSERT_EQ(relu_pipeline(second_gpu, opt, 8 + static_cast<uint32_t>(second_gpu.get_pipeline_count())), 0);
        ASSERT_EQ(relu_pipeline(second_gpu, opt, 8 + static_cast<uint32_t>(second_gpu.get_pipeline_count())), 0);
        EXPECT_EQ(counter.compiled(), before + 2);
        EXPECT_TRUE(priv(second_gpu).spirv_entries.empty());
    }

    // its own index: kept and used
    ncnn::Option own = plain_option();
    own.vulkan_device_index = 1;
    const int before = counter.compiled();
    ASSERT_EQ(relu_pipeline(second_gpu, own, 100), 0);
    ASSERT_EQ(relu_pipeline(second_gpu, own, 101), 0);
    EXPECT_EQ(counter.compiled(), before + 1);
    EXPECT_EQ(priv(second_gpu).spirv_entries.size(), 1u);

    // on the default GPU's cache, -1 and out-of-range indices are its own
    for (int index : {-1, 0, 2})
    {
        ncnn::Option opt = plain_option();
        opt.vulkan_device_index = index;
        ASSERT_EQ(relu_pipeline(first_gpu, opt, 8 + static_cast<uint32_t>(first_gpu.get_pipeline_count())), 0);
    }
    EXPECT_EQ(counter.compiled(), before + 2);
    EXPECT_EQ(priv(first_gpu).spirv_entries.size(), 1u);

    // another GPU's index on the default GPU's cache: compiled, not kept
    ASSERT_EQ(relu_pipeline(first_gpu, own, 200), 0);
    EXPECT_EQ(counter.compiled(), before + 3);
    EXPECT_EQ(priv(first_gpu).spirv_entries.size(), 1u);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GpuEnvironment);
    return RUN_ALL_TESTS();
}
