// The cache image: its exact bytes, the hashes of the format, and loading
// images that are real, foreign or damaged.
#include "support.h"

#include <utility>

using namespace pctest;

namespace
{

// ---- stand-ins for Vulkan calls, each forwarding to the real one where it can ----

PFN_vkGetPipelineCacheData g_real_get_data = nullptr;
// Selects how fake_get_data behaves; it is set before each swap of the entry point.
enum class GetDataMode
{
    first_call_fails,
    reports_zero,
    reports_too_much,
    second_call_incomplete,
    second_call_shorter,
    other_vendor,
};
GetDataMode g_get_data_mode;

VKAPI_ATTR VkResult VKAPI_CALL fake_get_data(VkDevice dev, VkPipelineCache cache, size_t* size, void* data)
{
    switch (g_get_data_mode)
    {
    case GetDataMode::first_call_fails:
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Size query answers 0 with success, so the writer sees no Vulkan data at all.
    case GetDataMode::reports_zero:
        *size = 0;
        return VK_SUCCESS;
    // 0x80000000 bytes (2 GiB) with success, which the writer refuses as too large.
    case GetDataMode::reports_too_much:
        *size = 0x80000000u;
        return VK_SUCCESS;
    // The size query succeeds with 64 bytes, but the read with a buffer returns VK_INCOMPLETE (5).
    case GetDataMode::second_call_incomplete:
        if (!data)
        {
            *size = 64;
            return VK_SUCCESS;
        }
        return VK_INCOMPLETE;
    // Reports 16 bytes more than the real data on the size query, then writes only the real bytes
    // and sets size to that shorter count.
    case GetDataMode::second_call_shorter:
    {
        size_t real = 0;
        g_real_get_data(dev, cache, &real, nullptr);
        if (!data)
        {
            *size = real + 16;
            return VK_SUCCESS;
        }
        *size = real;
        return g_real_get_data(dev, cache, size, data);
    }
    // Forwards to the real call and flips bit 0x40 of byte 8, which lies in the vendor id field of
    // the Vulkan header, so validation fails.
    case GetDataMode::other_vendor:
    {
        const VkResult r = g_real_get_data(dev, cache, size, data);
        if (data && *size >= 12)
            static_cast<unsigned char*>(data)[8] ^= 0x40;
        return r;
    }
    }
    // Reached only for a mode value outside the listed ones.
    return VK_ERROR_INITIALIZATION_FAILED;
}

// Counts calls made through counting_create_cache; each test resets it before use.
int g_create_cache_calls = 0;
PFN_vkCreatePipelineCache g_real_create_cache = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL counting_create_cache(VkDevice dev, const VkPipelineCacheCreateInfo* info,
                                                     const VkAllocationCallbacks* alloc, VkPipelineCache* cache)
{
    g_create_cache_calls++;
    return g_real_create_cache(dev, info, alloc, cache);
}

VKAPI_ATTR VkResult VKAPI_CALL failing_create_cache(VkDevice, const VkPipelineCacheCreateInfo*,
                                                    const VkAllocationCallbacks*, VkPipelineCache*)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL failing_merge(VkDevice, VkPipelineCache, uint32_t, const VkPipelineCache*)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Records every destroyed cache handle so a test can tell which cache was destroyed.
std::vector<VkPipelineCache> g_destroyed;
PFN_vkDestroyPipelineCache g_real_destroy_cache = nullptr;
VKAPI_ATTR void VKAPI_CALL recording_destroy_cache(VkDevice dev, VkPipelineCache cache,
                                                   const VkAllocationCallbacks* alloc)
{
    g_destroyed.push_back(cache);
    g_real_destroy_cache(dev, cache, alloc);
}

// ---- helpers ----

void drop_vulkan_pipeline_cache(PipelineCache& cache)
{
    // Destroys the Vulkan pipeline cache and nulls the handle, leaving the cache without one, as
    // if the device had none.
    ncnn::PipelineCachePrivate& d = priv(cache);
    if (d.vk_pipeline_cache)
        ncnn::vkDestroyPipelineCache(device()->vkdevice(), d.vk_pipeline_cache, nullptr);
    d.vk_pipeline_cache = nullptr;
}

Bytes serialize(const PipelineCache& cache)
{
    Bytes out;
    EXPECT_EQ(cache.serialize(out), 0);
    return out;
}

// The header our own reading of the format expects for the test's device.
Bytes expected_header(uint32_t entries, uint32_t chunk, uint32_t chunk_fnv, uint32_t vk, uint32_t vk_fnv)
{
    const ncnn::GpuInfo& info = device()->info;
    // The header is 124 bytes; bytes 68..71 and 92..123 are left zero.
    Bytes h(124, 0);
    const unsigned char magic[] = {'F', 'U', 'T', 'Z'};
    memcpy(h.data(), magic, 4);
    wr32(h, 4, 3);
    wr32(h, 8, 124);
    wr32(h, 12, 20261020);
    const unsigned char probe[] = {0x78, 0x56, 0x34, 0x12};
    memcpy(h.data() + 16, probe, 4);
    wr32(h, 20, 8);
    wr32(h, 24, info.vendor_id());
    wr32(h, 28, info.device_id());
    wr32(h, 32, info.api_version());
    wr32(h, 36, info.driver_version());
    wr32(h, 40, info.driver_id());
    // The device and driver names are stored only as FNV-1a hashes of their text, 4 bytes each.
    wr32(h, 44, fnv(reinterpret_cast<const unsigned char*>(info.device_name()), strlen(info.device_name())));
    wr32(h, 48, fnv(reinterpret_cast<const unsigned char*>(info.driver_name()), strlen(info.driver_name())));
    memcpy(h.data() + 52, info.pipeline_cache_uuid(), 16);
    // Offsets 72..88 hold the entry count, SPIR-V chunk size, chunk hash, Vulkan data size and
    // Vulkan data hash.
    wr32(h, 72, entries);
    wr32(h, 76, chunk);
    wr32(h, 80, chunk_fnv);
    wr32(h, 84, vk);
    wr32(h, 88, vk_fnv);
    return h;
}

// A cache with three entries of two shaders and lavapipe's Vulkan data.
void fill(PipelineCache& cache)
{
    ncnn::Option fp16 = plain_option();
    fp16.use_fp16_packed = true;
    ASSERT_EQ(relu_pipeline(cache, plain_option()), 0);
    ASSERT_EQ(relu_pipeline(cache, fp16), 0);
    ncnn::Net net;
    ASSERT_EQ(load_conv_net(net, &cache), 0);
    // The relu pipelines under two options plus the convolution net give at least three entries.
    ASSERT_GE(priv(cache).spirv_entries.size(), 3u);
}

const Bytes& real_image()
{
    // Built once on first use and then reused by every later call.
    static Bytes image;
    if (image.empty())
    {
        PipelineCache cache(device());
        fill(cache);
        image = serialize(cache);
    }
    return image;
}

size_t entry_offset(const Bytes& image, int k)
{
    // Each entry is a 32-byte head followed by its SPIR-V, whose byte size sits at head offset 16.
    // Example: a first entry of 400 bytes puts entry 1 at 124 + 32 + 400 = 556.
    size_t off = 124;
    for (int i = 0; i < k; i++)
        off += 32 + rd32(image, off + 16);
    return off;
}

// The word offset of the first OpDecorate ... Binding in a module.
size_t find_binding_decoration(const std::vector<uint32_t>& words)
{
    // Skips the five-word SPIR-V header; each instruction's first word holds its word count in the
    // high 16 bits and its opcode in the low 16. Opcode 71 is OpDecorate and decoration 33 is
    // Binding. 0 means none found, as no instruction starts there.
    size_t pos = 5;
    while (pos < words.size())
    {
        const uint32_t count = words[pos] >> 16;
        if ((words[pos] & 0xffff) == 71 && words[pos + 2] == 33)
            return pos;
        pos += count;
    }
    return 0;
}

// ---- the hashes ----

TEST(FormatHashes, Fnv1aMatchesPublishedVectors)
{
    // The empty input hashes to the FNV-1a 32-bit offset basis.
    EXPECT_EQ(ncnn::fnv1a_32(nullptr, 0), 0x811c9dc5u);
    EXPECT_EQ(ncnn::fnv1a_32(reinterpret_cast<const uint8_t*>("a"), 1), 0xe40c292cu);
    EXPECT_EQ(ncnn::fnv1a_32(reinterpret_cast<const uint8_t*>("foobar"), 6), 0xbf9cf968u);
}

TEST(FormatHashes, Murmur3MatchesPublishedVectors)
{
    const uint32_t zero = 0x00000000u, ones = 0xffffffffu, mixed = 0x87654321u;
    // The second argument counts 32-bit words, so 1 hashes exactly one word; an empty input gives
    // 0.
    EXPECT_EQ(ncnn::murmur3_32(nullptr, 0), 0u);
    EXPECT_EQ(ncnn::murmur3_32(&zero, 1), 0x2362f9deu);
    EXPECT_EQ(ncnn::murmur3_32(&ones, 1), 0x76293b50u);
    EXPECT_EQ(ncnn::murmur3_32(&mixed, 1), 0xf55b516bu);
}

// ---- writing ----

class CacheImage : public ::testing::Test
{
protected:
    ncnn::VulkanDevice* vkdev = device();
};

TEST_F(CacheImage, EmptyCacheWithoutVulkanCacheIsTheBareHeader)
{
    PipelineCache cache(vkdev);
    // With no entries and no Vulkan cache the image is the 124-byte header with every count and
    // hash zero, written without any message.
    drop_vulkan_pipeline_cache(cache);
    Bytes image;
    std::string err = capture_stderr([&] { image = serialize(cache); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(image, expected_header(0, 0, 0, 0, 0));
}

TEST_F(CacheImage, VulkanCacheReportingNoBytesGivesTheSameImage)
{
    PipelineCache cache(vkdev);
    g_get_data_mode = GetDataMode::reports_zero;
    // EntryPointSwap replaces ncnn's entry point for this scope, so the writer sees a Vulkan cache
    // reporting zero bytes.
    EntryPointSwap<PFN_vkGetPipelineCacheData> swap(ncnn::vkGetPipelineCacheData, fake_get_data);
    Bytes image;
    std::string err = capture_stderr([&] { image = serialize(cache); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(image, expected_header(0, 0, 0, 0, 0));
}

TEST_F(CacheImage, OneEntryOfHundredWordsLiesAtItsOffsets)
{
    PipelineCache cache(vkdev);
    ncnn::SpirvCacheEntry e;
    e.shader_type_index = kReluShader;
    e.opt_bits = 5;
    e.source_hash = ncnn::get_shader_source_hash(kReluShader);
    // 100 words make 400 bytes of SPIR-V for a single hand-built entry.
    for (uint32_t i = 0; i < 100; i++)
        e.spirv.push_back(0x01020304u * (i + 1));
    e.shader_info = ncnn::ShaderInfo();
    priv(cache).spirv_entries.push_back(e);

    size_t vk_size = 0;
    ASSERT_EQ(ncnn::vkGetPipelineCacheData(vkdev->vkdevice(), priv(cache).vk_pipeline_cache, &vk_size, nullptr),
              VK_SUCCESS);
    Bytes vk(vk_size);
    ASSERT_EQ(ncnn::vkGetPipelineCacheData(vkdev->vkdevice(), priv(cache).vk_pipeline_cache, &vk_size, vk.data()),
              VK_SUCCESS);
    // On lavapipe an empty Vulkan cache gives only its 32-byte header.
    ASSERT_EQ(vk_size, 32u) << "lavapipe gives the bare Vulkan header";

    const Bytes image = serialize(cache);
    // 124 header bytes, a 432-byte chunk (32-byte head plus 400 bytes of words) and 32 bytes of
    // Vulkan data.
    ASSERT_EQ(image.size(), 124u + 432u + 32u);

    // Entry head: index at 0, opt_bits at 4, 64-bit source hash at 8, byte size at 16, FNV-1a of
    // the words at 20, Murmur3 of the words at 24; bytes 28..31 stay zero.
    Bytes entry(32, 0);
    wr32(entry, 0, kReluShader);
    wr32(entry, 4, 5);
    wr64(entry, 8, e.source_hash);
    wr32(entry, 16, 400);
    wr32(entry, 20, fnv(reinterpret_cast<const unsigned char*>(e.spirv.data()), 400));
    wr32(entry, 24, murmur(e.spirv.data(), 100));
    Bytes chunk = entry;
    chunk.insert(chunk.end(), reinterpret_cast<const unsigned char*>(e.spirv.data()),
                 reinterpret_cast<const unsigned char*>(e.spirv.data()) + 400);

    Bytes expected = expected_header(1, 432, fnv(chunk.data(), chunk.size()), 32, fnv(vk.data(), vk.size()));
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    expected.insert(expected.end(), vk.begin(), vk.end());
    EXPECT_EQ(image, expected);
    // The SPIR-V starts at 124 + 32 = 156 and the Vulkan data at 156 + 400 = 556.
    EXPECT_EQ(memcmp(image.data() + 156, e.spirv.data(), 400), 0);
    EXPECT_EQ(memcmp(image.data() + 556, vk.data(), 32), 0);
}

TEST_F(CacheImage, EntriesFollowTheCacheOrderAndOurOwnWriterAgrees)
{
    PipelineCache cache(vkdev);
    fill(cache);
    // The buffer starts with 1000 bytes of 0xee, so the check below also shows that serialize
    // replaces its content rather than appending.
    Bytes old(1000, 0xee);
    ASSERT_EQ(cache.serialize(old), 0);
    const Image parsed = Image::parse(old);
    const std::vector<ncnn::SpirvCacheEntry>& entries = priv(cache).spirv_entries;
    ASSERT_EQ(parsed.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); i++)
    {
        EXPECT_EQ(parsed.entries[i].index, entries[i].shader_type_index);
        EXPECT_EQ(parsed.entries[i].opt_bits, entries[i].opt_bits);
        EXPECT_EQ(parsed.entries[i].source_hash, entries[i].source_hash);
        EXPECT_EQ(parsed.entries[i].words, entries[i].spirv);
    }
    EXPECT_EQ(parsed.build(), old);
}

TEST_F(CacheImage, TroublesWithTheVulkanDataOnlyDropIt)
{
    struct Case
    {
        GetDataMode mode;
        const char* message;
    };
    // Each failure drops only the Vulkan part and prints its message; -1 is
    // VK_ERROR_OUT_OF_HOST_MEMORY and 5 is VK_INCOMPLETE.
    const Case cases[] = {
        {GetDataMode::first_call_fails, "vkGetPipelineCacheData failed -1\n"},
        {GetDataMode::reports_too_much, "vulkan pipeline cache data too large\n"},
        {GetDataMode::second_call_incomplete, "vkGetPipelineCacheData failed 5\n"},
        {GetDataMode::other_vendor, "vulkan pipeline cache data validation failed\n"},
    };
    // The real entry point is saved before the swap so fake_get_data can forward to it.
    g_real_get_data = ncnn::vkGetPipelineCacheData;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        PipelineCache cache(vkdev);
        g_get_data_mode = c.mode;
        EntryPointSwap<PFN_vkGetPipelineCacheData> swap(ncnn::vkGetPipelineCacheData, fake_get_data);
        Bytes image;
        std::string err = capture_stderr([&] { image = serialize(cache); });
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(image, expected_header(0, 0, 0, 0, 0));
    }
}

TEST_F(CacheImage, ShorterSecondReadIsWhatTheImageHolds)
{
    PipelineCache cache(vkdev);
    g_real_get_data = ncnn::vkGetPipelineCacheData;
    g_get_data_mode = GetDataMode::second_call_shorter;
    EntryPointSwap<PFN_vkGetPipelineCacheData> swap(ncnn::vkGetPipelineCacheData, fake_get_data);
    const Bytes image = serialize(cache);
    // The size query said 16 bytes more, yet the image holds just the 32 bytes the second call
    // wrote, and offset 84 records 32.
    ASSERT_EQ(image.size(), 124u + 32u);
    EXPECT_EQ(rd32(image, 84), 32u);
}

TEST(VulkanDataTest, AcceptsOnlyThisDevicesHeader)
{
    const ncnn::GpuInfo& info = device()->info;
    // Vulkan's pipeline cache header: its length at 0, header version 1 at 4, vendor id at 8,
    // device id at 12, the 16-byte UUID at 16..31.
    Bytes good(32, 0);
    wr32(good, 0, 32);
    wr32(good, 4, 1);
    wr32(good, 8, info.vendor_id());
    wr32(good, 12, info.device_id());
    memcpy(good.data() + 16, info.pipeline_cache_uuid(), 16);

    auto with = [&](size_t off, uint32_t v)
    {
        Bytes b = good;
        wr32(b, off, v);
        return b;
    };
    // No data at all passes, as an absent Vulkan part.
    EXPECT_TRUE(ncnn::validate_vulkan_pipeline_cache_data(nullptr, 0, device()));
    // 31 bytes cannot hold the 32-byte header.
    EXPECT_FALSE(ncnn::validate_vulkan_pipeline_cache_data(good.data(), 31, device()));
    EXPECT_TRUE(ncnn::validate_vulkan_pipeline_cache_data(good.data(), 32, device()));
    // A stated length of 33 exceeds the 32 bytes supplied; 16 is below the 32-byte header.
    EXPECT_FALSE(ncnn::validate_vulkan_pipeline_cache_data(with(0, 33).data(), 32, device()));
    EXPECT_FALSE(ncnn::validate_vulkan_pipeline_cache_data(with(0, 16).data(), 32, device()));
    EXPECT_FALSE(ncnn::validate_vulkan_pipeline_cache_data(with(4, 2).data(), 32, device()));
    EXPECT_FALSE(ncnn::validate_vulkan_pipeline_cache_data(with(8, info.vendor_id() + 1).data(), 32, device()));
    EXPECT_FALSE(ncnn::validate_vulkan_pipeline_cache_data(with(12, info.device_id() + 1).data(), 32, device()));
    Bytes uuid = good;
    uuid[31] ^= 1;
    EXPECT_FALSE(ncnn::validate_vulkan_pipeline_cache_data(uuid.data(), 32, device()));
    // a longer header is the driver's business, so long as it fits
    Bytes longer = with(0, 40);
    longer.resize(40);
    // A stated length of 40 with 40 bytes supplied is accepted.
    EXPECT_TRUE(ncnn::validate_vulkan_pipeline_cache_data(longer.data(), 40, device()));
}

// ---- loading ----

class LoadImage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Builds the shared real image in its own cache before the target is touched.
        ASSERT_FALSE(real_image().empty());
        // the target already holds a pipeline and an entry of its own
        ncnn::Option int8 = plain_option();
        int8.use_int8_packed = true;
        // The target holds an int8 relu pipeline and its entry, so refused loads must be shown to
        // leave existing content intact.
        ASSERT_EQ(relu_pipeline(target, int8), 0);
    }

    // Loads an image that must be refused: -1, exactly this on standard
    // error, and the cache as it was.
    void expect_refused(const Bytes& image, const std::string& message)
    {
        // Snapshots the target before the load to compare with afterwards.
        const CacheState before = CacheState::of(target);
        int ret = 0;
        std::string err = capture_stderr([&] { ret = target.deserialize(image.data(), image.size()); });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(err, message);
        EXPECT_TRUE(CacheState::of(target) == before);
    }

    ncnn::VulkanDevice* vkdev = device();
    PipelineCache target{vkdev};
};

TEST_F(LoadImage, DamagedImagesAreRefusedWhole)
{
    const Bytes base = real_image();
    const Image parsed = Image::parse(base);
    // S is the chunk size at offset 76 and the entry count sits at 72; the Vulkan data begins
    // right after the chunk, at 124 + S.
    const uint32_t S = rd32(base, 76);
    const size_t e0 = entry_offset(base, 0), e1 = entry_offset(base, 1),
                 last = entry_offset(base, static_cast<int>(rd32(base, 72)) - 1);
    const uint32_t count = rd32(base, 72);
    ASSERT_GE(count, 3u);
    ASSERT_EQ(rd32(base, 84), 32u);
    const size_t vk = 124 + S;

    struct Row
    {
        std::string what;
        Bytes image;
        std::string message;
    };
    std::vector<Row> rows;
    auto mutated = [&](const std::function<void(Bytes&)>& fn)
    {
        Bytes b = base;
        fn(b);
        return b;
    };
    auto rebuilt = [&](const std::function<void(Image&)>& fn)
    {
        Image im = parsed;
        fn(im);
        return im.build();
    };
    const std::string header_msg = "pipeline cache header validation failed\n";
    const std::string source_msg = "spirv entry shader source hash mismatch\n";
    const std::string entry_hash_msg = "spirv entry hash mismatch\n";
    const std::string resolve_msg = "resolve_shader_info failed for spirv cache entry\n";

    // Shorter than the 124-byte header: refused with no message.
    rows.push_back({"123 bytes", Bytes(base.begin(), base.begin() + 123), ""});
    // Flipping any byte from 0 to 67, the fields up to the end of the UUID, fails the header
    // check.
    for (size_t i = 0; i < 68; i++)
        rows.push_back({"header byte " + std::to_string(i), mutated([&](Bytes& b) { b[i] ^= 0x01; }), header_msg});
    rows.push_back(
        {"chunk longer than the image", mutated([&](Bytes& b) { wr32(b, 76, uint32_t(b.size() - 123)); }), ""});
    // e0 + 40 lies 8 bytes into the first entry's SPIR-V, so the chunk hash at offset 80 no longer
    // matches.
    rows.push_back({"chunk hash", mutated([&](Bytes& b) { b[e0 + 40] ^= 0x10; }), "spirv cache hash mismatch\n"});
    // With the chunk hash refitted, the damage is caught by the entry's own FNV-1a at e0 + 20.
    rows.push_back({"entry fnv1a",
                    mutated(
                        [&](Bytes& b)
                        {
                            b[e0 + 40] ^= 0x10;
                            refit_chunk_hash(b);
                        }),
                    entry_hash_msg});
    // Refitting the entry's FNV-1a as well leaves only its Murmur3 at e0 + 24 to disagree, under
    // the same message.
    rows.push_back({"entry murmur3",
                    mutated(
                        [&](Bytes& b)
                        {
                            b[e0 + 40] ^= 0x10;
                            wr32(b, e0 + 20, fnv(b.data() + e0 + 32, rd32(b, e0 + 16)));
                            refit_chunk_hash(b);
                        }),
                    entry_hash_msg});
    // Entry counts that disagree with the chunk's content are refused silently.
    rows.push_back({"one entry more than the chunk holds", mutated([&](Bytes& b) { wr32(b, 72, count + 1); }), ""});
    rows.push_back({"one entry fewer", mutated([&](Bytes& b) { wr32(b, 72, count - 1); }), ""});
    rows.push_back({"no entries over a chunk", mutated([&](Bytes& b) { wr32(b, 72, 0); }), ""});
    // A source hash of 0 or one bit off no longer matches get_shader_source_hash for the entry's
    // shader.
    rows.push_back({"source hash 0", rebuilt([](Image& im) { im.entries[1].source_hash = 0; }), source_msg});
    rows.push_back({"older shader text", rebuilt([](Image& im) { im.entries[1].source_hash ^= 1; }), source_msg});
    // Indices at or past the shader count, or negative, also end in the source hash message.
    for (int index : {kShaderCount, 312, -1})
        rows.push_back(
            {"index " + std::to_string(index), rebuilt([&](Image& im) { im.entries[1].index = index; }), source_msg});
    // Sizes 0 and 2 go to the second entry, 6 (not a multiple of 4) to the first, and the last
    // entry's size plus 4 overruns the chunk; all are refused silently.
    for (uint32_t size : {0u, 6u, 2u, rd32(base, last + 16) + 4})
        rows.push_back({"spirv size " + std::to_string(size),
                        mutated(
                            [&](Bytes& b)
                            {
                                wr32(b, size == 0 || size == 2 ? e1 + 16 : size == 6 ? e0 + 16 : last + 16, size);
                                refit_chunk_hash(b);
                            }),
                        ""});
    // Two entries sharing index, opt_bits and source hash are a duplicate even though their words
    // differ.
    rows.push_back({"same key twice",
                    rebuilt(
                        [](Image& im)
                        {
                            im.entries[1].index = im.entries[0].index;
                            im.entries[1].opt_bits = im.entries[0].opt_bits;
                            im.entries[1].source_hash = im.entries[0].source_hash;
                        }),
                    "duplicate spirv cache entry\n"});
    rows.push_back({"same entry twice", rebuilt([](Image& im) { im.entries[2] = im.entries[0]; }),
                    "duplicate spirv cache entry\n"});
    // Setting a binding number to 16 implies a 17th binding, which shader info resolution refuses.
    rows.push_back({"seventeen bindings",
                    rebuilt(
                        [](Image& im)
                        {
                            std::vector<uint32_t>& w = im.entries[0].words;
                            const size_t at = find_binding_decoration(w);
                            ASSERT_NE(at, 0u);
                            w[at + 3] = 16;
                        }),
                    "too many binding 17\n" + resolve_msg});
    // 4- and 16-byte modules are shorter than the five-word SPIR-V header.
    for (size_t words : {1u, 4u})
        rows.push_back({std::to_string(words * 4) + "-byte module",
                        rebuilt([&](Image& im) { im.entries[0].words.resize(words); }), resolve_msg});
    // An instruction word with count 0 cannot advance the scan.
    rows.push_back(
        {"zero word count", rebuilt([](Image& im) { im.entries[0].words.push_back(0x00000000u); }), resolve_msg});
    // 0x00050005 claims five words but is the last word of the module.
    rows.push_back({"instruction past the end", rebuilt([](Image& im) { im.entries[0].words.push_back(0x00050005u); }),
                    resolve_msg});
    rows.push_back({"binding number far too large",
                    rebuilt(
                        [](Image& im)
                        {
                            std::vector<uint32_t>& w = im.entries[0].words;
                            w[find_binding_decoration(w) + 3] = 0x40000000u;
                        }),
                    resolve_msg});
    rows.push_back({"id past the bound",
                    rebuilt(
                        [](Image& im)
                        {
                            std::vector<uint32_t>& w = im.entries[0].words;
                            // w[3] is the id bound from the SPIR-V header; an id equal to the
                            // bound is out of range.
                            w[find_binding_decoration(w) + 1] = w[3];
                        }),
                    resolve_msg});
    rows.push_back({"bytes after the last entry",
                    mutated(
                        [&](Bytes& b)
                        {
                            // Four zero bytes after the last entry, with chunk size and hash
                            // refitted, are still refused.
                            b.insert(b.begin() + static_cast<long>(vk), 4, 0);
                            wr32(b, 76, S + 4);
                            refit_chunk_hash(b);
                        }),
                    ""});
    // One byte past the Vulkan data is refused silently.
    rows.push_back({"a byte appended", mutated([](Bytes& b) { b.push_back(0); }), ""});
    // Cuts inside the first entry head, inside the second entry, at the start of the Vulkan data
    // and one byte short of the end.
    for (size_t cut : {size_t(125), e1 + 3, vk, base.size() - 1})
        rows.push_back(
            {"cut to " + std::to_string(cut), Bytes(base.begin(), base.begin() + static_cast<long>(cut)), ""});
    // vk + 20 flips a byte inside the Vulkan data, so its hash at offset 88 fails.
    rows.push_back(
        {"vulkan data hash", mutated([&](Bytes& b) { b[vk + 20] ^= 1; }), "vulkan pipeline cache hash mismatch\n"});
    // Rebuilt so every hash fits, leaving only the vendor id byte of the Vulkan header wrong.
    rows.push_back({"vulkan data of another device", rebuilt([](Image& im) { im.vkdata[8] ^= 1; }),
                    "vulkan pipeline cache data validation failed\n"});
    rows.push_back({"vulkan header of 16 bytes", rebuilt([](Image& im) { wr32(im.vkdata, 0, 16); }),
                    "vulkan pipeline cache data validation failed\n"});

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        expect_refused(row.image, row.message);
    }

