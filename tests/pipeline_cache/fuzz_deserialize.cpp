// libFuzzer target: PipelineCache::deserialize of a cache on the first Vulkan
// device, fed whole cache images. An input is exactly the bytes of a cache
// file, so a finding replays as it stands, also as a real file.
//
// Byte mutations of a whole image almost never get past its checksums, so
// the mutator of this target mostly takes one entry's SPIR-V and changes it
// the way a damaged or crafted module differs from a compiled one: cut after
// an instruction, an instruction dropped, a word count or an operand (ids
// near the bound above all) or the bound itself changed, or its bytes
// mutated by libFuzzer; then it sets the entry's size and the chunk's size
// again and makes every hash fit. Now and then it mutates the whole image,
// with or without fitting the hashes, for the framing and the header.
//
// After an image is accepted, a shader module is made from every kept entry,
// which sends the words through the library's local-size rewrite, and the
// cache is cleared.
//
// With PC_FUZZ_SEED_DIR set, the start writes the seed corpus there: the real
// image of every catalogue network and of a tiny one. With PC_FUZZ_HEADER_CHECK
// set to a folder, the start instead tells how many of its files pass the
// reader's header check on this device, and the program ends: a corpus kept
// from another driver or library build never gets past that check, and a run
// over it would fuzz nothing but the check.
//
// fuzz_deserialize.sh builds this with clang against a library that is itself
// instrumented; every other build links it into a replay program.
#include "datareader.h"
#include "gpu.h"
#include "net.h"
#include "option.h"
#include "pipelinecache.h"

