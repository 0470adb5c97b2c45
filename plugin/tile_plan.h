// Tile planning: how large the tiles of one request are, how much context
// they carry and how far apart they start.
#pragma once

#include <cstdint>
#include <string>

struct TilePlan
{
    uint32_t tile_edge = 0;   // T: edge of the square tile the network receives
    uint32_t pre_padding = 0; // P: context taken on each side of a share, 12 or 0
    uint32_t step = 0;        // S: edge of one tile's own share of the source
};

// True for the compact networks ("animevideov3", "general-x4v3").
bool is_compact_model(const std::string& id);

// The planning decision itself, from the "tile_size" setting (0 or NaN for
// automatic), the GPU's device-local memory in bytes (0 without a GPU), the
// routed model identifier and the source size.
TilePlan plan_tile_layout(float tile_size, uint64_t device_local_bytes, const std::string& id, uint32_t width,
                          uint32_t height);
