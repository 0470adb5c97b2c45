// The host boundary as the host sees it: the exports, the descriptor, the
// query function, the table, and the catalogue in its four languages. The
// same program runs on Linux with the platform stand-in and under Wine with
// the real Windows (the query log of one test exists only in the stand-in).
#include "test_files.h"
#include "test_host.h"

#include <host_platform.h>
#if !defined(_WIN32)
#include <sr_platform_test.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace
{

using test_files::TempDir;

// Reads a field at a byte offset of the host interface, independent of how
// abi.h declares the record.
template <typename T> T field(const void* record, size_t offset)
{
    // Copies the bytes rather than casting the pointer, so a field at any offset is read whatever
    // its alignment, and the check depends only on the byte layout the host sees.
    T value;
    std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof(T));
    return value;
}

std::string text_field(const void* record, size_t offset)
{
    // A null text comes back as "<null>" so that a comparison fails with a readable value;
    // building a std::string from a null pointer would not.
    const char* text = field<const char*>(record, offset);
    return text != nullptr ? text : "<null>";
}

// Every test here shares the one built host from TestHost::built(), so a language set by one test
// would still be in force in the next.
class HostBoundary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp skips the test body, so no test runs against a host that did
        // not load.
        ASSERT_TRUE(host.ok()) << host.error();
        sr = host.sr;
    }
    void TearDown() override
    {
        // Later tests expect the initial language.
        sr->set_language("zh-CN");
    }

    TestHost& host = TestHost::built();
    const SrInterface* sr = nullptr;
};

// pmk_init refuses a null out-pointer; with a valid one it hands out the same descriptor each
// time, the one the host already holds.
TEST_F(HostBoundary, InitHandsOutTheSameDescriptorEveryTime)
{
    EXPECT_FALSE(host.pmk_init(nullptr));

    const PluginDescriptor* first = nullptr;
    const PluginDescriptor* second = nullptr;
    ASSERT_TRUE(host.pmk_init(&first));
    ASSERT_TRUE(host.pmk_init(&second));
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, host.descriptor);
}

// The first field is 56, the byte length the checks below cover (the pointer at 48 ends at 56),
// and the second matches the version the query function accepts. The text pointers sit 8 bytes
// apart, which assumes 64-bit pointers.
TEST_F(HostBoundary, DescriptorReadsBackAtItsOffsets)
{
    const void* d = host.descriptor;
    EXPECT_EQ(field<uint32_t>(d, 0), 56u);
    EXPECT_EQ(field<uint32_t>(d, 4), 0x20000u);
    EXPECT_EQ(text_field(d, 8), "com.pixelmere.sr.lumaforge");
    EXPECT_EQ(text_field(d, 16), "Lumaforge");
    EXPECT_EQ(text_field(d, 24), "Pixelmere Core Team");
    EXPECT_EQ(text_field(d, 32), "0.2.0");
    EXPECT_EQ(field<uint32_t>(d, 40), 1u);
    EXPECT_EQ(field<uint32_t>(d, 44), 2u);
    EXPECT_NE(field<void*>(d, 48), nullptr);
}

// The table's first field, 104, is where its last slot ends (96 + 8); the loop checks the twelve
// 8-byte slots from 8 to 96.
TEST_F(HostBoundary, TableReadsBackAtItsOffsets)
{
    const void* t = sr;
    EXPECT_EQ(field<uint32_t>(t, 0), 104u);
    EXPECT_EQ(field<uint32_t>(t, 4), 0u);
    for (size_t offset = 8; offset < 104; offset += 8)
    {
        // The two slots at 48 and 56 must stay empty; every other slot must hold an entry.
        if (offset == 48 || offset == 56)
            EXPECT_EQ(field<void*>(t, offset), nullptr) << "slot at " << offset;
        else
            EXPECT_NE(field<void*>(t, offset), nullptr) << "slot at " << offset;
    }
}

// Only the exact pair (1, 0x20000) returns the table; the older and the next version, other ids
// and all-ones give null.
TEST_F(HostBoundary, QueryAnswersOnlyInterfaceOneVersion20000)
{
    struct Case
    {
        uint32_t id;
        uint32_t version;
        bool gives_table;
    };
    const Case cases[] = {
        {1, 0x20000, true}, {1, 0x10000, false}, {2, 0x20000, false},
        {0, 0, false},      {1, 0x20001, false}, {0xFFFFFFFFu, 0x20000, false},
    };
    for (const Case& c : cases)
    {
        const void* result = host.descriptor->query_interface(c.id, c.version);
        EXPECT_EQ(result, c.gives_table ? static_cast<const void*>(sr) : nullptr)
            << "id " << c.id << " version " << std::hex << c.version;
    }
}