    // and the undamaged image loads
    EXPECT_EQ(target.deserialize(base.data(), base.size()), 0);
}

TEST_F(LoadImage, NullOrShortImagesAreRefusedWithoutTakingTheLock)
{
    const Bytes& base = real_image();
    // The lock is held for the whole block; null, zero-length and sub-header images are expected
    // to be refused before the lock is taken.
    ncnn::MutexLockGuard held(priv(target).cache_lock);
    std::string err = capture_stderr(
        [&]
        {
            EXPECT_EQ(target.deserialize(nullptr, base.size()), -1);
            EXPECT_EQ(target.deserialize(base.data(), 0), -1);
            EXPECT_EQ(target.deserialize(base.data(), 123), -1);
        });
    EXPECT_EQ(err, "");
}

TEST_F(LoadImage, ReservedBytesAndHashesOfEmptyPartsAreNotRead)
{
    const Bytes& base = real_image();
    // Bytes 68..71 and 92..123 are not read, so flipping them still loads.
    std::vector<size_t> unread = {68, 69, 70, 71};
    for (size_t i = 92; i < 124; i++)
        unread.push_back(i);
    for (size_t i : unread)
    {
        Bytes b = base;
        b[i] ^= 0xff;
        EXPECT_EQ(target.deserialize(b.data(), b.size()), 0) << i;
    }
    Image empty_parts = Image::parse(base);
    empty_parts.entries.clear();
    empty_parts.vkdata.clear();
    Bytes b = empty_parts.build();
    // With no entries and no Vulkan data the hash fields at 80 and 88 are ignored, whatever they
    // hold.
    wr32(b, 80, 0x12345678);
    wr32(b, 88, 0x9abcdef0);
    EXPECT_EQ(target.deserialize(b.data(), b.size()), 0);
}

