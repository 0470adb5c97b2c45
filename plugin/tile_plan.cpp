// Tile planning: placeholder until planning is built.
#include "tile_plan.h"
#include "upscaler.h"

TilePlan plan_tile_layout(float, uint64_t, const std::string&, uint32_t, uint32_t)
{
    return TilePlan{};
}

TilePlan Upscaler::plan_tiles(const std::string&, uint32_t, uint32_t) const
{
    return TilePlan{};
}
