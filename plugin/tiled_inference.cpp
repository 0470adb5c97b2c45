// The tile pass: the network sees the source one square tile at a time, each
// with up to 12 pixels of context around its own share, and only the shares
// of its output are kept, so tile borders leave no seams.
#include "tile_plan.h"
#include "upscaler.h"

#include <mat.h>
#include <net.h>

#include <windows.h>

#include <cstdio>

namespace
{

// The network takes red, green and blue in 0..1 and gives them back so.
const float kToUnit[3] = {1.0f / 255.0f, 1.0f / 255.0f, 1.0f / 255.0f};
const float kToBytes[3] = {255.0f, 255.0f, 255.0f};

bool output_accepted(int result, const ncnn::Mat& out, uint32_t expected_edge)
{
    return result == 0 && out.data != nullptr && (size_t)out.c * out.cstep != 0 && (uint32_t)out.w == expected_edge &&
           (uint32_t)out.h == expected_edge && out.c >= 3;
}

void report_refused_tile(int result, const ncnn::Mat& out, uint32_t expected_edge, uint32_t tx, uint32_t ty)
{
    char line[512];
    snprintf(line, sizeof(line), "[PMK-SR] NCNN extract failed code=%d dims=%dx%dx%d (exp %u, Tile: %ux%u)\n", result,
             out.w, out.h, out.c, expected_edge, tx, ty);
    OutputDebugStringA(line);
}

} // namespace

TileRun Upscaler::run_tiles(LoadedModel& model, const TilePlan& plan, const UpscaleRequest& request)
{
    const uint32_t T = plan.tile_edge;
    const uint32_t s = (uint32_t)model.scale;
    const uint32_t Ts = T * s;
    tile_input.resize((size_t)T * T * 4);
    tile_output.resize((size_t)Ts * Ts * 4);

    const TileGrid grid = tile_grid(plan, request.src_w, request.src_h);
    const uint32_t total = grid.nx * grid.ny;
    uint32_t done = 0;

    TileRun run;
    run.nx = grid.nx;
    run.ny = grid.ny;
    for (uint32_t ty = 0; ty < grid.ny && !run.failed; ty++)
    {
        for (uint32_t tx = 0; tx < grid.nx; tx++)
        {
            if (request.cancel && request.cancel(request.cancel_context))
            {
                run.failed = true;
                break;
            }

            const TileWindow window = tile_window(plan, request.src_w, request.src_h, tx, ty);
            fill_input_tile(source_pixels.data(), request.src_w, window, T, tile_input.data());

            ncnn::Mat in = ncnn::Mat::from_pixels(tile_input.data(), ncnn::Mat::PIXEL_BGRA2RGB, (int)T, (int)T);
            in.substract_mean_normalize(nullptr, kToUnit);

            ncnn::Mat out;
            ncnn::Extractor extractor = model.net.create_extractor();
            extractor.input("data", in);
            const int result = extractor.extract("output", out, 0);
            if (!output_accepted(result, out, Ts))
            {
                report_refused_tile(result, out, Ts, tx, ty);
                run.failed = true;
                break;
            }

            // Only red, green and blue are used; scaling a view of those three
            // keeps the normalisation within its three values whatever number
            // of channels the network gives.
            ncnn::Mat rgb = out.channel_range(0, 3);
            rgb.substract_mean_normalize(nullptr, kToBytes);
            rgb.to_pixels(tile_output.data(), ncnn::Mat::PIXEL_RGB2BGRA);
            place_tile_share(tile_output.data(), T, s, window, output_pixels.data(), request.dst_w, request.dst_h);

            done++;
            if (request.progress)
                request.progress((float)done / (float)total, request.progress_context);
        }
    }
    return run;
}
