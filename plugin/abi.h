// The records the Pixelmere host shares with the plug-in, in the 64-bit
// Windows layout the host was built against: little-endian, natural
// alignment, 8-byte pointers. Every size and offset below is part of the host
// interface, so each one is checked at compile time; a change here breaks
// every host in the field.
#pragma once

#include <d3d11.h>
#include <windows.h>

#include <stddef.h>
#include <stdint.h>

// Opaque to the host: it only hands back what create_upscaler returned.
struct Upscaler;

// Identifier and version of the one interface this plug-in offers; the
// descriptor's abi_version carries the same number.
#define SR_INTERFACE_ID 1u
#define SR_INTERFACE_VERSION 0x20000u

typedef const void* (*PmkQueryInterfaceFn)(uint32_t interface_id, uint32_t interface_version);

struct PluginDescriptor
{
    uint32_t struct_size; // 56
    uint32_t abi_version; // 0x20000
    const char* id;
    const char* display_name;
    const char* maker;
    const char* version;
    uint32_t host_info_1; // read by the host only
    uint32_t host_info_2; // read by the host only
    PmkQueryInterfaceFn query_interface;
};

struct ModelInfo
{
    uint32_t struct_size; // 72
    uint32_t padding0;
    const char* id; // also the base name of the model's .param and .bin files
    const char* name;
    const char* description;
    float scale;
    uint8_t reserved;
    bool installed;
    uint8_t padding1[2];
    uint64_t download_size;
    const char* download_url;
    uint32_t tile_hint;
    uint32_t time_hint;
    bool large_model;
    uint8_t padding2[7];
};

// value_type 3: the four values are floats; 2: they are signed integers.
union ParamValue
{
    float f;
    int32_t i;

    ParamValue() = default;
    constexpr ParamValue(float value) : f(value) {}
    constexpr ParamValue(int32_t value) : i(value) {}
};

struct ParamInfo
{
    uint32_t struct_size; // 64
    uint32_t padding0;
    const char* key;
    const char* name;
    const char* description;
    uint32_t value_type;
    uint32_t padding1;
    ParamValue min_value;
    ParamValue max_value;
    ParamValue step_value;
    ParamValue default_value;
    const char* display_format;
};

// Both callbacks run on the thread that called upscale, while the upscaler's
// own mutex is held for the whole request. A callback must therefore not call
// get_param or set_param on the same upscaler: that call waits for the mutex
// its own request holds, and neither ever returns. Read or change parameters
// before or after the request.
struct UpscaleRequest
{
    uint32_t src_w;
    uint32_t src_h;
    uint32_t dst_w;
    uint32_t dst_h;
    bool (*cancel)(void* cancel_context); // true means stop
    void* cancel_context;
    uint8_t reserved[8]; // never read
    void (*progress)(float fraction, void* progress_context);
    void* progress_context;
};

struct SrInterface
{
    uint32_t struct_size; // 104
    uint32_t reserved;    // 0
    int32_t (*get_model_count)(void);
    const ModelInfo* (*get_model_info)(uint32_t index);
    Upscaler* (*create_upscaler)(ID3D11Device* device, const char* model_id);
    void (*destroy_upscaler)(Upscaler* upscaler);
    HRESULT (*upscale)
    (Upscaler* upscaler, ID3D11Texture2D* source, ID3D11Texture2D* destination, const UpscaleRequest* request);
    void (*unused_slot_48)(void); // this plug-in offers nothing here
    void (*unused_slot_56)(void); // this plug-in offers nothing here
    int32_t (*get_param_count)(void);
    const ParamInfo* (*get_param_info)(uint32_t index);
    HRESULT (*get_param)(Upscaler* upscaler, const char* key, float* value);
    HRESULT (*set_param)(Upscaler* upscaler, const char* key, float value);
    int32_t (*set_language)(const char* tag);
};

// The two exports. On Windows the module definition file names them (with
// their ordinals); elsewhere the build hides every other symbol.
#if defined(_WIN32)
#define PMK_EXPORT
#else
#define PMK_EXPORT __attribute__((visibility("default")))
#endif

extern "C"
{
    PMK_EXPORT bool pmk_init(const PluginDescriptor** descriptor);
    PMK_EXPORT void pmk_shutdown(void);
}

typedef bool (*PmkInitFn)(const PluginDescriptor** descriptor);
typedef void (*PmkShutdownFn)(void);

static_assert(sizeof(bool) == 1, "one-byte booleans");
static_assert(sizeof(void*) == 8, "the host is 64-bit");

static_assert(sizeof(PluginDescriptor) == 56, "PluginDescriptor size");
static_assert(offsetof(PluginDescriptor, struct_size) == 0, "PluginDescriptor layout");
static_assert(offsetof(PluginDescriptor, abi_version) == 4, "PluginDescriptor layout");
static_assert(offsetof(PluginDescriptor, id) == 8, "PluginDescriptor layout");
static_assert(offsetof(PluginDescriptor, display_name) == 16, "PluginDescriptor layout");
static_assert(offsetof(PluginDescriptor, maker) == 24, "PluginDescriptor layout");
static_assert(offsetof(PluginDescriptor, version) == 32, "PluginDescriptor layout");
static_assert(offsetof(PluginDescriptor, host_info_1) == 40, "PluginDescriptor layout");
static_assert(offsetof(PluginDescriptor, host_info_2) == 44, "PluginDescriptor layout");
static_assert(offsetof(PluginDescriptor, query_interface) == 48, "PluginDescriptor layout");

