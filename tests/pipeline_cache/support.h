// Shared by the pipeline-cache tests: white-box access to a cache, the GPU
// instance, captured standard error, a compile counter, swapped Vulkan entry
// points, a tiny network and a builder that writes cache images the way the
// format says.
#pragma once

#include <gtest/gtest.h>

#include "datareader.h"
#include "gpu.h"
#include "layer_shader_type.h"
#include "net.h"
#include "option.h"
#include "pipelinecache.h"

#include "pipeline_cache_file.h"
#include "pipeline_cache_private.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace ncnn
{

// Friend of PipelineCache: reaches the private part the way the tests need.
class PipelineCacheTestAccess
{
public:
    static PipelineCachePrivate& priv(const PipelineCache& cache)
    {
        return *cache.d;
    }

    static const VulkanDevice* device(const PipelineCache& cache)
    {
        return cache.vkdev;
    }

    static int create_shader_module(const PipelineCache& cache, int shader_type_index, const Option& opt, uint32_t x,
                                    uint32_t y, uint32_t z, VkShaderModule* module, ShaderInfo& si)
    {
        return cache.create_shader_module(shader_type_index, opt, x, y, z, module, si);
    }
};

} // namespace ncnn

namespace pctest
{

using ncnn::PipelineCache;
using ncnn::PipelineCacheTestAccess;
using Bytes = std::vector<unsigned char>;

// Facts of this library build, measured once and kept here on purpose.
constexpr int kShaderCount = 109;
constexpr int kDistinctShaderTexts = 109;
constexpr int kReluShader = 55;
constexpr int kReluSpecializations = 2;

// One GPU instance for the whole test program.
class GpuEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_EQ(ncnn::create_gpu_instance(), 0);
        ASSERT_GT(ncnn::get_gpu_count(), 0);
    }
    void TearDown() override
    {
        ncnn::destroy_gpu_instance();
    }
};

inline ncnn::VulkanDevice* device(int index = 0)
{
    return ncnn::get_gpu_device(index);
}

inline ncnn::PipelineCachePrivate& priv(const PipelineCache& cache)
{
    return PipelineCacheTestAccess::priv(cache);
}

// Everything written to standard error (fd 2) while fn runs.
inline std::string capture_stderr(const std::function<void()>& fn)
{
    fflush(stderr);
    char name[] = "/tmp/pctest_stderr_XXXXXX";
    const int fd = mkstemp(name);
    const int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(name);
    return text;
}

// Counts built-in shader compilations, and can stand in for the device flag
// of drivers whose pipeline caches the library never uses.
class CompileCounter
{
public:
    explicit CompileCounter(bool no_vulkan_pipeline_cache = false)
    {
        count() = 0;
        indices().clear();
        hooks_.on_compile = &CompileCounter::on_compile;
        hooks_.bug_corrupted_online_pipeline_cache = no_vulkan_pipeline_cache ? &CompileCounter::always : nullptr;
        ncnn::g_pipeline_cache_test_hooks = &hooks_;
    }
    ~CompileCounter()
    {
        ncnn::g_pipeline_cache_test_hooks = nullptr;
    }
    int compiled() const
    {
        return count();
    }
    const std::vector<int>& compiled_indices() const
    {
        return indices();
    }

private:
    static int& count()
    {
        static int n = 0;
        return n;
    }
    static std::vector<int>& indices()
    {
        static std::vector<int> v;
        return v;
    }
    static void on_compile(int shader_type_index)
    {
        count()++;
        indices().push_back(shader_type_index);
    }
    static bool always(const ncnn::VulkanDevice*)
    {
        return true;
    }
    ncnn::PipelineCacheTestHooks hooks_{};
};

// Swaps one of the library's loaded Vulkan entry points for the life of the object.
template <typename Fn> class EntryPointSwap
{
public:
    EntryPointSwap(Fn& slot, Fn replacement) : slot_(slot), saved_(slot)
    {
        slot_ = replacement;
    }
    ~EntryPointSwap()
    {
        slot_ = saved_;
    }

private:
    Fn& slot_;
    Fn saved_;
};

// The handles of one pipeline as the cache gives them out.
struct PipelineHandles
{
    VkShaderModule module = 0;
    VkDescriptorSetLayout set_layout = 0;
    VkPipelineLayout layout = 0;
    VkPipeline pipeline = 0;
    VkDescriptorUpdateTemplateKHR update_template = 0;
    ncnn::ShaderInfo info{};
};