// Index 7 is one past the last model and index 2 one past the last parameter; both, and
// 0xFFFFFFFF, give null. Asking twice for the same index gives the same record pointer.
TEST_F(HostBoundary, CountsAndIndexesOutOfRange)
{
    EXPECT_EQ(sr->get_model_count(), 7);
    EXPECT_EQ(sr->get_param_count(), 2);
    EXPECT_EQ(sr->get_model_info(7), nullptr);
    EXPECT_EQ(sr->get_model_info(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(sr->get_param_info(2), nullptr);
    EXPECT_EQ(sr->get_param_info(0xFFFFFFFFu), nullptr);
    for (uint32_t i = 0; i < 7; i++)
        EXPECT_EQ(sr->get_model_info(i), sr->get_model_info(i)) << i;
    EXPECT_NE(sr->get_param_info(1), nullptr);
}

// The catalogue's texts, kept here independently of the plug-in's copy.
struct TextRow
{
    // The language tag the row belongs to, as passed to set_language.
    const char* tag;
    bool model; // else a parameter
    // The record index within the models or within the parameters, chosen by model.
    int index;
    const char* name;
    const char* description;
};

// Nine rows per language, seven models then two parameters, for the four tags the test walks; the
// name is read at offset 16 and the description at 24 of either record type.
const TextRow kTexts[] = {
    {"zh-CN", true, 0, "动漫极速 (自适应 2x/3x/4x)",
     "根据缩放倍率自动匹配最优动漫模型（50~120ms），包含 2x/3x/4x 全套极速模型 (~3.5 MB)"},
    {"zh-CN", true, 1, "动漫极速 2x", "二次元动漫画/动图，毫秒级极速二倍放大，极低显存 (~1.2 MB)"},
    {"zh-CN", true, 2, "动漫平衡 3x", "二次元动漫画三倍高清重建，画质与速度均衡 (~1.2 MB)"},
    {"zh-CN", true, 3, "动漫高清 4x", "二次元插画/壁纸四倍高清重构，线条锐化与去噪 (~1.2 MB)"},
    {"zh-CN", true, 4, "动漫极致 4x", "深层残差神经网络，针对老动漫与复杂线稿进行极致纹理修复 (~8.3 MB)"},
    {"zh-CN", true, 5, "真实照片极速 4x",
     "0.3.0 官方超轻量摄影微型模型（~2.3 MB），毫秒级极速，消除噪点并支持降噪强度调节"},
    {"zh-CN", true, 6, "真实照片极致 4x",
     "通用摄影大模型，针对真实风景、人像、静物深度消除 JPEG 块效应并还原细节 (~31.0 MB)"},
    {"zh-CN", false, 0, "去噪强度",
     "调节真实照片模型的去噪处理强度（0.0 ~ 1.0）。数值越高消除噪点能力越强，推荐 0.0 ~ 0.3。"},
    {"zh-CN", false, 1, "瓦片尺寸",
     "指定单次推理的显存切片大小（0 为自适应智能切片）。显存较小建议 256~384，显存充足建议 400~640。"},
    {"zh-TW", true, 0, "動漫極速 (自適應 2x/3x/4x)",
     "根據縮放倍率自動匹配最佳動漫模型（50~120ms），兼顧極致流暢與畫質"},
    {"zh-TW", true, 1, "動漫極速 2x", "極速動漫模型（50~100ms），極低顯存，適合日常插畫、漫畫與截圖二倍放大 (~1.2 MB)"},
    {"zh-TW", true, 2, "動漫平衡 3x", "三倍高清動漫重建，畫質與推理速度均衡 (~1.2 MB)"},
    {"zh-TW", true, 3, "動漫高清 4x", "高清動漫重構，平衡畫質與速度，適合二次元插畫/桌布四倍高清去噪重繪 (~1.2 MB)"},
    {"zh-TW", true, 4, "動漫極致 4x", "深層殘差神經網路，針對老動漫與複雜線稿進行極致紋理修復與銳利重建 (~8.3 MB)"},
    {"zh-TW", true, 5, "真實照片極速 4x",
     "0.3.0 官方超輕量攝影微型模型（~2.3 MB），毫秒級極速，消除噪點並支援降噪強度調節"},
    {"zh-TW", true, 6, "真實照片極致 4x",
     "通用攝影大模型，針對真實風景、人像、靜物深度消除 JPEG 區塊效應並還原細節 (~31.0 MB)"},
    {"zh-TW", false, 0, "降噪強度",
     "調節真實照片模型的降噪處理強度（0.0 ~ 1.0）。數值越高消除噪點能力越強，推薦 0.0 ~ 0.3。"},
    {"zh-TW", false, 1, "顯存分塊大小",
     "指定單次推論的顯存切片大小（0 為自適應智慧切片）。顯存較小建議 256~384，顯存充足建議 400~640。"},
    {"ja-JP", true, 0, "アニメ高速 (自動適応 2x/3x/4x)",
     "ズーム倍率に応じて最適なモデルを自動選択（50-120ms）、速度と画質を両立"},
    {"ja-JP", true, 1, "アニメ高速 2x",
     "超高速アニメモデル（50-100ms）、低VRAM、日常のイラストやマンガの2倍拡大に最適 (~1.2 MB)"},
    {"ja-JP", true, 2, "アニメ標準 3x", "3倍高精細アニメ再構成、画質と処理速度のバランスが良好 (~1.2 MB)"},
    {"ja-JP", true, 3, "アニメ高精細 4x",
     "高精細アニメ再構成、画質と速度を両立し、イラストや壁紙の4倍拡大に対応 (~1.2 MB)"},
    {"ja-JP", true, 4, "アニメ極致 4x", "深層残差ネットワーク、線画の修復とノイズ除去により極上の質感を再現 (~8.3 MB)"},
    {"ja-JP", true, 5, "リアル写真高速 4x",
     "0.3.0 公式超軽量写真モデル（~2.3 MB）、ミリ秒単位の高速処理、ノイズ除去調整対応"},
    {"ja-JP", true, 6, "リアル写真極致 4x",
     "実写向け写真大モデル、風景や人物写真のブロックノイズを除去しリアルに復元 (~31.0 MB)"},
    {"ja-JP", false, 0, "ノイズ除去",
     "写真モデルのノイズ除去強度を調整します（0.0 - 1.0）。ノイズが多い画像には高めの値を推奨します。"},
    {"ja-JP", false, 1, "タイルサイズ",
     "推論時のVRAMタイルサイズを指定します（0は自動適応）。VRAMが少ない場合は256-384、十分な場合は400-640を推奨。"},
    {"en-US", true, 0, "Anime Fast (Auto 2x/3x/4x)",
     "Auto-routes to the optimal model based on zoom ratio (50-120ms) (~3.5 MB)"},
    {"en-US", true, 1, "Anime Fast 2x", "Ultra-fast anime 2x super-resolution compact model (~1.2 MB)"},
    {"en-US", true, 2, "Anime Balanced 3x", "Balanced anime 3x super-resolution compact model (~1.2 MB)"},
    {"en-US", true, 3, "Anime High-Res 4x", "High-fidelity anime 4x super-resolution compact model (~1.2 MB)"},
    {"en-US", true, 4, "Anime Ultimate 4x",
     "Deep residual network for maximal line restoration & complex noise removal (~8.3 MB)"},
    {"en-US", true, 5, "General Photo Fast 4x",
     "0.3.0 Official tiny photo model (~2.3 MB), millisecond-level fast with adjustable denoise"},
    {"en-US", true, 6, "General Photo Ultimate 4x",
     "Deep RRDBNet general photo model, removes JPEG artifacts & restores fine details (~31.0 MB)"},
    {"en-US", false, 0, "Denoise",
     "Adjust denoising strength for general photo model (0.0 ~ 1.0). Higher values reduce noise more aggressively."},
    {"en-US", false, 1, "Tile Size",
     "Specify GPU VRAM tile dimension for neural inference (0 = Auto). 256~384 for low VRAM, 400~640 for high VRAM."},
};

// The language-independent values of one model record, compared by expect_fixed_fields at their
// byte offsets.
struct ModelRow
{
    const char* id;
    float scale;
    uint64_t download_size;
    const char* url_path;
    uint32_t time_hint;
    uint8_t large;
};

// The automatic record's download size is the sum of the three networks it needs: 1167404 +
// 1167406 + 1167381 = 3502191.
const ModelRow kModels[7] = {
    {"realesr-animevideov3-auto", 4.0f, 3502191, "/Pixelmere/models/realesr-animevideov3-x2.zip", 100, 0},
    {"realesr-animevideov3-x2", 2.0f, 1167404, "/Pixelmere/models/realesr-animevideov3-x2.zip", 100, 0},
    {"realesr-animevideov3-x3", 3.0f, 1167406, "/Pixelmere/models/realesr-animevideov3-x3.zip", 120, 0},
    {"realesr-animevideov3-x4", 4.0f, 1167381, "/Pixelmere/models/realesr-animevideov3-x4.zip", 150, 0},
    {"realesrgan-x4plus-anime", 4.0f, 8286003, "/Pixelmere/models/realesrgan-x4plus-anime.zip", 250, 1},
    {"realesr-general-x4v3", 4.0f, 2283925, "/Pixelmere/models/realesr-general-x4v3.zip", 100, 0},
    {"realesrgan-x4plus", 4.0f, 30963424, "/Pixelmere/models/realesrgan-x4plus.zip", 300, 1},
};

// Checks every field that must not change with the language. An ASSERT failure here returns from
// this helper only, and the caller goes on to the next tag.
void expect_fixed_fields(const SrInterface* sr, const char* tag)
{
    for (uint32_t i = 0; i < 7; i++)
    {
        const void* m = sr->get_model_info(i);
        ASSERT_NE(m, nullptr);
        SCOPED_TRACE(std::string(tag) + " model " + std::to_string(i));
        // A model record is 72 bytes; its id sits at 8, the scale at 32, the download size at 40,
        // the URL at 48, the time hint at 60 and the large flag at 64.
        EXPECT_EQ(field<uint32_t>(m, 0), 72u);
        EXPECT_EQ(field<uint32_t>(m, 4), 0u);
        EXPECT_EQ(text_field(m, 8), kModels[i].id);
        EXPECT_EQ(field<float>(m, 32), kModels[i].scale);
        // Byte 37, between the two zero checks, is the installed flag; it depends on the files
        // present, so InstalledFlags tests it instead.
        EXPECT_EQ(field<uint8_t>(m, 36), 0);
        EXPECT_EQ(field<uint16_t>(m, 38), 0);
        EXPECT_EQ(field<uint64_t>(m, 40), kModels[i].download_size);
        // The URL is SR_DOWNLOAD_BASE followed by the row's path, so the base is set where the
        // program is built and not fixed here.
        EXPECT_EQ(text_field(m, 48), std::string(SR_DOWNLOAD_BASE) + kModels[i].url_path);
        EXPECT_EQ(field<uint32_t>(m, 56), 512u);
        EXPECT_EQ(field<uint32_t>(m, 60), kModels[i].time_hint);
        EXPECT_EQ(field<uint8_t>(m, 64), kModels[i].large);
        // Bytes 65 to 71 after the large flag must be zero, so no stale memory reaches the host.
        for (size_t pad = 65; pad < 72; pad++)
            EXPECT_EQ(field<uint8_t>(m, pad), 0) << "padding byte " << pad;
    }

    const void* denoise = sr->get_param_info(0);
    const void* tile = sr->get_param_info(1);
    ASSERT_NE(denoise, nullptr);
    ASSERT_NE(tile, nullptr);
    SCOPED_TRACE(tag);
    // A parameter record is 64 bytes; its id is at 8, a kind value at 32, then minimum, maximum,
    // step and default at 40 to 52 and a format text at 56.
    EXPECT_EQ(field<uint32_t>(denoise, 0), 64u);
    EXPECT_EQ(text_field(denoise, 8), "denoise");
    EXPECT_EQ(field<uint32_t>(denoise, 32), 3u);
    // Denoise runs 0.0 to 1.0 in steps of 0.05 from a default of 0.0; each expected float is the
    // same literal the record is checked against, so exact equality holds.
    EXPECT_EQ(field<float>(denoise, 40), 0.0f);
    EXPECT_EQ(field<float>(denoise, 44), 1.0f);
    EXPECT_EQ(field<float>(denoise, 48), 0.05f);
    EXPECT_EQ(field<float>(denoise, 52), 0.0f);
    EXPECT_EQ(text_field(denoise, 56), "%.2f");
    EXPECT_EQ(field<uint32_t>(tile, 0), 64u);
    EXPECT_EQ(text_field(tile, 8), "tile_size");
    EXPECT_EQ(field<uint32_t>(tile, 32), 2u);
    // The tile size is read as whole numbers: 0 to 640 in steps of 32, default 0.
    EXPECT_EQ(field<int32_t>(tile, 40), 0);
    EXPECT_EQ(field<int32_t>(tile, 44), 640);
    EXPECT_EQ(field<int32_t>(tile, 48), 32);
    EXPECT_EQ(field<int32_t>(tile, 52), 0);
    EXPECT_EQ(text_field(tile, 56), "%d px");
}

// For each tag the texts must change and every fixed field must stay as in expect_fixed_fields.
TEST_F(HostBoundary, CatalogueInEveryLanguage)
{
    for (const char* tag : {"zh-CN", "zh-TW", "ja-JP", "en-US"})
    {
        EXPECT_EQ(sr->set_language(tag), 0);
        for (const TextRow& row : kTexts)
        {
            if (std::strcmp(row.tag, tag) != 0)
                continue;
            const void* record = row.model ? static_cast<const void*>(sr->get_model_info(row.index))
                                           : static_cast<const void*>(sr->get_param_info(row.index));
            ASSERT_NE(record, nullptr);
            SCOPED_TRACE(std::string(tag) + (row.model ? " model " : " parameter ") + std::to_string(row.index));
            EXPECT_EQ(text_field(record, 16), row.name);
            EXPECT_EQ(text_field(record, 24), row.description);
        }
        expect_fixed_fields(sr, tag);
    }
}

// Which table a tag selects, seen through the name of model 1.
TEST_F(HostBoundary, LanguageTags)
{
    // Model 1's name differs in all four tables, so it identifies which table a tag selected.
    const std::string simplified = "动漫极速 2x";
    const std::string traditional = "動漫極速 2x";
    const std::string japanese = "アニメ高速 2x";
    const std::string english = "Anime Fast 2x";
    struct Case
    {
        const char* tag;
        const std::string& name;
    };
    // Tags match without regard to case, with "-" or "_" alike; a bare "zh" or "zh-hans" is
    // simplified, "zh-hant" and "zh-HK" traditional. Longer tags such as "zh-Hans-CN", other
    // regions such as "zh-SG", an unknown tag and the empty tag all fall to English.
    const Case cases[] = {
        {nullptr, simplified},  {"zh-CN", simplified},   {"ZH-cn", simplified},
        {"Zh_Cn", simplified},  {"ZH", simplified},      {"zh-hans", simplified},
        {"zh-TW", traditional}, {"zh_tw", traditional},  {"zh-hant", traditional},
        {"ZH-HK", traditional}, {"JA", japanese},        {"ja_jp", japanese},
        {"ja-JP", japanese},    {"en-US", english},      {"zh-SG", english},
        {"zh-MO", english},     {"zh-Hans-CN", english}, {"ja-JP-u-ca-japanese", english},
        {"fr", english},        {"", english},
    };
    for (const Case& c : cases)
    {
        // Each case starts from English, so a Chinese or Japanese name can only come from the
        // case's own tag and not from the one before.
        sr->set_language("en-GB");
        EXPECT_EQ(sr->set_language(c.tag), 0);
        EXPECT_EQ(text_field(sr->get_model_info(1), 16), c.name) << (c.tag ? c.tag : "<null>");
    }
}

// pmk_init applies the stored tag again instead of resetting it, so the language chosen before an
// init is the one seen after it.
TEST_F(HostBoundary, InitKeepsTheStoredTag)
{
    const PluginDescriptor* descriptor = nullptr;

    sr->set_language("ja");
    ASSERT_TRUE(host.pmk_init(&descriptor));
    EXPECT_EQ(text_field(sr->get_model_info(1), 16), "アニメ高速 2x");

    // An unknown tag is stored as it is, so it selects English again.
    sr->set_language("");
    ASSERT_TRUE(host.pmk_init(&descriptor));
    EXPECT_EQ(text_field(sr->get_model_info(1), 16), "Anime Fast 2x");

    // A null tag is stored as "zh-CN".
    sr->set_language(nullptr);
    ASSERT_TRUE(host.pmk_init(&descriptor));
    EXPECT_EQ(text_field(sr->get_model_info(1), 16), "动漫极速 2x");

    // The name follows the language, but the id at offset 8 stays "tile_size" in every language.
    sr->set_language("en-GB");
    const ParamInfo* tile = sr->get_param_info(1);
    EXPECT_EQ(text_field(tile, 16), "Tile Size");
    EXPECT_EQ(text_field(tile, 8), "tile_size");
}

// Installed flags, with model files in a per-user folder of our own.
class InstalledFlags : public HostBoundary
{
protected:
    // LOCALAPPDATA points at a fresh temporary folder, so the per-user models folder starts empty
    // and only the files a test touches exist.
    void SetUp() override
    {
        HostBoundary::SetUp();
        test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
        models = test_files::user_models_folder(local.path());
    }
    void TearDown() override
    {
        // The variable is cleared before the base TearDown, while the temporary folder is still
        // alive.
        test_files::set_environment("LOCALAPPDATA", nullptr);
        HostBoundary::TearDown();
    }
    bool installed(uint32_t index)
    {
        const ModelInfo* info = sr->get_model_info(index);
        // Byte 37 of a model record is its installed flag; only the value 1 counts as installed.
        return field<uint8_t>(info, 37) == 1;
    }

    TempDir local;
    std::filesystem::path models;
};

// Records 1 and 2 need only their own network, while record 0 turns installed only once x2, x3 and
// x4 are all present.
TEST_F(InstalledFlags, AutomaticModelNeedsAllThreeNetworks)
{
    test_files::touch_model_files(models, "realesr-animevideov3-x2");
    test_files::touch_model_files(models, "realesr-animevideov3-x3");
    EXPECT_FALSE(installed(0));
    EXPECT_TRUE(installed(1));
    EXPECT_TRUE(installed(2));
    EXPECT_FALSE(installed(3));

    test_files::touch_model_files(models, "realesr-animevideov3-x4");
    EXPECT_TRUE(installed(0));
}

#if !defined(_WIN32)
// With x2 missing and x3 and x4 present, every file probe names x2: the search for record 0 checks
// x2 first and stops there without probing the others.
TEST_F(InstalledFlags, SearchStopsAtTheFirstMissingNetwork)
{
    test_files::touch_model_files(models, "realesr-animevideov3-x3");
    test_files::touch_model_files(models, "realesr-animevideov3-x4");
    sr_platform::clear_query_log();
    EXPECT_FALSE(installed(0));
    const std::vector<std::wstring> probes = test_files::probes();
    ASSERT_FALSE(probes.empty());
    for (const std::wstring& probe : probes)
    {
        EXPECT_NE(probe.find(L"realesr-animevideov3-x2."), std::wstring::npos) << test_files::narrow(probe);
    }
}
#endif

// The flag is worked out again on each get_model_info: removing only the .bin file clears it, and
// touching the files sets it back.
TEST_F(InstalledFlags, FollowFilesBetweenCalls)
{
    test_files::touch_model_files(models, "realesrgan-x4plus");
    EXPECT_TRUE(installed(6));
    std::filesystem::remove(models / "realesrgan-x4plus.bin");
    EXPECT_FALSE(installed(6));
    test_files::touch_model_files(models, "realesrgan-x4plus");
    EXPECT_TRUE(installed(6));

    // The language does not touch the flag.
    sr->set_language("ja");
    EXPECT_EQ(field<uint8_t>(sr->get_model_info(6), 37), 1);
}

// Shutdown runs with no upscaler, then while one is alive, then after it is destroyed; neither the
// stored language nor the table pointer is affected.
TEST_F(HostBoundary, ShutdownWithAndWithoutUpscalersKeepsTheCatalogue)
{
    host.pmk_shutdown();
    sr->set_language("ja");
    std::string error;
    ID3D11Device* device = host_platform::create_device(error);
    ASSERT_NE(device, nullptr) << error;
    Upscaler* upscaler = sr->create_upscaler(device, "realesrgan-x4plus");
    ASSERT_NE(upscaler, nullptr);
    // This shutdown comes while the upscaler is still alive, and the upscaler is destroyed only
    // after it.
    host.pmk_shutdown();
    sr->destroy_upscaler(upscaler);
    host.pmk_shutdown();

    // After the instance is gone a new upscaler builds it again.
    upscaler = sr->create_upscaler(device, "realesrgan-x4plus");
    ASSERT_NE(upscaler, nullptr);
    sr->destroy_upscaler(upscaler);
    host.pmk_shutdown();
    device->Release();

    // The Japanese name set before all the shutdowns is still in force, and the query still
    // returns the same table.
    EXPECT_EQ(text_field(sr->get_model_info(1), 16), "アニメ高速 2x");
    EXPECT_EQ(host.descriptor->query_interface(1, 0x20000), sr);
}

} // namespace
