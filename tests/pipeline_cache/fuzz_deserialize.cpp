// libFuzzer target: PipelineCache::deserialize of a cache on the first Vulkan
// device, fed with
//   - the input as an image (first byte even), and
//   - a real image of this build mutated by the input (first byte odd): the
//     rest of the input is read as edits, and most of the time every hash of
//     the result is made to fit again, so the bytes reach the tests behind
//     the checksums and the spir-v walkers.
// After an image is accepted, a shader module is made from every kept entry,
// which walks the words once more, and the cache is cleared.
// Built and run by fuzz_deserialize.sh, not by CTest.
#include "datareader.h"
#include "gpu.h"
#include "net.h"
#include "option.h"
#include "pipelinecache.h"

#include "pipeline_cache_file.h"
#include "pipeline_cache_private.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ncnn
{
class PipelineCacheTestAccess
{
public:
    static PipelineCachePrivate& priv(PipelineCache& cache)
    {
        return *cache.d;
    }
};
} // namespace ncnn

namespace
{

ncnn::VulkanDevice* g_vkdev = nullptr;
ncnn::PipelineCache* g_cache = nullptr;
std::vector<unsigned char> g_real;

uint32_t rd32(const std::vector<unsigned char>& b, size_t off)
{
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

void wr32(std::vector<unsigned char>& b, size_t off, uint32_t v)
{
    memcpy(b.data() + off, &v, 4);
}

// Makes the chunk, entry and Vulkan-data hashes of an image fit, as far as
// its sizes allow; never reads outside it.
void refit_hashes(std::vector<unsigned char>& b)
{
    if (b.size() < 124)
        return;
    const uint64_t chunk = rd32(b, 76);
    if (chunk > b.size() - 124)
        return;
    uint64_t off = 0;
    for (uint32_t i = 0; i < rd32(b, 72) && off + 32 <= chunk; i++)
    {
        const size_t head = 124 + static_cast<size_t>(off);
        const uint64_t n = rd32(b, head + 16);
        if (n > chunk - off - 32)
            break;
        const unsigned char* spirv = b.data() + head + 32;
        wr32(b, head + 20, ncnn::fnv1a_32(spirv, static_cast<int>(n)));
        std::vector<uint32_t> words(static_cast<size_t>(n / 4));
        if (!words.empty())
            memcpy(words.data(), spirv, words.size() * 4);
        wr32(b, head + 24, ncnn::murmur3_32(words.data(), static_cast<int>(words.size())));
        off += 32 + n;
    }
    wr32(b, 80, ncnn::fnv1a_32(b.data() + 124, static_cast<int>(chunk)));
    const uint64_t vk = rd32(b, 84);
    if (vk <= b.size() - 124 - chunk)
        wr32(b, 88, ncnn::fnv1a_32(b.data() + 124 + chunk, static_cast<int>(vk)));
}

std::vector<unsigned char> mutate_real(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> b = g_real;
    if (size < 2)
        return b;
    const bool refit = (data[1] & 7) != 0;
    size_t i = 2;
    // edits of 5 bytes: kind, 16-bit position, 16-bit value
    while (i + 5 <= size)
    {
        const uint8_t kind = data[i];
        const size_t pos = (static_cast<size_t>(data[i + 1]) | static_cast<size_t>(data[i + 2]) << 8) % (b.size() + 1);
        const uint32_t value = static_cast<uint32_t>(data[i + 3]) | static_cast<uint32_t>(data[i + 4]) << 8;
        i += 5;
        switch (kind % 6)
        {
        case 0: // one byte
            if (pos < b.size())
                b[pos] = static_cast<unsigned char>(value);
            break;
        case 1: // a 32-bit field, small values
            if (pos + 4 <= b.size())
                wr32(b, pos & ~size_t(3), value);
            break;
        case 2: // a 32-bit field, large values
            if (pos + 4 <= b.size())
                wr32(b, pos & ~size_t(3), value << 16 | value);
            break;
        case 3: // cut
            b.resize(pos);
            break;
        case 4: // insert
            b.insert(b.begin() + static_cast<long>(pos), value % 64, static_cast<unsigned char>(value >> 8));
            break;
        case 5: // erase
            b.erase(b.begin() + static_cast<long>(pos),
                    b.begin() + static_cast<long>(std::min(b.size(), pos + value % 64)));
            break;
        }
    }
    if (refit)
        refit_hashes(b);
    return b;
}

void exercise_kept_entries()
{
    ncnn::PipelineCachePrivate& d = ncnn::PipelineCacheTestAccess::priv(*g_cache);
    for (const ncnn::SpirvCacheEntry& e : d.spirv_entries)
    {
        VkShaderModule m = g_vkdev->compile_shader_module(e.spirv.data(), e.spirv.size() * 4, 8, 8, 1);
        if (m)
            ncnn::vkDestroyShaderModule(g_vkdev->vkdevice(), m, nullptr);
    }
    g_cache->clear();
}

class ZeroReader : public ncnn::DataReader
{
public:
    size_t read(void* buf, size_t size) const override
    {
        memset(buf, 0, size);
        return size;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (ncnn::create_gpu_instance() != 0 || ncnn::get_gpu_count() == 0)
    {
        fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    g_vkdev = ncnn::get_gpu_device(0);

    // a real image of this build: a small network's shaders and the driver's data
    {
        ncnn::PipelineCache source(g_vkdev);
        ncnn::Net net;
        net.opt.use_vulkan_compute = true;
        net.opt.num_threads = 1;
        net.opt.pipeline_cache = &source;
        net.set_vulkan_device(0);
        net.load_param_mem("7767517\n3 3\nInput data 0 1 data 0=16 1=16 2=4\n"
                           "Convolution conv 1 1 data c 0=8 1=3 4=1 5=1 6=288\n"
                           "ReLU relu 1 1 c output\n");
        net.load_model(ZeroReader());
        source.serialize(g_real);
    }
    fprintf(stderr, "real image: %zu bytes\n", g_real.size());

    if (const char* seed = getenv("PC_FUZZ_SEED_FILE"))
    {
        FILE* fp = fopen(seed, "wb");
        if (fp)
        {
            unsigned char mode = 0;
            fwrite(&mode, 1, 1, fp);
            fwrite(g_real.data(), 1, g_real.size(), fp);
            fclose(fp);
        }
    }

    g_cache = new ncnn::PipelineCache(g_vkdev);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    std::vector<unsigned char> image;
    if (data[0] & 1)
        image = mutate_real(data, size);
    else
        image.assign(data + 1, data + size);

    const size_t pipelines = g_cache->get_pipeline_count();
    const int ret = g_cache->deserialize(image.empty() ? nullptr : image.data(), image.size());
    if (g_cache->get_pipeline_count() != pipelines)
        __builtin_trap();
    if (ret == 0)
        exercise_kept_entries();
    return 0;
}