inline std::vector<ncnn::vk_specialization_type> specs(std::initializer_list<float> values)
{
    std::vector<ncnn::vk_specialization_type> v;
    for (float f : values)
    {
        ncnn::vk_specialization_type s;
        s.f = f;
        v.push_back(s);
    }
    return v;
}

// An Option with every shader-compilation flag off.
inline ncnn::Option plain_option()
{
    ncnn::Option opt;
    opt.use_vulkan_compute = true;
    opt.use_bf16_packed = false;
    opt.use_bf16_storage = false;
    opt.use_fp16_packed = false;
    opt.use_fp16_storage = false;
    opt.use_fp16_arithmetic = false;
    opt.use_fp16_uniform = false;
    opt.use_int8_packed = false;
    opt.use_int8_storage = false;
    opt.use_int8_arithmetic = false;
    opt.use_int8_uniform = false;
    opt.use_subgroup_ops = false;
    opt.use_shader_local_memory = false;
    opt.use_cooperative_matrix = false;
    return opt;
}

// The subgroup size the library's own pipelines ask for on the cache's device:
// the only one a device with a single subgroup size (lavapipe) accepts.
inline uint32_t device_subgroup(const PipelineCache& cache)
{
    return PipelineCacheTestAccess::device(cache)->info.subgroup_size();
}

// Stands for device_subgroup(cache) in relu_pipeline.
constexpr uint32_t kDeviceSubgroup = 0;

inline int relu_pipeline(const PipelineCache& cache, const ncnn::Option& opt, uint32_t x = 64, uint32_t y = 1,
                         uint32_t z = 1, float slope = 0.f, uint32_t subgroup = kDeviceSubgroup,
                         PipelineHandles* out = nullptr)
{
    if (subgroup == kDeviceSubgroup)
        subgroup = device_subgroup(cache);
    PipelineHandles h;
    const int ret = cache.get_pipeline(kReluShader, opt, specs({slope, 0.f}), x, y, z, subgroup, &h.module,
                                       &h.set_layout, &h.layout, &h.pipeline, &h.update_template, h.info);
    if (out)
        *out = h;
    return ret;
}

// A network of one 3x3 convolution (zero weights) over a small input; its
// layers make their pipelines while the model loads.
class ZeroReader : public ncnn::DataReader
{
public:
    size_t read(void* buf, size_t size) const override
    {
        memset(buf, 0, size);
        return size;
    }
};

inline int load_conv_net(ncnn::Net& net, PipelineCache* cache, int channels_in = 4, int channels_out = 8,
                         int device_index = 0)
{
    net.opt = plain_option();
    net.opt.use_packing_layout = true;
    net.opt.num_threads = 1;
    net.opt.pipeline_cache = cache;
    net.set_vulkan_device(device_index);
    char param[512];
    snprintf(param, sizeof(param),
             "7767517\n2 2\n"
             "Input data 0 1 data 0=16 1=16 2=%d\n"
             "Convolution conv 1 1 data output 0=%d 1=3 4=1 5=1 6=%d\n",
             channels_in, channels_out, channels_in * channels_out * 9);
    if (net.load_param_mem(param) != 0)
        return -1;
    return net.load_model(ZeroReader());
}

// ---- cache images, written independently of the code under test ----

inline uint32_t rd32(const Bytes& b, size_t off)
{
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}
inline uint64_t rd64(const Bytes& b, size_t off)
{
    uint64_t v;
    memcpy(&v, b.data() + off, 8);
    return v;
}
inline void wr32(Bytes& b, size_t off, uint32_t v)
{
    memcpy(b.data() + off, &v, 4);
}
inline void wr64(Bytes& b, size_t off, uint64_t v)
{
    memcpy(b.data() + off, &v, 8);
}

inline uint32_t fnv(const unsigned char* p, size_t n)
{
    uint32_t h = 0x811c9dc5u;
    for (size_t i = 0; i < n; i++)
    {
        h ^= p[i];
        h *= 0x01000193u;
    }
    return h;
}

