// Tile planning: how large the tiles of one request are, how much context
// they carry and how far apart they start; and where each tile of the grid
// lies in the source picture.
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

// Columns and rows of tiles that cover a width x height picture at the plan's step.
struct TileGrid
{
    uint32_t nx = 0;
    uint32_t ny = 0;
};
TileGrid tile_grid(const TilePlan& plan, uint32_t width, uint32_t height);

// One tile of the grid, in source pixels. Its share (cw x ch at x0, y0) is
// what it contributes to the output; its window is the share plus the context
// the picture has around it (lp left, tp above), and is what the network sees
// at the top-left of the input tile.
struct TileWindow
{
    uint32_t x0 = 0, y0 = 0; // share origin
    uint32_t cw = 0, ch = 0; // share size
    uint32_t lp = 0, tp = 0; // context left of and above the share
    uint32_t ww = 0, wh = 0; // window size: 1..T each
};
TileWindow tile_window(const TilePlan& plan, uint32_t width, uint32_t height, uint32_t tx, uint32_t ty);

// Copies the tile's window from a packed BGRA picture (width pixels per row)
// to the top-left of a T x T input tile and fills the rest of the tile by
// repeating the window's last column and then its last row, so that every
// byte of the tile is rewritten.
void fill_input_tile(const uint8_t* picture, uint32_t width, const TileWindow& window, uint32_t tile_edge,
                     uint8_t* tile);

// Copies the share of a tile, enlarged by `scale`, from a (T x scale)-edged
// output tile into the output picture (out_w x out_h, packed BGRA) at the
// share's origin times scale, clipped to the output picture.
void place_tile_share(const uint8_t* output_tile, uint32_t tile_edge, uint32_t scale, const TileWindow& window,
                      uint8_t* picture, uint32_t out_w, uint32_t out_h);
