// Tile planning and tile geometry. plan_tiles is a thin shell: it only finds
// out how much device-local memory the upscaler's GPU has and leaves the
// decision to plan_tile_layout, which tests drive as a table.
#include "tile_plan.h"

#include "process_state.h"
#include "upscaler.h"

#include <gpu.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace
{

const uint32_t kContext = 12;      // pixels of context on each side of a share
const uint32_t kExplicitMin = 128; // "tile_size" range that planning honours
const uint32_t kExplicitMax = 640;
const uint32_t kLargestTile = 512; // edge of the tiles of a picture that does not fit

const uint64_t kGiB = 1ull << 30;

uint32_t round_up_to_32(uint32_t x)
{
    return (x + 31u) / 32u * 32u;
}

// The picture fits one tile: no context needed, the network sees it whole.
TilePlan whole_picture(uint32_t width, uint32_t height)
{
    TilePlan plan;
    plan.pre_padding = 0;
    plan.step = std::max(width, height);
    plan.tile_edge = plan.step == 0 ? 32u : round_up_to_32(plan.step);
    return plan;
}

TilePlan cut_into_tiles(uint32_t tile_edge)
{
    TilePlan plan;
    plan.tile_edge = tile_edge;
    plan.pre_padding = kContext;
    plan.step = tile_edge - 2 * kContext;
    return plan;
}

// The largest side that may still run as one tile, from the GPU's memory;
// the large networks need about twice the memory of the compact ones.
uint32_t automatic_limit(uint64_t device_local_bytes, bool compact)
{
    if (compact)
    {
        if (device_local_bytes >= 4 * kGiB)
            return 1024;
        if (device_local_bytes >= 2 * kGiB)
            return 512;
        return 384;
    }
    if (device_local_bytes >= 8 * kGiB)
        return 512;
    if (device_local_bytes >= 4 * kGiB)
        return 400;
    return 256;
}

} // namespace

bool is_compact_model(const std::string& id)
{
    return id.find("animevideov3") != std::string::npos || id.find("general-x4v3") != std::string::npos;
}

TilePlan plan_tile_layout(float tile_size, uint64_t device_local_bytes, const std::string& id, uint32_t width,
                          uint32_t height)
{
    if (tile_size > 0.0f)
    {
        // Clamp before converting: a float beyond the integer range has no
        // defined conversion, and set_param keeps the value at most 640 anyway.
        const float bounded = tile_size < (float)kExplicitMax ? tile_size : (float)kExplicitMax;
        const uint32_t x = std::max((uint32_t)bounded, kExplicitMin);
        const uint32_t tile_edge = round_up_to_32(x);
        if (width > tile_edge || height > tile_edge)
            return cut_into_tiles(tile_edge);
        return whole_picture(width, height);
    }

    const uint32_t limit = automatic_limit(device_local_bytes, is_compact_model(id));
    if (width > limit || height > limit)
        return cut_into_tiles(std::min(limit, kLargestTile));
    return whole_picture(width, height);
}

TilePlan Upscaler::plan_tiles(const std::string& id, uint32_t width, uint32_t height) const
{
    uint64_t device_local_bytes = 0;
    if (!(tile_size > 0.0f) && gpu_index >= 0)
    {
        ensure_gpu_instance();

        std::lock_guard<std::mutex> lock(g_process_mutex);
        if (gpu_index < ncnn::get_gpu_count())
        {
            const VkPhysicalDeviceMemoryProperties& memory =
                ncnn::get_gpu_info(gpu_index).physicalDeviceMemoryProperties();
            const uint32_t heaps = std::min(memory.memoryHeapCount, (uint32_t)VK_MAX_MEMORY_HEAPS);
            for (uint32_t i = 0; i < heaps; i++)
            {
                if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                    device_local_bytes += memory.memoryHeaps[i].size;
            }
        }
    }
    return plan_tile_layout(tile_size, device_local_bytes, id, width, height);
}

TileGrid tile_grid(const TilePlan& plan, uint32_t width, uint32_t height)
{
    TileGrid grid;
    grid.nx = (width + plan.step - 1) / plan.step;
    grid.ny = (height + plan.step - 1) / plan.step;
    return grid;
}

TileWindow tile_window(const TilePlan& plan, uint32_t width, uint32_t height, uint32_t tx, uint32_t ty)
{
    const uint32_t S = plan.step;
    const uint32_t P = plan.pre_padding;
    TileWindow w;
    w.x0 = tx * S;
    w.y0 = ty * S;
    w.cw = w.x0 + S <= width ? S : width - w.x0;
    w.ch = w.y0 + S <= height ? S : height - w.y0;
    w.lp = std::min(P, w.x0);
    w.tp = std::min(P, w.y0);
    w.ww = std::min(w.x0 + w.cw + P, width) - (w.x0 - w.lp);
    w.wh = std::min(w.y0 + w.ch + P, height) - (w.y0 - w.tp);
    return w;
}

void fill_input_tile(const uint8_t* picture, uint32_t width, const TileWindow& window, uint32_t tile_edge,
                     uint8_t* tile)
{
    const size_t tile_row = (size_t)tile_edge * 4;
    const size_t left = window.x0 - window.lp;
    const size_t top = window.y0 - window.tp;
    for (uint32_t k = 0; k < window.wh; k++)
    {
        uint8_t* row = tile + k * tile_row;
        memcpy(row, picture + ((top + k) * width + left) * 4, (size_t)window.ww * 4);
        const uint8_t* last = row + ((size_t)window.ww - 1) * 4;
        for (uint32_t x = window.ww; x < tile_edge; x++)
            memcpy(row + (size_t)x * 4, last, 4);
    }
    const uint8_t* last_row = tile + ((size_t)window.wh - 1) * tile_row;
    for (uint32_t k = window.wh; k < tile_edge; k++)
        memcpy(tile + k * tile_row, last_row, tile_row);
}

void place_tile_share(const uint8_t* output_tile, uint32_t tile_edge, uint32_t scale, const TileWindow& window,
                      uint8_t* picture, uint32_t out_w, uint32_t out_h)
{
    // Wide enough that no product of a request's sizes and the scale wraps.
    const uint64_t s = scale;
    const uint64_t Ts = (uint64_t)tile_edge * s;
    const uint64_t dst_x = window.x0 * s;
    const uint64_t dst_y = window.y0 * s;
    const uint64_t src_x = window.lp * s;
    const uint64_t src_y = window.tp * s;
    if (dst_x >= out_w)
        return;

    const uint64_t columns = std::min(std::min(window.cw * s, Ts - src_x), out_w - dst_x);
    for (uint64_t k = 0; k < window.ch * s && src_y + k < Ts && dst_y + k < out_h; k++)
    {
        memcpy(picture + ((dst_y + k) * out_w + dst_x) * 4, output_tile + ((src_y + k) * Ts + src_x) * 4,
               (size_t)columns * 4);
    }
}