#include "pipeline_cache_file.h"
#include "pipeline_cache_private.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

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

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace
{

using Bytes = std::vector<unsigned char>;
using Words = std::vector<uint32_t>;

ncnn::VulkanDevice* g_vkdev = nullptr;
ncnn::PipelineCache* g_cache = nullptr;

// The image layout, as the tests of the format keep it.
constexpr size_t kHeaderSize = 124;
constexpr size_t kEntryHeadSize = 32;
constexpr size_t kEntryCount = 72, kChunkSize = 76, kChunkHash = 80, kVulkanSize = 84, kVulkanHash = 88;
constexpr size_t kSpirvSize = 16, kSpirvFnv = 20, kSpirvMurmur = 24;

uint32_t rd32(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void wr32(unsigned char* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// Makes the chunk, entry and Vulkan-data hashes of an image fit, as far as
// its sizes allow; never reads outside it.
void refit_hashes(Bytes& b)
{
    if (b.size() < kHeaderSize)
        return;
    const uint64_t chunk = rd32(&b[kChunkSize]);
    if (chunk > b.size() - kHeaderSize)
        return;
    uint64_t off = 0;
    for (uint32_t i = 0; i < rd32(&b[kEntryCount]) && off + kEntryHeadSize <= chunk; i++)
    {
        unsigned char* head = &b[kHeaderSize + static_cast<size_t>(off)];
        const uint64_t n = rd32(head + kSpirvSize);
        if (n > chunk - off - kEntryHeadSize)
            break;
        const unsigned char* spirv = head + kEntryHeadSize;
        wr32(head + kSpirvFnv, ncnn::fnv1a_32(spirv, static_cast<int>(n)));
        Words words(static_cast<size_t>(n / 4));
        if (!words.empty())
            memcpy(words.data(), spirv, words.size() * 4);
        wr32(head + kSpirvMurmur, ncnn::murmur3_32(words.data(), static_cast<int>(words.size())));
        off += kEntryHeadSize + n;
    }
    wr32(&b[kChunkHash], ncnn::fnv1a_32(&b[kHeaderSize], static_cast<int>(chunk)));
    const uint64_t vk = rd32(&b[kVulkanSize]);
    if (vk <= b.size() - kHeaderSize - chunk)
        wr32(&b[kVulkanHash], ncnn::fnv1a_32(&b[kHeaderSize + chunk], static_cast<int>(vk)));
}

struct EntrySpan
{
    size_t head;
    size_t size;
};

// The entries where the image's framing puts them; false when it is broken.
bool entries_of(const Bytes& b, std::vector<EntrySpan>& entries)
{
    if (b.size() < kHeaderSize)
        return false;
    const uint64_t chunk = rd32(&b[kChunkSize]);
    if (chunk > b.size() - kHeaderSize)
        return false;
    uint64_t off = 0;
    for (uint32_t i = 0; i < rd32(&b[kEntryCount]); i++)
    {
        if (off + kEntryHeadSize > chunk)
            return false;
        const size_t head = kHeaderSize + static_cast<size_t>(off);
        const uint64_t n = rd32(&b[head + kSpirvSize]);
        if (n > chunk - off - kEntryHeadSize)
            return false;
        entries.push_back({head, static_cast<size_t>(n)});
        off += kEntryHeadSize + n;
    }
    return off == chunk;
}

// Word offsets of the instructions of a module, up to a zero word count.
std::vector<size_t> instructions_of(const Words& w)
{
    std::vector<size_t> at;
    size_t pos = 5;
    while (pos < w.size() && (w[pos] >> 16) != 0)
    {
        at.push_back(pos);
        pos += w[pos] >> 16;
    }
    return at;
}

// One change to a module, of the kinds that set a crafted module apart from
// a compiled one.
void mutate_module(Words& w, size_t max_words, std::minstd_rand& rng)
{
    const std::vector<size_t> at = instructions_of(w);
    const uint32_t bound = w.size() > 3 ? w[3] : 0;
    const size_t pick = at.empty() ? 0 : at[rng() % at.size()];
    const size_t count = at.empty() ? 0 : w[pick] >> 16;
    switch (at.empty() || w.size() < 5 ? 5 : rng() % 6)
    {
    case 0: // cut after an instruction
        w.resize(std::min(w.size(), pick + count));
        break;
    case 1: // drop an instruction
        w.erase(w.begin() + static_cast<long>(pick), w.begin() + static_cast<long>(std::min(w.size(), pick + count)));
        break;
    case 2: // another word count
    {
        const uint32_t counts[] = {0,
                                   1,
                                   2,
                                   3,
                                   static_cast<uint32_t>(count) - 1,
                                   static_cast<uint32_t>(count) + 1,
                                   static_cast<uint32_t>(rng() & 0xffff)};
        w[pick] = counts[rng() % 7] << 16 | (w[pick] & 0xffff);
        break;
    }
    case 3: // an operand, mostly an id about the bound
    {
        if (count < 2)
            break;
        const size_t word = pick + 1 + rng() % (count - 1);
        if (word >= w.size())
            break;
        const uint32_t values[] = {0,      bound - 1, bound,       bound + 1,
                                   0xffff, 0x10000,   0xffffffffu, static_cast<uint32_t>(rng())};
        w[word] = values[rng() % 8];
        break;
    }
    case 4: // the bound
    {
        const uint32_t values[] = {0, 1, static_cast<uint32_t>(w.size()), static_cast<uint32_t>(w.size()) + 1,
                                   static_cast<uint32_t>(rng())};
        w[3] = values[rng() % 5];
        break;
    }
    default: // libFuzzer's own byte mutations, whole words kept
    {
        Bytes bytes(std::max(max_words, w.size()) * 4);
        memcpy(bytes.data(), w.data(), w.size() * 4);
        const size_t n = LLVMFuzzerMutate(bytes.data(), w.size() * 4, bytes.size()) / 4 * 4;
        w.resize(std::max<size_t>(n / 4, 1));
        memcpy(w.data(), bytes.data(), std::max<size_t>(n, 4));
        break;
    }
    }
    if (w.empty())
        w.push_back(0);
}

// Replaces one entry's SPIR-V in place and frames the image around it again.
Bytes with_module(const Bytes& image, const EntrySpan& e, const Words& w)
{
    Bytes out(image.begin(), image.begin() + static_cast<long>(e.head + kEntryHeadSize));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(w.data());
    out.insert(out.end(), p, p + w.size() * 4);
    out.insert(out.end(), image.begin() + static_cast<long>(e.head + kEntryHeadSize + e.size), image.end());
    wr32(&out[e.head + kSpirvSize], static_cast<uint32_t>(w.size() * 4));
    const int64_t grown = static_cast<int64_t>(w.size() * 4) - static_cast<int64_t>(e.size);
    wr32(&out[kChunkSize], static_cast<uint32_t>(rd32(&out[kChunkSize]) + grown));
    return out;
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

// The image of a cache through which a network made its pipelines, with the
// options the plug-in gives its networks on a GPU; zero weights make the
// same pipelines as real ones.
Bytes network_image(const std::string& param_path, const char* param_text)
{
    ncnn::PipelineCache cache(g_vkdev);
    ncnn::Net net;
    net.opt.use_vulkan_compute = true;
    net.opt.use_fp16_packed = true;
    net.opt.use_fp16_storage = true;
    net.opt.use_fp16_arithmetic = true;
    net.opt.use_packing_layout = true;
    net.opt.num_threads = 1;
    net.opt.pipeline_cache = &cache;
    net.set_vulkan_device(g_vkdev);
    Bytes image;
    const int loaded = param_text ? net.load_param_mem(param_text) : net.load_param(param_path.c_str());
    if (loaded != 0 || net.load_model(ZeroReader()) != 0 || cache.serialize(image) != 0)
        image.clear();
    return image;
}

void write_seed(const std::string& dir, const std::string& name, const Bytes& image)
{
    const std::string path = dir + "/" + name;
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return;
    fwrite(image.data(), 1, image.size(), fp);
    fclose(fp);
    fprintf(stderr, "seed %s: %zu bytes\n", path.c_str(), image.size());
}

void write_seeds(const std::string& dir)
{
    write_seed(dir, "tiny",
               network_image("", "7767517\n3 3\nInput data 0 1 data 0=16 1=16 2=4\n"
                                 "Convolution conv 1 1 data c 0=8 1=3 4=1 5=1 6=288\n"
                                 "ReLU relu 1 1 c output\n"));
#ifdef SR_MODELS_DIR
    DIR* models = opendir(SR_MODELS_DIR);
    if (!models)
        return;
    while (const dirent* e = readdir(models))
    {
        const std::string name = e->d_name;
        const size_t dot = name.rfind(".param");
        if (dot == std::string::npos || dot + 6 != name.size())
            continue;
        const Bytes image = network_image(std::string(SR_MODELS_DIR) + "/" + name, nullptr);
        if (!image.empty())
            write_seed(dir, name.substr(0, dot), image);
    }
    closedir(models);
#endif
}

// Prints "header check: P of N files pass" for the files of a folder.
int header_check(const char* dir_path)
{
    DIR* dir = opendir(dir_path);
    if (!dir)
    {
        fprintf(stderr, "cannot open %s\n", dir_path);
        return 1;
    }
    int files = 0, passed = 0;
    while (const dirent* e = readdir(dir))
    {
        const std::string path = std::string(dir_path) + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        files++;
        FILE* fp = fopen(path.c_str(), "rb");
        if (!fp)
            continue;
        ncnn::PipelineCacheHeader header;
        if (fread(&header, 1, sizeof(header), fp) == sizeof(header) &&
            ncnn::validate_pipeline_cache_header(header, g_vkdev))
            passed++;
        fclose(fp);
    }
    closedir(dir);
    printf("header check: %d of %d files pass\n", passed, files);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (ncnn::create_gpu_instance() != 0 || ncnn::get_gpu_count() == 0)
    {
        fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    g_vkdev = ncnn::get_gpu_device(0);

    if (const char* dir = getenv("PC_FUZZ_HEADER_CHECK"))
        exit(header_check(dir));

    if (const char* dir = getenv("PC_FUZZ_SEED_DIR"))
        write_seeds(dir);

    g_cache = new ncnn::PipelineCache(g_vkdev);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    Bytes image(data, data + size);
    std::vector<EntrySpan> entries;
    const unsigned kind = rng() % 8;
    if (kind < 6 && entries_of(image, entries) && !entries.empty())
    {
        const EntrySpan& e = entries[rng() % entries.size()];
        Words w(std::max<size_t>(e.size / 4, 1), 0);
        memcpy(w.data(), &image[e.head + kEntryHeadSize], e.size / 4 * 4);
        mutate_module(w, (max_size - (size - e.size)) / 4, rng);
        image = with_module(image, e, w);
        refit_hashes(image);
    }
    else
    {
        image.resize(max_size);
        image.resize(LLVMFuzzerMutate(image.data(), size, max_size));
        if (kind != 7)
            refit_hashes(image);
    }
    if (image.size() > max_size)
        return size;
    memcpy(data, image.data(), image.size());
    return image.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t pipelines = g_cache->get_pipeline_count();
    const int ret = g_cache->deserialize(size ? data : nullptr, size);
    if (g_cache->get_pipeline_count() != pipelines)
        __builtin_trap();
    if (ret == 0)
        exercise_kept_entries();
    return 0;
}