TEST_F(LoadImage, KnownKeysAreReplacedInPlaceAndNewOnesAppendedInFileOrder)
{
    const Image real = Image::parse(real_image());
    ASSERT_GE(real.entries.size(), 3u);
    PipelineCache cache(vkdev);
    // the cache holds keys A and B; the image brings C, B' and D
    Image first = real;
    // First load gives the cache keys A and B.
    first.entries = {real.entries[0], real.entries[1]};
    ASSERT_EQ(cache.deserialize(first.build().data(), first.build().size()), 0);

    Image second = real;
    ImageEntry b2 = real.entries[1];
    // Word count 1, opcode 0 (OpNop): the words change but the key stays B.
    b2.words.push_back(0x00010000u); // an OpNop: other words, same key
    ImageEntry d = real.entries[2];
    // Flipping bit 9 of opt_bits makes D a new key built from C's entry.
    d.opt_bits ^= 1u << 9;
    second.entries = {real.entries[2], b2, d};
    const Bytes image = second.build();
    const size_t pipelines = cache.get_pipeline_count();
    ASSERT_EQ(cache.deserialize(image.data(), image.size()), 0);
    // Loading adds entries but builds no pipelines.
    EXPECT_EQ(cache.get_pipeline_count(), pipelines);

    const std::vector<ncnn::SpirvCacheEntry>& e = priv(cache).spirv_entries;
    // B is replaced in place at index 1, while C and D follow A and B in the order the image lists
    // them.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].spirv, real.entries[0].words);
    EXPECT_EQ(e[1].spirv, b2.words);
    EXPECT_EQ(e[2].shader_type_index, real.entries[2].index);
    EXPECT_EQ(e[2].opt_bits, real.entries[2].opt_bits);
    EXPECT_EQ(e[3].opt_bits, d.opt_bits);

    // the same image again changes nothing
    ASSERT_EQ(cache.deserialize(image.data(), image.size()), 0);
    EXPECT_EQ(priv(cache).spirv_entries.size(), 4u);
}