inline uint32_t murmur(const uint32_t* w, size_t n)
{
    uint32_t h = 0;
    for (size_t i = 0; i < n; i++)
    {
        uint32_t k = w[i] * 0xcc9e2d51u;
        k = (k << 15) | (k >> 17);
        h ^= k * 0x1b873593u;
        h = (h << 13) | (h >> 19);
        h = h * 5 + 0xe6546b64u;
    }
    h ^= static_cast<uint32_t>(n * 4);
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

struct ImageEntry
{
    int32_t index;
    uint32_t opt_bits;
    uint64_t source_hash;
    std::vector<uint32_t> words;
    // written as given when set, else computed
    bool raw_hashes = false;
    uint32_t fnv1a = 0;
    uint32_t murmur3 = 0;
    uint32_t size_override = 0;
    bool override_size = false;
};

// A parsed image: its 124 header bytes, its entries and its Vulkan data.
struct Image
{
    Bytes header;
    std::vector<ImageEntry> entries;
    Bytes vkdata;

    static Image parse(const Bytes& image)
    {
        Image im;
        im.header.assign(image.begin(), image.begin() + 124);
        const uint32_t count = rd32(image, 72);
        const uint32_t chunk = rd32(image, 76);
        size_t off = 124;
        for (uint32_t i = 0; i < count; i++)
        {
            ImageEntry e;
            e.index = static_cast<int32_t>(rd32(image, off));
            e.opt_bits = rd32(image, off + 4);
            e.source_hash = rd64(image, off + 8);
            const uint32_t n = rd32(image, off + 16);
            e.words.resize(n / 4);
            memcpy(e.words.data(), image.data() + off + 32, n);
            im.entries.push_back(e);
            off += 32 + n;
        }
        im.vkdata.assign(image.begin() + 124 + chunk, image.end());
        return im;
    }

    // Writes the image with every size and hash made to fit.
    Bytes build() const
    {
        Bytes chunk;
        for (const ImageEntry& e : entries)
        {
            Bytes eh(32, 0);
            const uint32_t n = static_cast<uint32_t>(e.words.size() * 4);
            wr32(eh, 0, static_cast<uint32_t>(e.index));
            wr32(eh, 4, e.opt_bits);
            wr64(eh, 8, e.source_hash);
            wr32(eh, 16, e.override_size ? e.size_override : n);
            wr32(eh, 20, e.raw_hashes ? e.fnv1a : fnv(reinterpret_cast<const unsigned char*>(e.words.data()), n));
            wr32(eh, 24, e.raw_hashes ? e.murmur3 : murmur(e.words.data(), e.words.size()));
            chunk.insert(chunk.end(), eh.begin(), eh.end());
            const unsigned char* p = reinterpret_cast<const unsigned char*>(e.words.data());
            chunk.insert(chunk.end(), p, p + n);
        }
        Bytes out = header;
        wr32(out, 72, static_cast<uint32_t>(entries.size()));
        wr32(out, 76, static_cast<uint32_t>(chunk.size()));
        wr32(out, 80, chunk.empty() ? 0 : fnv(chunk.data(), chunk.size()));
        wr32(out, 84, static_cast<uint32_t>(vkdata.size()));
        wr32(out, 88, vkdata.empty() ? 0 : fnv(vkdata.data(), vkdata.size()));
        out.insert(out.end(), chunk.begin(), chunk.end());
        out.insert(out.end(), vkdata.begin(), vkdata.end());
        return out;
    }
};

// Makes the chunk hash of an image fit its chunk again.
inline void refit_chunk_hash(Bytes& image)
{
    const uint32_t chunk = rd32(image, 76);
    wr32(image, 80, chunk ? fnv(image.data() + 124, chunk) : 0);
}

// A snapshot of what a load may change, to show that a refusal changed nothing.
struct CacheState
{
    std::vector<int> indices;
    std::vector<uint32_t> opt_bits;
    std::vector<uint64_t> hashes;
    std::vector<std::vector<uint32_t>> words;
    VkPipelineCache vk = 0;
    size_t pipelines = 0;

    static CacheState of(const PipelineCache& cache)
    {
        CacheState s;
        const ncnn::PipelineCachePrivate& d = priv(cache);
        for (const ncnn::SpirvCacheEntry& e : d.spirv_entries)
        {
            s.indices.push_back(e.shader_type_index);
            s.opt_bits.push_back(e.opt_bits);
            s.hashes.push_back(e.source_hash);
            s.words.push_back(e.spirv);
        }
        s.vk = d.vk_pipeline_cache;
        s.pipelines = d.cache_artifacts.size();
        return s;
    }
    bool operator==(const CacheState& o) const
    {
        return indices == o.indices && opt_bits == o.opt_bits && hashes == o.hashes && words == o.words && vk == o.vk &&
               pipelines == o.pipelines;
    }
};

} // namespace pctest
