// The tile pass: placeholder until the pass is built.
#include "upscaler.h"

TileRun Upscaler::run_tiles(LoadedModel&, const TilePlan&, const UpscaleRequest&)
{
    return TileRun{true, 0, 0};
}
