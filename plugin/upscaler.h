// An upscaler: what the host gets from create_upscaler and hands back to
// every later call. One per host device and model identifier; the unit of
// locking, model caching and Direct3D resources.
#pragma once

#include "abi.h"
#include "tile_plan.h"

#include <d3d11.h>
#include <windows.h>

#include <net.h>
#include <pipelinecache.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One network of the model cache.
struct LoadedModel
{
    ncnn::Net net;
    int scale = 4;       // 2, 3 or 4, from the identifier once loaded
    bool loaded = false; // both model files have loaded
};

// What the tile pass reports back to the request.
struct TileRun
{
    bool failed = false; // cancelled between tiles, or a tile's output refused
    uint32_t nx = 0;     // tile columns
    uint32_t ny = 0;     // tile rows
};

// The options every network of the plug-in runs with: on the GPU through
// `cache` when on_gpu, else on the processor.
ncnn::Option network_options(bool on_gpu, ncnn::PipelineCache* cache);

struct Upscaler
{
    Upscaler();
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    // The cached network of `id`, or a newly loaded one; null on failure.
    LoadedModel* load_model(const std::string& id);

    // Tile edge, pre-padding and step for one request.
    TilePlan plan_tiles(const std::string& id, uint32_t width, uint32_t height) const;

    // Runs the network over source_pixels into output_pixels, tile by tile.
    TileRun run_tiles(LoadedModel& model, const TilePlan& plan, const UpscaleRequest& request);

    // Binds the pipeline cache of GPU `gpu` (loading its file) and saves it
    // when it has grown; neither reports anything to its caller.
    void attach_pipeline_cache(int gpu);
    void save_pipeline_cache();

    std::mutex mutex;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    ID3D11Texture2D* staging_texture = nullptr;
    uint32_t staging_width = 0;
    uint32_t staging_height = 0;
    uint32_t staging_format = 0;
    std::vector<uint8_t> source_pixels;
    std::vector<uint8_t> output_pixels;
    std::vector<uint8_t> tile_input;
    std::vector<uint8_t> tile_output;
    std::unordered_map<std::string, std::unique_ptr<LoadedModel>> models;
    ncnn::PipelineCache* gpu_cache = nullptr;
    std::wstring gpu_cache_path;
    uint64_t gpu_cache_saved_count = 0;
    int32_t gpu_cache_gpu_index = -1;
    std::string model_id = "realesr-animevideov3-auto";
    float denoise = 0.0f;
    float tile_size = 0.0f;
    int32_t gpu_index = -1;
};

// Enlargement factor of a network from its identifier: "-x2"/"_x2" give 2,
// "-x3"/"_x3" give 3, anything else 4.
int scale_from_model_id(const std::string& id);