TEST_F(LoadImage, RoundTripIntoANewCacheOnTheSameDevice)
{
    PipelineCache source(vkdev);
    fill(source);
    const Bytes image = serialize(source);

    PipelineCache copy(vkdev);
    ASSERT_EQ(copy.deserialize(image.data(), image.size()), 0);
    // The copy holds entries but no pipelines.
    EXPECT_EQ(copy.get_pipeline_count(), 0u);
    const std::vector<ncnn::SpirvCacheEntry>& a = priv(source).spirv_entries;
    const std::vector<ncnn::SpirvCacheEntry>& b = priv(copy).spirv_entries;
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++)
    {
        EXPECT_EQ(a[i].shader_type_index, b[i].shader_type_index);
        EXPECT_EQ(a[i].opt_bits, b[i].opt_bits);
        EXPECT_EQ(a[i].spirv, b[i].spirv);
        EXPECT_EQ(a[i].shader_info.specialization_count, b[i].shader_info.specialization_count);
        EXPECT_EQ(a[i].shader_info.binding_count, b[i].shader_info.binding_count);
        EXPECT_EQ(a[i].shader_info.push_constant_count, b[i].shader_info.push_constant_count);
        for (int k = 0; k < a[i].shader_info.binding_count; k++)
            EXPECT_EQ(a[i].shader_info.binding_types[k], b[i].shader_info.binding_types[k]);
    }
    // the copy writes what it was given
    EXPECT_EQ(serialize(copy), image);
}

