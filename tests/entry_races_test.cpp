// The entry points from several threads at once, as the host may call them:
// one thread creates and destroys upscalers on the GPU, one shuts the plug-in
// down over and over, and others search the catalogue, change the language
// and initialise the plug-in again, all through the interface table.
#include "test_files.h"
#include "test_host.h"

#include <sr_platform_test.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using test_files::TempDir;

// A real network: tearing down its many layers and pipelines takes long
// enough for a shutdown that slips in to meet it.
const char* const kNetwork = "realesr-animevideov3-x2";
const int kUpscalerCycles = 8;
const int kSearchesPerThread = 200;
// One catalogue thread per record; none of their models is installed, so
// each search asks about every folder.
const uint32_t kSearchedRecords[] = {4, 5, 6};
const char* const kTags[] = {"ja", "en-US", "zh-TW", "zh-CN"};

// The identifier in a queried "<folder>\<id>.bin" or "<folder>\<id>.param";
// empty for any other path.
std::wstring searched_id(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos)
        return std::wstring();
    const std::wstring extension = name.substr(dot);
    if (extension != L".bin" && extension != L".param")
        return std::wstring();
    return name.substr(0, dot);
}

// The 18 text pointers of the catalogue, in record order.
std::vector<const char*> catalogue_texts(const SrInterface* sr)
{
    std::vector<const char*> texts;
    for (uint32_t i = 0; i < 7; i++)
    {
        const ModelInfo* info = sr->get_model_info(i);
        texts.push_back(info->name);
        texts.push_back(info->description);
    }
    for (uint32_t i = 0; i < 2; i++)
    {
        const ParamInfo* info = sr->get_param_info(i);
        texts.push_back(info->name);
        texts.push_back(info->description);
    }
    return texts;
}

class EntryRaces : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ok()) << host.error();
        sr = host.sr;
        test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
        test_files::provide_real_model(test_files::user_models_folder(local.path()), kNetwork);
        device = sr_platform::create_device();
    }
    void TearDown() override
    {
        device->Release();
        sr->set_language("zh-CN");
        test_files::set_environment("LOCALAPPDATA", nullptr);
    }

    TestHost& host = TestHost::built();
    const SrInterface* sr = nullptr;
    TempDir local;
    ID3D11Device* device = nullptr;
};

// pmk_shutdown destroys the GPU instance only when no upscaler is alive, and
// an upscaler stays counted until its networks and pipeline cache are gone:
// a destruction racing the shutdown must never run on a destroyed device.
// Every model search of get_model_info runs under the process-wide lock, so
// its file queries form one unbroken run in the platform's query log, and
// the language tag and the texts change together.
TEST_F(EntryRaces, UpscalersShutdownAndCatalogueFromSeveralThreads)
{
    // What one search of each record asks, counted alone.
    std::map<std::wstring, size_t> queries_per_search;
    for (uint32_t index : kSearchedRecords)
    {
        sr_platform::clear_query_log();
        const ModelInfo* info = sr->get_model_info(index);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->installed, false) << info->id;
        const std::wstring id = test_files::widen(info->id);
        for (const std::wstring& query : sr_platform::attribute_queries())
            queries_per_search[id] += searched_id(query) == id ? 1 : 0;
        ASSERT_GT(queries_per_search[id], 0u) << info->id;
    }
    sr_platform::clear_query_log();
    sr_platform::clear_debug_output();

    std::atomic<bool> go{false};
    std::atomic<bool> upscalers_done{false};

    std::vector<std::thread> threads;
    threads.emplace_back(
        [&]
        {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kUpscalerCycles; i++)
                sr->destroy_upscaler(sr->create_upscaler(device, kNetwork));
            upscalers_done = true;
        });
    threads.emplace_back(
        [&]
        {
            while (!go)
                std::this_thread::yield();
            while (!upscalers_done)
                host.pmk_shutdown();
        });
    for (uint32_t index : kSearchedRecords)
    {
        threads.emplace_back(
            [&, index]
            {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < kSearchesPerThread; i++)
                {
                    sr->get_model_info(index);
                    sr->set_language(kTags[(index + i) % 4]);
                    const PluginDescriptor* descriptor = nullptr;
                    host.pmk_init(&descriptor);
                }
            });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    host.pmk_shutdown();

    // Every upscaler loaded its network, whatever the shutdowns did meanwhile
    // (a failed load is no failure of create_upscaler, only a debugger line),
    // and they ran on the GPU: they saved its pipeline cache.
    for (const std::string& line : sr_platform::debug_output())
        EXPECT_EQ(line.find("LoadModel FAILED"), std::string::npos) << line;
    EXPECT_TRUE(std::filesystem::exists(local.path() /
                                        "Pixelmere/plugins/sr/sr_lumaforge/vk_pipeline_cache_20261020_gpu0.bin"));

    // Runs of one record's queries, other paths left out: each run is made
    // of whole searches.
    std::vector<std::wstring> order;
    for (const std::wstring& query : sr_platform::attribute_queries())
    {
        const std::wstring id = searched_id(query);
        if (queries_per_search.count(id) != 0)
            order.push_back(id);
    }
    size_t expected_queries = 0;
    for (const auto& record : queries_per_search)
        expected_queries += record.second * kSearchesPerThread;
    EXPECT_EQ(order.size(), expected_queries);
    size_t run_start = 0;
    for (size_t i = 1; i <= order.size(); i++)
    {
        if (i < order.size() && order[i] == order[run_start])
            continue;
        const size_t length = i - run_start;
        ASSERT_EQ(length % queries_per_search[order[run_start]], 0u)
            << "a search for " << test_files::narrow(order[run_start]) << " interrupted at query " << i << " of "
            << order.size();
        run_start = i;
    }

    // The stored tag and the texts agree: applying the tag again changes nothing.
    const std::vector<const char*> texts = catalogue_texts(sr);
    const PluginDescriptor* descriptor = nullptr;
    ASSERT_TRUE(host.pmk_init(&descriptor));
    EXPECT_EQ(catalogue_texts(sr), texts);
}

} // namespace
