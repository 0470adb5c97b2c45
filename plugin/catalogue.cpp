// The catalogue's records and their texts in four languages. The texts are
// UTF-8 and must stay byte for byte as the host's translators delivered them.
#include "catalogue.h"

#include "process_state.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#ifndef SR_DOWNLOAD_BASE
#error "SR_DOWNLOAD_BASE (scheme and host of the model archive server) must be defined by the build"
#endif

namespace
{

// One language's pair of texts for one record; both point at static UTF-8 literals, so records may
// keep them for the life of the process.
struct RecordTexts
{
    const char* name;
    const char* description;
};

// Index i of models belongs to g_model_infos[i] and index i of params to g_param_infos[i].
// apply_language copies by index, so every table must list its texts in the order of those arrays.
struct TextTable
{
    RecordTexts models[kModelCount];
    RecordTexts params[kParamCount];
};

// Besides serving the Chinese tags, this table supplies the texts the records hold at load,
// matching the default tag "zh-CN" before apply_language first runs.
constexpr TextTable kSimplifiedChinese = {
    {
        {"动漫极速 (自适应 2x/3x/4x)",
         "根据缩放倍率自动匹配最优动漫模型（50~120ms），包含 2x/3x/4x 全套极速模型 (~3.5 MB)"},
        {"动漫极速 2x", "二次元动漫画/动图，毫秒级极速二倍放大，极低显存 (~1.2 MB)"},
        {"动漫平衡 3x", "二次元动漫画三倍高清重建，画质与速度均衡 (~1.2 MB)"},
        {"动漫高清 4x", "二次元插画/壁纸四倍高清重构，线条锐化与去噪 (~1.2 MB)"},
        {"动漫极致 4x", "深层残差神经网络，针对老动漫与复杂线稿进行极致纹理修复 (~8.3 MB)"},
        {"真实照片极速 4x", "0.3.0 官方超轻量摄影微型模型（~2.3 MB），毫秒级极速，消除噪点并支持降噪强度调节"},
        {"真实照片极致 4x", "通用摄影大模型，针对真实风景、人像、静物深度消除 JPEG 块效应并还原细节 (~31.0 MB)"},
    },
    {
        {"去噪强度", "调节真实照片模型的去噪处理强度（0.0 ~ 1.0）。数值越高消除噪点能力越强，推荐 0.0 ~ 0.3。"},
        {"瓦片尺寸", "指定单次推理的显存切片大小（0 为自适应智能切片）。显存较小建议 256~384，显存充足建议 400~640。"},
    },
};

constexpr TextTable kTraditionalChinese = {
    {
        {"動漫極速 (自適應 2x/3x/4x)", "根據縮放倍率自動匹配最佳動漫模型（50~120ms），兼顧極致流暢與畫質"},
        {"動漫極速 2x", "極速動漫模型（50~100ms），極低顯存，適合日常插畫、漫畫與截圖二倍放大 (~1.2 MB)"},
        {"動漫平衡 3x", "三倍高清動漫重建，畫質與推理速度均衡 (~1.2 MB)"},
        {"動漫高清 4x", "高清動漫重構，平衡畫質與速度，適合二次元插畫/桌布四倍高清去噪重繪 (~1.2 MB)"},
        {"動漫極致 4x", "深層殘差神經網路，針對老動漫與複雜線稿進行極致紋理修復與銳利重建 (~8.3 MB)"},
        {"真實照片極速 4x", "0.3.0 官方超輕量攝影微型模型（~2.3 MB），毫秒級極速，消除噪點並支援降噪強度調節"},
        {"真實照片極致 4x", "通用攝影大模型，針對真實風景、人像、靜物深度消除 JPEG 區塊效應並還原細節 (~31.0 MB)"},
    },
    {
        {"降噪強度", "調節真實照片模型的降噪處理強度（0.0 ~ 1.0）。數值越高消除噪點能力越強，推薦 0.0 ~ 0.3。"},
        {"顯存分塊大小",
         "指定單次推論的顯存切片大小（0 為自適應智慧切片）。顯存較小建議 256~384，顯存充足建議 400~640。"},
    },
};

constexpr TextTable kJapanese = {
    {
        {"アニメ高速 (自動適応 2x/3x/4x)", "ズーム倍率に応じて最適なモデルを自動選択（50-120ms）、速度と画質を両立"},
        {"アニメ高速 2x", "超高速アニメモデル（50-100ms）、低VRAM、日常のイラストやマンガの2倍拡大に最適 (~1.2 MB)"},
        {"アニメ標準 3x", "3倍高精細アニメ再構成、画質と処理速度のバランスが良好 (~1.2 MB)"},
        {"アニメ高精細 4x", "高精細アニメ再構成、画質と速度を両立し、イラストや壁紙の4倍拡大に対応 (~1.2 MB)"},
        {"アニメ極致 4x", "深層残差ネットワーク、線画の修復とノイズ除去により極上の質感を再現 (~8.3 MB)"},
        {"リアル写真高速 4x", "0.3.0 公式超軽量写真モデル（~2.3 MB）、ミリ秒単位の高速処理、ノイズ除去調整対応"},
        {"リアル写真極致 4x", "実写向け写真大モデル、風景や人物写真のブロックノイズを除去しリアルに復元 (~31.0 MB)"},
    },
    {
        {"ノイズ除去",
         "写真モデルのノイズ除去強度を調整します（0.0 - 1.0）。ノイズが多い画像には高めの値を推奨します。"},
        {"タイルサイズ",
         "推論時のVRAMタイルサイズを指定します（0は自動適応）。VRAMが少ない場合は256-384、十分な場合は400-640を推奨。"},
    },
};

// The fallback table: table_for returns it for Language::english and for any value outside the
// four enumerators.
constexpr TextTable kEnglish = {
    {
        {"Anime Fast (Auto 2x/3x/4x)", "Auto-routes to the optimal model based on zoom ratio (50-120ms) (~3.5 MB)"},
        {"Anime Fast 2x", "Ultra-fast anime 2x super-resolution compact model (~1.2 MB)"},
        {"Anime Balanced 3x", "Balanced anime 3x super-resolution compact model (~1.2 MB)"},
        {"Anime High-Res 4x", "High-fidelity anime 4x super-resolution compact model (~1.2 MB)"},
        {"Anime Ultimate 4x", "Deep residual network for maximal line restoration & complex noise removal (~8.3 MB)"},
        {"General Photo Fast 4x",
         "0.3.0 Official tiny photo model (~2.3 MB), millisecond-level fast with adjustable denoise"},
        {"General Photo Ultimate 4x",
         "Deep RRDBNet general photo model, removes JPEG artifacts & restores fine details (~31.0 MB)"},
    },
    {
        {"Denoise", "Adjust denoising strength for general photo model (0.0 ~ 1.0). Higher values reduce noise more "
                    "aggressively."},
        {"Tile Size", "Specify GPU VRAM tile dimension for neural inference (0 = Auto). 256~384 for low VRAM, 400~640 "
                      "for high VRAM."},
    },
};
// The english case only breaks, so it reaches the same final return as a value the switch does not
// list; no path returns without a table.
const TextTable& table_for(Language language)
{
    switch (language)
    {
    case Language::simplified_chinese:
        return kSimplifiedChinese;
    case Language::traditional_chinese:
        return kTraditionalChinese;
    case Language::japanese:
        return kJapanese;
    case Language::english:
        break;
    }
    return kEnglish;
}

// The tag starts as this literal and needs no storage until a tag is applied;
// after that it points at g_language_tag_storage.
constexpr char kDefaultTag[] = "zh-CN";
// Points at kDefaultTag until the first apply_language. After that it points at the same heap copy
// as g_language_tag_storage.
const char* g_language_tag = kDefaultTag;
char* g_language_tag_storage = nullptr;

// Registered with atexit below, so it runs at process exit without taking g_process_mutex.
// Repointing the tag at a literal after the delete keeps current_language_tag from handing out the
// freed copy.
void release_language_tag()
{
    delete[] g_language_tag_storage;
    g_language_tag_storage = nullptr;
    g_language_tag = "";
}

// The only code of the catalogue that runs at load.
[[maybe_unused]] const int g_language_tag_release_registered = std::atexit(release_language_tag);

} // namespace

