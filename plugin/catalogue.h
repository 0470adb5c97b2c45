// The model and parameter catalogue the host shows its user: seven ModelInfo
// and two ParamInfo records in static, writable storage, whose name and
// description pointers follow the language tag.
#pragma once

#include "abi.h"

#include <cstdint>

constexpr int kModelCount = 7;
constexpr int kParamCount = 2;

// The automatic anime model and the three networks it routes to.
#define SR_AUTO_MODEL_ID "realesr-animevideov3-auto"
#define SR_AUTO_MODEL_X2 "realesr-animevideov3-x2"
#define SR_AUTO_MODEL_X3 "realesr-animevideov3-x3"
#define SR_AUTO_MODEL_X4 "realesr-animevideov3-x4"

// The host reads these without any lock; the plug-in writes their text
// pointers and installed flags only under g_process_mutex, one aligned store
// per field, and every text is static, so a record always holds valid texts.
extern ModelInfo g_model_infos[kModelCount];
extern ParamInfo g_param_infos[kParamCount];

// Which of the four text tables a tag selects.
enum class Language
{
    simplified_chinese,
    traditional_chinese,
    japanese,
    english,
};

// Whole-tag comparison without regard to ASCII case; a null tag counts as
// "zh-CN", anything unknown (the empty tag included) as English.
Language language_for_tag(const char* tag);

// Stores a copy of `tag` (null stores "zh-CN") as the process-wide language
// tag and points the 18 text fields at that language's texts. The caller
// holds g_process_mutex; `tag` may be the stored tag itself.
void apply_language(const char* tag);

// The stored language tag; read under g_process_mutex.
const char* current_language_tag();

// Interface-table entry: apply_language under g_process_mutex; always 0.
int32_t set_language(const char* tag);