static_assert(sizeof(ModelInfo) == 72, "ModelInfo size");
static_assert(offsetof(ModelInfo, struct_size) == 0, "ModelInfo layout");
static_assert(offsetof(ModelInfo, id) == 8, "ModelInfo layout");
static_assert(offsetof(ModelInfo, name) == 16, "ModelInfo layout");
static_assert(offsetof(ModelInfo, description) == 24, "ModelInfo layout");
static_assert(offsetof(ModelInfo, scale) == 32, "ModelInfo layout");
static_assert(offsetof(ModelInfo, reserved) == 36, "ModelInfo layout");
static_assert(offsetof(ModelInfo, installed) == 37, "ModelInfo layout");
static_assert(offsetof(ModelInfo, download_size) == 40, "ModelInfo layout");
static_assert(offsetof(ModelInfo, download_url) == 48, "ModelInfo layout");
static_assert(offsetof(ModelInfo, tile_hint) == 56, "ModelInfo layout");
static_assert(offsetof(ModelInfo, time_hint) == 60, "ModelInfo layout");
static_assert(offsetof(ModelInfo, large_model) == 64, "ModelInfo layout");

static_assert(sizeof(ParamValue) == 4, "ParamValue size");
static_assert(sizeof(ParamInfo) == 64, "ParamInfo size");
static_assert(offsetof(ParamInfo, struct_size) == 0, "ParamInfo layout");
static_assert(offsetof(ParamInfo, key) == 8, "ParamInfo layout");
static_assert(offsetof(ParamInfo, name) == 16, "ParamInfo layout");
static_assert(offsetof(ParamInfo, description) == 24, "ParamInfo layout");
static_assert(offsetof(ParamInfo, value_type) == 32, "ParamInfo layout");
static_assert(offsetof(ParamInfo, min_value) == 40, "ParamInfo layout");
static_assert(offsetof(ParamInfo, max_value) == 44, "ParamInfo layout");
static_assert(offsetof(ParamInfo, step_value) == 48, "ParamInfo layout");
static_assert(offsetof(ParamInfo, default_value) == 52, "ParamInfo layout");
static_assert(offsetof(ParamInfo, display_format) == 56, "ParamInfo layout");

static_assert(sizeof(UpscaleRequest) == 56, "UpscaleRequest size");
static_assert(offsetof(UpscaleRequest, src_w) == 0, "UpscaleRequest layout");
static_assert(offsetof(UpscaleRequest, src_h) == 4, "UpscaleRequest layout");
static_assert(offsetof(UpscaleRequest, dst_w) == 8, "UpscaleRequest layout");
static_assert(offsetof(UpscaleRequest, dst_h) == 12, "UpscaleRequest layout");
static_assert(offsetof(UpscaleRequest, cancel) == 16, "UpscaleRequest layout");
static_assert(offsetof(UpscaleRequest, cancel_context) == 24, "UpscaleRequest layout");
static_assert(offsetof(UpscaleRequest, reserved) == 32, "UpscaleRequest layout");
static_assert(offsetof(UpscaleRequest, progress) == 40, "UpscaleRequest layout");
static_assert(offsetof(UpscaleRequest, progress_context) == 48, "UpscaleRequest layout");

static_assert(sizeof(SrInterface) == 104, "SrInterface size");
static_assert(offsetof(SrInterface, struct_size) == 0, "SrInterface layout");
static_assert(offsetof(SrInterface, reserved) == 4, "SrInterface layout");
static_assert(offsetof(SrInterface, get_model_count) == 8, "SrInterface layout");
static_assert(offsetof(SrInterface, get_model_info) == 16, "SrInterface layout");
static_assert(offsetof(SrInterface, create_upscaler) == 24, "SrInterface layout");
static_assert(offsetof(SrInterface, destroy_upscaler) == 32, "SrInterface layout");
static_assert(offsetof(SrInterface, upscale) == 40, "SrInterface layout");
static_assert(offsetof(SrInterface, unused_slot_48) == 48, "SrInterface layout");
static_assert(offsetof(SrInterface, unused_slot_56) == 56, "SrInterface layout");
static_assert(offsetof(SrInterface, get_param_count) == 64, "SrInterface layout");
static_assert(offsetof(SrInterface, get_param_info) == 72, "SrInterface layout");
static_assert(offsetof(SrInterface, get_param) == 80, "SrInterface layout");
static_assert(offsetof(SrInterface, set_param) == 88, "SrInterface layout");
static_assert(offsetof(SrInterface, set_language) == 96, "SrInterface layout");