TEST_F(LoadImage, ACacheWithoutVulkanCacheAdoptsTheImagesOne)
{
    const Bytes& base = real_image();
    PipelineCache cache(vkdev);
    drop_vulkan_pipeline_cache(cache);
    ASSERT_EQ(cache.deserialize(base.data(), base.size()), 0);
    EXPECT_NE(priv(cache).vk_pipeline_cache, nullptr);
    // The cache takes the image's Vulkan data as its own cache, so serializing reproduces the
    // image byte for byte.
    EXPECT_EQ(serialize(cache), base);
}

TEST_F(LoadImage, TheEmptyImageLoadsAndMakesNoVulkanCache)
{
    PipelineCache empty(vkdev);
    drop_vulkan_pipeline_cache(empty);
    const Bytes image = serialize(empty);
    ASSERT_EQ(image.size(), 124u);

    const CacheState before = CacheState::of(target);
    g_create_cache_calls = 0;
    g_real_create_cache = ncnn::vkCreatePipelineCache;
    // Counts creation calls: an image with no Vulkan data must not create a Vulkan cache.
    EntryPointSwap<PFN_vkCreatePipelineCache> swap(ncnn::vkCreatePipelineCache, counting_create_cache);
    std::string err = capture_stderr([&] { EXPECT_EQ(target.deserialize(image.data(), image.size()), 0); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(g_create_cache_calls, 0);
    EXPECT_TRUE(CacheState::of(target) == before);
}

TEST_F(LoadImage, VulkanRefusingTheDataRefusesTheImage)
{
    const Bytes& base = real_image();
    {
        EntryPointSwap<PFN_vkCreatePipelineCache> swap(ncnn::vkCreatePipelineCache, failing_create_cache);
        // Failing to create the Vulkan cache from the image refuses the whole image.
        expect_refused(base, "vkCreatePipelineCache failed -1\n");
    }
    {
        g_destroyed.clear();
        g_real_destroy_cache = ncnn::vkDestroyPipelineCache;
        EntryPointSwap<PFN_vkMergePipelineCaches> merge(ncnn::vkMergePipelineCaches, failing_merge);
        // Merge fails after the image's Vulkan cache was made; the one destroyed is that new
        // cache, not the target's own.
        EntryPointSwap<PFN_vkDestroyPipelineCache> destroy(ncnn::vkDestroyPipelineCache, recording_destroy_cache);
        expect_refused(base, "vkMergePipelineCaches failed -1\n");
        ASSERT_EQ(g_destroyed.size(), 1u);
        EXPECT_NE(g_destroyed[0], priv(target).vk_pipeline_cache);
    }
}

TEST_F(LoadImage, DeviceWithoutVulkanPipelineCachesTakesOnlyImagesWithoutVulkanData)
{
    const Bytes& base = real_image();
    // Per the parameter name, the device is treated as having no Vulkan pipeline cache, and an
    // image carrying Vulkan data is refused with no message and no entries taken.
    CompileCounter no_vulkan_cache(/*no_vulkan_pipeline_cache=*/true);
    PipelineCache cache(vkdev);
    std::string err = capture_stderr([&] { EXPECT_EQ(cache.deserialize(base.data(), base.size()), -1); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(priv(cache).spirv_entries.empty());

    Image without = Image::parse(base);
    without.vkdata.clear();
    const Bytes image = without.build();
    EXPECT_EQ(cache.deserialize(image.data(), image.size()), 0);
    EXPECT_EQ(priv(cache).spirv_entries.size(), without.entries.size());
    // The image without Vulkan data loads all its entries and still creates no Vulkan cache.
    EXPECT_EQ(priv(cache).vk_pipeline_cache, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GpuEnvironment);
    return RUN_ALL_TESTS();
}