// Each record starts with its Simplified Chinese texts. The archive addresses are joined to
// SR_DOWNLOAD_BASE at compile time by adjacent string literals, which is why the build must define
// that macro.
ModelInfo g_model_infos[kModelCount] = {
    {72,
     0,
     SR_AUTO_MODEL_ID,
     kSimplifiedChinese.models[0].name,
     kSimplifiedChinese.models[0].description,
     4.0f,
     0,
     false,
     {0, 0},
     3502191,
     SR_DOWNLOAD_BASE "/Pixelmere/models/realesr-animevideov3-x2.zip",
     512,
     100,
     false,
     {}},
    {72,
     0,
     SR_AUTO_MODEL_X2,
     kSimplifiedChinese.models[1].name,
     kSimplifiedChinese.models[1].description,
     2.0f,
     0,
     false,
     {0, 0},
     1167404,
     SR_DOWNLOAD_BASE "/Pixelmere/models/realesr-animevideov3-x2.zip",
     512,
     100,
     false,
     {}},
    {72,
     0,
     SR_AUTO_MODEL_X3,
     kSimplifiedChinese.models[2].name,
     kSimplifiedChinese.models[2].description,
     3.0f,
     0,
     false,
     {0, 0},
     1167406,
     SR_DOWNLOAD_BASE "/Pixelmere/models/realesr-animevideov3-x3.zip",
     512,
     120,
     false,
     {}},
    {72,
     0,
     SR_AUTO_MODEL_X4,
     kSimplifiedChinese.models[3].name,
     kSimplifiedChinese.models[3].description,
     4.0f,
     0,
     false,
     {0, 0},
     1167381,
     SR_DOWNLOAD_BASE "/Pixelmere/models/realesr-animevideov3-x4.zip",
     512,
     150,
     false,
     {}},
    {72,
     0,
     "realesrgan-x4plus-anime",
     kSimplifiedChinese.models[4].name,
     kSimplifiedChinese.models[4].description,
     4.0f,
     0,
     false,
     {0, 0},
     8286003,
     SR_DOWNLOAD_BASE "/Pixelmere/models/realesrgan-x4plus-anime.zip",
     512,
     250,
     true,
     {}},
    {72,
     0,
     "realesr-general-x4v3",
     kSimplifiedChinese.models[5].name,
     kSimplifiedChinese.models[5].description,
     4.0f,
     0,
     false,
     {0, 0},
     2283925,
     SR_DOWNLOAD_BASE "/Pixelmere/models/realesr-general-x4v3.zip",
     512,
     100,
     false,
     {}},
    {72,
     0,
     "realesrgan-x4plus",
     kSimplifiedChinese.models[6].name,
     kSimplifiedChinese.models[6].description,
     4.0f,
     0,
     false,
     {0, 0},
     30963424,
     SR_DOWNLOAD_BASE "/Pixelmere/models/realesrgan-x4plus.zip",
     512,
     300,
     true,
     {}},
};

