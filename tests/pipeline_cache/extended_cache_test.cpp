// The library's pipeline cache with kept SPIR-V, a Vulkan pipeline cache and
// a pipeline count, driven through the library's own pipeline creation on
// lavapipe.
#include "support.h"

#include <set>
#include <utility>

using namespace pctest;

namespace
{

// Swapped in for vkCreatePipelineCache so every creation attempt fails;
// VK_ERROR_OUT_OF_HOST_MEMORY is -1 in the Vulkan enum, which is why the expected stderr reads
// "vkCreatePipelineCache failed -1".
VKAPI_ATTR VkResult VKAPI_CALL fail_create_pipeline_cache(VkDevice, const VkPipelineCacheCreateInfo*,
                                                          const VkAllocationCallbacks*, VkPipelineCache*)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Swapped in for vkCreateShaderModule so the driver step fails after the GLSL compile has already
// succeeded, letting the test check what the cache keeps at that point.
VKAPI_ATTR VkResult VKAPI_CALL fail_create_shader_module(VkDevice, const VkShaderModuleCreateInfo*,
                                                         const VkAllocationCallbacks*, VkShaderModule*)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// A shader module that is never handed to the driver, nor destroyed.
VKAPI_ATTR VkResult VKAPI_CALL stand_in_shader_module(VkDevice, const VkShaderModuleCreateInfo*,
                                                      const VkAllocationCallbacks*, VkShaderModule* module)
{
    *module = reinterpret_cast<VkShaderModule>(static_cast<uintptr_t>(0x5eed));
    // Reporting success with a non-null handle lets the cache go on recording its entry as if the
    // module existed, so option sets lavapipe cannot accept still exercise the bookkeeping.
    return VK_SUCCESS;
}

// Notes, as each shader module is made, whether the watched cache's two lists
// already have room for the pipeline the module is for.
const PipelineCache* g_watched_cache = nullptr;
// The real entry point, saved by the test before the swap overwrites ncnn::vkCreateShaderModule,
// so the noting wrapper can still forward to the driver.
PFN_vkCreateShaderModule g_real_create_shader_module = nullptr;
// One flag per module creation, in call order; true means both lists could take one more element
// without reallocating.
std::vector<bool> g_room_at_module;

VKAPI_ATTR VkResult VKAPI_CALL create_shader_module_noting_room(VkDevice device, const VkShaderModuleCreateInfo* info,
                                                                const VkAllocationCallbacks* allocator,
                                                                VkShaderModule* module)
{
    // Reads the private state of the cache the test pointed g_watched_cache at; the test sets it
    // before installing the swap, so it is non-null here.
    const ncnn::PipelineCachePrivate& d = priv(*g_watched_cache);
    // Capacity strictly above size means the next push_back fits without reallocation: capacity 4
    // with size 2 notes true, capacity 2 with size 2 notes false.
    g_room_at_module.push_back(d.cache_digests.capacity() > d.cache_digests.size() &&
                               d.cache_artifacts.capacity() > d.cache_artifacts.size());
    // Forwarding keeps the real module, so the pipeline is really built and the test's
    // return-value checks stay meaningful.
    return g_real_create_shader_module(device, info, allocator, module);
}

// Count of kept SPIR-V entries in the cache's private state; the tests compare it with the compile
// counter to tell a fresh compilation from reuse of kept words.
size_t entry_count(const PipelineCache& cache)
{
    return priv(cache).spirv_entries.size();
}

class ExtendedCache : public ::testing::Test
{
protected:
    // Shared device from the support helpers; each test builds its own PipelineCache on it, so no
    // cached state crosses tests except the device's own cache.
    ncnn::VulkanDevice* vkdev = device();
};

TEST_F(ExtendedCache, NewCacheHasAVulkanPipelineCacheAndNothingElse)
{
    // capture_stderr runs the lambda and returns what it printed to stderr; the empty-string check
    // below means nothing was logged.
    std::string err = capture_stderr(
        [&]
        {
            PipelineCache cache(vkdev);
            // The Vulkan pipeline cache is created with the PipelineCache itself, before any
            // pipeline is asked for.
            EXPECT_NE(priv(cache).vk_pipeline_cache, nullptr);
            EXPECT_EQ(entry_count(cache), 0u);
            EXPECT_EQ(cache.get_pipeline_count(), 0u);
        });
    EXPECT_EQ(err, "");
}

TEST_F(ExtendedCache, KeptSpirvServesOtherLocalSizesSpecializationsAndSubgroupSizes)
{
    CompileCounter counter;
    PipelineCache cache(vkdev);
    const ncnn::Option opt = plain_option();

    // a pipeline may ask only for a subgroup size the device offers; lavapipe
    // offers one, and then there is no other to ask for
    const uint32_t subgroup = device_subgroup(cache);
    const uint32_t smallest = vkdev->info.min_subgroup_size();
    const uint32_t largest = vkdev->info.max_subgroup_size();
    // On lavapipe smallest equals largest, so there is no second size to request and only three
    // pipelines are made; with min 8, max 64 and a device size of 64, other is 8 and four
    // pipelines are expected.
    const bool other_subgroup = smallest != largest;
    const uint32_t other = subgroup == largest ? smallest : largest;
    const size_t pipelines = other_subgroup ? 4u : 3u;

    std::string err = capture_stderr(
        [&]
        {
            ASSERT_EQ(relu_pipeline(cache, opt, 64, 1, 1, 0.f, subgroup), 0);
            // The single compile from GLSL; every later request in this test must reuse its words,
            // so the counter stays at 1.
            ASSERT_EQ(counter.compiled(), 1);
            ASSERT_EQ(entry_count(cache), 1u);
            const ncnn::SpirvCacheEntry& e = priv(cache).spirv_entries[0];
            EXPECT_EQ(e.shader_type_index, kReluShader);
            EXPECT_EQ(e.opt_bits, 0u);
            EXPECT_EQ(e.source_hash, ncnn::get_shader_source_hash(kReluShader));
            EXPECT_NE(e.source_hash, 0u);
            EXPECT_FALSE(e.spirv.empty());
            EXPECT_EQ(e.shader_info.specialization_count, kReluSpecializations);
            EXPECT_EQ(e.shader_info.binding_count, 1);
            // A copy of the words, so the later comparison proves they were neither recompiled nor
            // rewritten.
            const std::vector<uint32_t> first_words = e.spirv;

            // each of these misses the digest, so makes a pipeline, from the kept words
            EXPECT_EQ(relu_pipeline(cache, opt, 32, 2, 1, 0.f, subgroup), 0);
            EXPECT_EQ(relu_pipeline(cache, opt, 64, 1, 1, 0.5f, subgroup), 0);
            if (other_subgroup)
            {
                EXPECT_EQ(relu_pipeline(cache, opt, 64, 1, 1, 0.f, other), 0);
            }
            // Three or four distinct pipelines now exist, yet there is still one compile and one
            // entry with unchanged words.
            EXPECT_EQ(cache.get_pipeline_count(), pipelines);
            EXPECT_EQ(counter.compiled(), 1);
            EXPECT_EQ(entry_count(cache), 1u);
            EXPECT_EQ(priv(cache).spirv_entries[0].spirv, first_words);

            // the same pipeline again is the library's digest hit
            PipelineHandles a, b;
            EXPECT_EQ(relu_pipeline(cache, opt, 64, 1, 1, 0.f, subgroup, &a), 0);
            EXPECT_EQ(relu_pipeline(cache, opt, 64, 1, 1, 0.f, subgroup, &b), 0);
            // A digest hit hands back the pipeline already made, so both calls give the same
            // VkPipeline and the count does not grow.
            EXPECT_EQ(a.pipeline, b.pipeline);
            EXPECT_EQ(cache.get_pipeline_count(), pipelines);
        });
    EXPECT_EQ(err, "");
}

// Each flag's pointer-to-member lets one loop flip any bool field of Option; bit is that flag's
// position in an entry's opt_bits.
TEST_F(ExtendedCache, EachCompilationFlagGivesAnEntryOfItsOwn)
{
    struct Flag
    {
        const char* name;
        bool ncnn::Option::*member;
        uint32_t bit;
    };
    // use_int16_storage (bit 14) and use_int16_packed (bit 13) are not
    // members of this library's Option
    const Flag flags[] = {
        {"use_cooperative_matrix", &ncnn::Option::use_cooperative_matrix, 12},
        {"use_shader_local_memory", &ncnn::Option::use_shader_local_memory, 11},
        {"use_subgroup_ops", &ncnn::Option::use_subgroup_ops, 10},
        {"use_int8_uniform", &ncnn::Option::use_int8_uniform, 9},
        {"use_int8_arithmetic", &ncnn::Option::use_int8_arithmetic, 8},
        {"use_int8_storage", &ncnn::Option::use_int8_storage, 7},
        {"use_int8_packed", &ncnn::Option::use_int8_packed, 6},
        {"use_fp16_uniform", &ncnn::Option::use_fp16_uniform, 5},
        {"use_fp16_arithmetic", &ncnn::Option::use_fp16_arithmetic, 4},
        {"use_fp16_storage", &ncnn::Option::use_fp16_storage, 3},
        {"use_fp16_packed", &ncnn::Option::use_fp16_packed, 2},
        {"use_bf16_storage", &ncnn::Option::use_bf16_storage, 1},
        {"use_bf16_packed", &ncnn::Option::use_bf16_packed, 0},
    };

    CompileCounter counter;
    PipelineCache cache(vkdev);

    // modules only, and none of them reaches the driver: some of these
    // option sets compile to capabilities lavapipe lacks (bf16), and a module
    // that declares one is not valid there
    EntryPointSwap<PFN_vkCreateShaderModule> swap(ncnn::vkCreateShaderModule, stand_in_shader_module);
    // Goes straight to the cache's module path through the test access class with a fixed 64x1x1
    // local size, so only the option differs between calls; the module handle and ShaderInfo are
    // discarded.
    auto module = [&](const ncnn::Option& opt)
    {
        VkShaderModule m = 0;
        ncnn::ShaderInfo si{};
        return PipelineCacheTestAccess::create_shader_module(cache, kReluShader, opt, 64, 1, 1, &m, si);
    };

    // fp16 arithmetic compiles only over fp16 storage, so the base has that
    ncnn::Option base = plain_option();
    base.use_fp16_packed = true;
    base.use_fp16_storage = true;
    // Bits 2 and 3 are use_fp16_packed and use_fp16_storage in the table above, so base_bits is 4
    // + 8 = 12.
    const uint32_t base_bits = (1u << 2) | (1u << 3);
    ASSERT_EQ(module(base), 0);
    ASSERT_EQ(entry_count(cache), 1u);
    EXPECT_EQ(priv(cache).spirv_entries[0].opt_bits, base_bits);

    // not shader-compilation flags
    ncnn::Option other = base;
    other.use_vulkan_compute = false;
    other.num_threads = 3;
    other.use_packing_layout = !base.use_packing_layout;
    // Vulkan compute, thread count and packing layout are not in opt_bits, so this option hits the
    // base entry: still one entry and one compile.
    ASSERT_EQ(module(other), 0);
    EXPECT_EQ(entry_count(cache), 1u);
    EXPECT_EQ(counter.compiled(), 1);

    // each flag turned over alone
    for (const Flag& f : flags)
    {
        SCOPED_TRACE(f.name);
        ncnn::Option opt = base;
        // Flips only this flag; turning use_fp16_storage (bit 3) off gives opt_bits 12 ^ 8 = 4,
        // which no entry has yet, so a new one is made.
        opt.*f.member = !(base.*f.member);
        const size_t before = entry_count(cache);
        ASSERT_EQ(module(opt), 0);
        ASSERT_EQ(entry_count(cache), before + 1);
        EXPECT_EQ(priv(cache).spirv_entries.back().opt_bits, base_bits ^ (1u << f.bit));
        EXPECT_EQ(priv(cache).spirv_entries.back().shader_type_index, kReluShader);
    }
    // One compile for the base plus one for each of the 13 flags gives 14.
    EXPECT_EQ(counter.compiled(), 14);

    // and each of them is found again
    for (const Flag& f : flags)
    {
        ncnn::Option opt = base;
        opt.*f.member = !(base.*f.member);
        ASSERT_EQ(module(opt), 0);
    }
    // The second pass finds all 13 entries, so the count stays at 14; the pipeline count is still
    // 0 because only modules were made.
    EXPECT_EQ(counter.compiled(), 14);
    EXPECT_EQ(cache.get_pipeline_count(), 0u);
}

TEST_F(ExtendedCache, DeviceIndexOutOfRangeMeansTheDefaultGpu)
{
    // An out-of-range index falls back to the default GPU, which is the device the cache was built
    // on only if that default is index 0.
    ASSERT_EQ(ncnn::get_default_gpu_index(), 0);
    CompileCounter counter;
    PipelineCache cache(vkdev);
    for (int index : {-1, -7, ncnn::get_gpu_count(), 40})
    {
        SCOPED_TRACE(index);
        ncnn::Option opt = plain_option();
        opt.vulkan_device_index = index;
        // The local size is 8 plus the current pipeline count, giving 8, 9, 10 and 11, so each
        // index makes a new pipeline from the one kept entry instead of hitting a digest.
        ASSERT_EQ(relu_pipeline(cache, opt, 8u + static_cast<uint32_t>(cache.get_pipeline_count())), 0);
    }
    EXPECT_EQ(counter.compiled(), 1);
    EXPECT_EQ(entry_count(cache), 1u);
    EXPECT_EQ(cache.get_pipeline_count(), 4u);
}

TEST_F(ExtendedCache, IndexOutsideTheShaderTableCompilesNothingAndRecordsNothing)
{
    // kShaderCount is one past the last valid index, so together with -1 both ends of the range
    // are checked.
    ASSERT_EQ(ncnn::get_layer_shader_count(), kShaderCount);
    for (int index : {kShaderCount, -1})
    {
        SCOPED_TRACE(index);
        CompileCounter counter;
        PipelineCache cache(vkdev);
        PipelineHandles h;
        std::string err = capture_stderr(
            [&]
            {
                EXPECT_EQ(cache.get_pipeline(index, plain_option(), specs({0.f, 0.f}), 64, 1, 1, device_subgroup(cache),
                                             &h.module, &h.set_layout, &h.layout, &h.pipeline, &h.update_template,
                                             h.info),
                          -1);
            });
        // Three lines are logged as the failure passes up through the calls, and nothing is
        // recorded because compilation failed before any entry was made.
        EXPECT_EQ(err, "no such shader module " + std::to_string(index) +
                           "\ncompile_spirv_module failed -1\ncreate_shader_module failed\n");
        EXPECT_EQ(entry_count(cache), 0u);
        EXPECT_EQ(cache.get_pipeline_count(), 0u);
    }
}

TEST(ShaderSourceHash, ZeroOutsideTheTableAndStableInside)
{
    // Indices past the table and negatives down to INT32_MIN all hash to 0, while both ends of the
    // table are checked to be nonzero.
    for (int index : {kShaderCount, 312, -1, -2, INT32_MIN})
        EXPECT_EQ(ncnn::get_shader_source_hash(index), 0u) << index;

    EXPECT_NE(ncnn::get_shader_source_hash(0), 0u);
    EXPECT_NE(ncnn::get_shader_source_hash(kShaderCount - 1), 0u);
    EXPECT_EQ(ncnn::get_shader_source_hash(7), ncnn::get_shader_source_hash(7));

    // equal texts hash equal, different texts apart
    std::set<std::string> texts;
    std::set<uint64_t> hashes;
    for (int i = 0; i < kShaderCount; i++)
    {
        int size = 0;
        const char* text = ncnn::get_layer_shader_source(i, &size);
        ASSERT_NE(text, nullptr);
        texts.insert(std::string(text, static_cast<size_t>(size)));
        hashes.insert(ncnn::get_shader_source_hash(i));
    }
    EXPECT_EQ(static_cast<int>(texts.size()), kDistinctShaderTexts);
    EXPECT_EQ(hashes.size(), texts.size());

    // the stand-in for a shader prelude names the library and its compiler
    const std::string identity = ncnn::get_layer_shader_build_identity();
    // rfind at position 0 is a prefix test: it returns 0 only when identity begins with the given
    // string.
    EXPECT_EQ(identity.rfind("ncnn 1.0.20260113 glslang-", 0), 0u) << identity;
    EXPECT_EQ(identity.back(), '\n');
}

TEST_F(ExtendedCache, CountAndClear)
{
    CompileCounter counter;
    PipelineCache cache(vkdev);
    const ncnn::Option opt = plain_option();
    for (uint32_t x : {8u, 16u, 32u})
        ASSERT_EQ(relu_pipeline(cache, opt, x), 0);
    // Three local sizes give three pipelines but only one compile.
    EXPECT_EQ(cache.get_pipeline_count(), 3u);
    EXPECT_EQ(counter.compiled(), 1);

    // clear drops the pipelines, the kept SPIR-V and the Vulkan pipeline cache together.
    cache.clear();
    EXPECT_EQ(cache.get_pipeline_count(), 0u);
    EXPECT_EQ(entry_count(cache), 0u);
    EXPECT_EQ(priv(cache).vk_pipeline_cache, nullptr);

    ASSERT_EQ(relu_pipeline(cache, opt, 8), 0);
    // The next request recreates the Vulkan pipeline cache and must compile again, because the
    // kept words were dropped too.
    EXPECT_NE(priv(cache).vk_pipeline_cache, nullptr);
    EXPECT_EQ(counter.compiled(), 2);
    EXPECT_EQ(entry_count(cache), 1u);
    EXPECT_EQ(cache.get_pipeline_count(), 1u);
}

TEST_F(ExtendedCache, FailingVulkanPipelineCacheCreationIsReportedAndBuiltAround)
{
    // Every vkCreatePipelineCache call fails for the whole test, including the one made when the
    // cache is constructed.
    EntryPointSwap<PFN_vkCreatePipelineCache> swap(ncnn::vkCreatePipelineCache, fail_create_pipeline_cache);
    std::string err = capture_stderr(
        [&]
        {
            PipelineCache cache(vkdev);
            EXPECT_EQ(priv(cache).vk_pipeline_cache, nullptr);
            EXPECT_EQ(relu_pipeline(cache, plain_option(), 8), 0);
            EXPECT_EQ(relu_pipeline(cache, plain_option(), 16), 0);
            EXPECT_EQ(priv(cache).vk_pipeline_cache, nullptr);
            EXPECT_EQ(cache.get_pipeline_count(), 2u);
        });
    // Three failures: one at construction and one for each of the two requests, because the handle
    // is still null each time; both pipelines are made anyway.
    EXPECT_EQ(err,
              "vkCreatePipelineCache failed -1\nvkCreatePipelineCache failed -1\nvkCreatePipelineCache failed -1\n");
}

TEST_F(ExtendedCache, FailedModuleCreationKeepsTheFreshEntry)
{
    CompileCounter counter;
    PipelineCache cache(vkdev);
    {
        EntryPointSwap<PFN_vkCreateShaderModule> swap(ncnn::vkCreateShaderModule, fail_create_shader_module);
        std::string err = capture_stderr([&] { EXPECT_EQ(relu_pipeline(cache, plain_option()), -1); });
        // The Vulkan call logs once and the failure is reported twice more as it returns, with the
        // call returning -1.
        EXPECT_EQ(err, "vkCreateShaderModule failed -1\ncreate_shader_module failed\ncreate_shader_module failed\n");
    }
    // Compilation succeeded before the driver call failed, so the entry is kept even though no
    // pipeline exists.
    EXPECT_EQ(counter.compiled(), 1);
    EXPECT_EQ(entry_count(cache), 1u);
    EXPECT_EQ(cache.get_pipeline_count(), 0u);

    EXPECT_EQ(relu_pipeline(cache, plain_option()), 0);
    // The retry builds from the kept words, so there is no second compile.
    EXPECT_EQ(counter.compiled(), 1);
    EXPECT_EQ(cache.get_pipeline_count(), 1u);
}

TEST_F(ExtendedCache, RoomForEachPipelineIsMadeBeforeItsModule)
{
    // a reservation that ran out of memory after the module was made would
    // lose the module
    std::vector<uint32_t> relu_words;
    // Compiled ahead of time so the raw-SPIR-V case can pass relu's words without going through
    // the cache's own compile.
    ASSERT_EQ(ncnn::compile_spirv_module(kReluShader, plain_option(), relu_words), 0);

    struct Case
    {
        const char* name;
        bool raw_spirv;
    };
    const Case cases[] = {{"built-in shader", false}, {"raw spir-v", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PipelineCache cache(vkdev);
        g_watched_cache = &cache;
        // Saved before the swap below replaces ncnn::vkCreateShaderModule, so the wrapper forwards
        // to the real driver call.
        g_real_create_shader_module = ncnn::vkCreateShaderModule;
        g_room_at_module.clear();
        EntryPointSwap<PFN_vkCreateShaderModule> swap(ncnn::vkCreateShaderModule, create_shader_module_noting_room);
        for (uint32_t x : {8u, 16u, 32u})
        {
            PipelineHandles h;
            const int ret = c.raw_spirv
                                ? cache.get_pipeline(relu_words.data(), relu_words.size() * 4, specs({0.f, 0.f}), x, 1,
                                                     1, device_subgroup(cache), &h.module, &h.set_layout, &h.layout,
                                                     &h.pipeline, &h.update_template, h.info)
                                : relu_pipeline(cache, plain_option(), x);
            ASSERT_EQ(ret, 0);
        }
        EXPECT_EQ(cache.get_pipeline_count(), 3u);
        // One note per pipeline, each true, on both the built-in and the raw path.
        EXPECT_EQ(g_room_at_module, std::vector<bool>(3, true));
    }
}

TEST_F(ExtendedCache, AnEntryOfAnotherSourceHashIsOverwrittenInPlace)
{
    CompileCounter counter;
    PipelineCache cache(vkdev);
    ncnn::Option fp16 = plain_option();
    fp16.use_fp16_packed = true;
    ASSERT_EQ(relu_pipeline(cache, plain_option(), 8), 0);
    ASSERT_EQ(relu_pipeline(cache, fp16, 8), 0);
    ASSERT_EQ(entry_count(cache), 2u);

    // as if recorded from an older text of the shader
    priv(cache).spirv_entries[0].source_hash ^= 1;
    priv(cache).spirv_entries[0].spirv.assign(5, 0u);
    const int compiled = counter.compiled();

    // A new local size misses the digest; the (relu, opt_bits 0) entry then has a stale hash, so
    // relu is compiled again and written over slot 0 instead of appended.
    ASSERT_EQ(relu_pipeline(cache, plain_option(), 16), 0);
    EXPECT_EQ(counter.compiled(), compiled + 1);
    ASSERT_EQ(entry_count(cache), 2u);
    EXPECT_EQ(priv(cache).spirv_entries[0].opt_bits, 0u);
    EXPECT_EQ(priv(cache).spirv_entries[0].source_hash, ncnn::get_shader_source_hash(kReluShader));
    EXPECT_GT(priv(cache).spirv_entries[0].spirv.size(), 5u);
    // Slot 1, the fp16 entry with bit 2 set, is left untouched.
    EXPECT_EQ(priv(cache).spirv_entries[1].opt_bits, 1u << 2);
}

TEST_F(ExtendedCache, SpecializationCountMismatchMakesNothing)
{
    PipelineCache cache(vkdev);
    PipelineHandles h;
    std::string err = capture_stderr(
        [&]
        {
            // relu takes two specialization constants; passing one makes pipeline creation fail
            // before any handle is made, so pipeline and layout stay null.
            EXPECT_EQ(cache.get_pipeline(kReluShader, plain_option(), specs({0.f}), 64, 1, 1, device_subgroup(cache),
                                         &h.module, &h.set_layout, &h.layout, &h.pipeline, &h.update_template, h.info),
                      -1);
        });
    EXPECT_EQ(err, "pipeline specialization count mismatch, expect 2 but got 1\nnew_pipeline failed\n");
    EXPECT_EQ(cache.get_pipeline_count(), 0u);
    EXPECT_EQ(h.pipeline, nullptr);
    EXPECT_EQ(h.layout, nullptr);
}

TEST_F(ExtendedCache, DeviceWithoutVulkanPipelineCachesStillKeepsSpirv)
{
    // With this flag set the cache gets no Vulkan pipeline cache handle, as checked below, and
    // nothing is logged about it.
    CompileCounter counter(/*no_vulkan_pipeline_cache=*/true);
    std::string err = capture_stderr(
        [&]
        {
            PipelineCache cache(vkdev);
            EXPECT_EQ(priv(cache).vk_pipeline_cache, nullptr);

            PipelineHandles a, b;
            ASSERT_EQ(relu_pipeline(cache, plain_option(), 64, 1, 1, 0.f, kDeviceSubgroup, &a), 0);
            ASSERT_EQ(relu_pipeline(cache, plain_option(), 64, 1, 1, 0.f, kDeviceSubgroup, &b), 0);
            // Without a Vulkan pipeline cache there is no digest hit, so the same request makes a
            // second pipeline, though still from the one kept entry.
            EXPECT_NE(a.pipeline, b.pipeline);
            EXPECT_EQ(cache.get_pipeline_count(), 2u);
            EXPECT_EQ(counter.compiled(), 1);
            EXPECT_EQ(entry_count(cache), 1u);
            EXPECT_EQ(priv(cache).vk_pipeline_cache, nullptr);

            VkPipelineCache handle = reinterpret_cast<VkPipelineCache>(1);
            // Called directly, creation returns -1 and resets the out handle to null, overwriting
            // the non-null value set just above.
            EXPECT_EQ(ncnn::create_vulkan_pipeline_cache(vkdev, nullptr, 0, &handle), -1);
            EXPECT_EQ(handle, nullptr);
        });
    EXPECT_EQ(err, "");
}

TEST_F(ExtendedCache, NetworksBuildThroughTheCacheAndReuseItsSpirv)
{
    CompileCounter counter;
    PipelineCache cache(vkdev);
    std::string err = capture_stderr(
        [&]
        {
            ncnn::Net first;
            ASSERT_EQ(load_conv_net(first, &cache, 4, 8), 0);
            const size_t pipelines = cache.get_pipeline_count();
            EXPECT_GT(pipelines, 0u);
            // Each compile while loading the first network made exactly one entry.
            EXPECT_EQ(static_cast<size_t>(counter.compiled()), entry_count(cache));
            std::set<int> kept;
            for (const ncnn::SpirvCacheEntry& e : priv(cache).spirv_entries)
                kept.insert(e.shader_type_index);

            // other channel counts: other specializations of the same shaders
            const int compiled = counter.compiled();
            ncnn::Net second;
            ASSERT_EQ(load_conv_net(second, &cache, 4, 16), 0);
            EXPECT_GT(cache.get_pipeline_count(), pipelines);
            // Indices compiled for the second network, past the first network's count, must not be
            // shaders already kept, since those are served from kept words.
            for (size_t i = static_cast<size_t>(compiled); i < counter.compiled_indices().size(); i++)
                EXPECT_EQ(kept.count(counter.compiled_indices()[i]), 0u) << counter.compiled_indices()[i];
        });
    EXPECT_EQ(err, "");
}

TEST_F(ExtendedCache, TheDevicesOwnCacheIsExtendedToo)
{
    // The device's own cache, which the layout conversions of inference use rather than the net's
    // cache.
    const PipelineCache* own = vkdev->get_pipeline_cache();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(priv(*own).vk_pipeline_cache, nullptr);

    // the layout conversions of a first inference build through the device's cache
    PipelineCache cache(vkdev);
    ncnn::Net net;
    ASSERT_EQ(load_conv_net(net, &cache), 0);
    const size_t before = own->get_pipeline_count();
    // Input is 16x16 with 4 channels, and the conv network is expected to give 8 output channels.
    ncnn::Mat in(16, 16, 4);
    in.fill(0.5f);
    ncnn::Mat out;
    ncnn::Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("data", in), 0);
    ASSERT_EQ(ex.extract("output", out), 0);
    EXPECT_EQ(out.c, 8);
    // Running inference added pipelines to the device's cache and left kept SPIR-V in it.
    EXPECT_GT(own->get_pipeline_count(), before);
    EXPECT_GT(priv(*own).spirv_entries.size(), 0u);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GpuEnvironment);
    return RUN_ALL_TESTS();
}