// The four value fields of "denoise" are given as floats and those of "tile_size" as int32_t, in
// line with each record's format string "%.2f" or "%d px".
ParamInfo g_param_infos[kParamCount] = {
    {64,
     0,
     "denoise",
     kSimplifiedChinese.params[0].name,
     kSimplifiedChinese.params[0].description,
     3,
     0,
     {0.0f},
     {1.0f},
     {0.05f},
     {0.0f},
     "%.2f"},
    {64,
     0,
     "tile_size",
     kSimplifiedChinese.params[1].name,
     kSimplifiedChinese.params[1].description,
     2,
     0,
     {int32_t(0)},
     {int32_t(640)},
     {int32_t(32)},
     {int32_t(0)},
     "%d px"},
};

// The three lists are tried in order, each tag compared whole. For example, "ZH-hant" matches
// "zh-Hant" and gives traditional Chinese, "zh" gives simplified, and "zh-SG" or "en-US" appear in
// no list and give English.
Language language_for_tag(const char* tag)
{
    if (tag == nullptr)
        return Language::simplified_chinese;

    static const char* const simplified[] = {"zh-CN", "zh_CN", "zh-Hans", "zh"};
    static const char* const traditional[] = {"zh-TW", "zh_TW", "zh-HK", "zh-Hant"};
    static const char* const japanese[] = {"ja-JP", "ja_JP", "ja"};
    for (const char* t : simplified)
        if (_stricmp(tag, t) == 0)
            return Language::simplified_chinese;
    for (const char* t : traditional)
        if (_stricmp(tag, t) == 0)
            return Language::traditional_chinese;
    for (const char* t : japanese)
        if (_stricmp(tag, t) == 0)
            return Language::japanese;
    return Language::english;
}

void apply_language(const char* tag)
{
    if (tag == nullptr)
        tag = kDefaultTag;

    // Copy before releasing the old storage: pmk_init passes the stored tag.
    const size_t size = std::strlen(tag) + 1;
    // Allocation is the only step that can throw. It comes before any global changes, so a failure
    // leaves the old tag and texts in place.
    char* copy = new char[size];
    std::memcpy(copy, tag, size);
    // Only now may the old storage go, since `tag` may point into it. Deleting a null pointer on
    // the first call does nothing.
    delete[] g_language_tag_storage;
    g_language_tag_storage = copy;
    g_language_tag = copy;

    // The language is taken from the copy, which stays valid even when `tag` was the storage just
    // freed.
    const TextTable& texts = table_for(language_for_tag(copy));
    for (int i = 0; i < kModelCount; i++)
    {
        // Each field is written as a single pointer store, and both tables hold static texts. A
        // host reading without the lock sees either the old language's text or the new one's.
        g_model_infos[i].name = texts.models[i].name;
        g_model_infos[i].description = texts.models[i].description;
    }
    for (int i = 0; i < kParamCount; i++)
    {
        g_param_infos[i].name = texts.params[i].name;
        g_param_infos[i].description = texts.params[i].description;
    }
}

// No lock is taken here; the caller holds g_process_mutex, as pmk_init does.
const char* current_language_tag()
{
    return g_language_tag;
}

int32_t set_language(const char* tag)
{
    try
    {
        // std::lock_guard may throw std::system_error, and apply_language may throw
        // std::bad_alloc; both derive from std::exception and are caught below.
        std::lock_guard<std::mutex> lock(g_process_mutex);
        apply_language(tag);
    }
    catch (const std::exception&)
    {
        // The copy of the tag is made before the old one is let go, so a
        // failed copy leaves tag and texts as they were; the result is 0 in
        // every case, and nothing may leave through the host's C interface.
    }
    // The host cannot tell a failed copy from a success by this result; it still sees the previous
    // texts.
    return 0;
}
