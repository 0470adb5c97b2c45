// Tile planning as a table, the device memory it is planned from, and the
// geometry of the tiles it leads to.
#include "gpu_memory_heaps.h"
#include "process_state.h"
#include "tile_plan.h"
#include "upscaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{

// 2^30 bytes; the table uses multiples of this for its memory thresholds.
const uint64_t GiB = 1ull << 30;
const char* const kCompact = "realesr-animevideov3-x2";
const char* const kLarge = "realesrgan-x4plus";

// Inputs to plan_tile_layout (the tile size setting, the device memory in bytes with 0 for none,
// the model identifier and the picture size) and the plan the test expects.
struct PlanCase
{
    const char* what;
    float tile_size;
    uint64_t memory;
    const char* id;
    uint32_t w, h;
    uint32_t tile_edge, pre_padding, step;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The rows follow two shapes. When the picture fits, pre_padding is 0, step is the longer side and
// tile_edge is that side rounded up to 32, as in 33 x 2 giving 64. Otherwise pre_padding is 12 and
// step is tile_edge - 24, as in 224 - 24 = 200. The automatic rows expect compact limits of 1024
// from 4 GiB, 512 from 2 GiB and 384 below that, and large limits of 512 from 8 GiB, 400 from 4
// GiB and 256 below that.
const PlanCase kPlanCases[] = {
    // Explicit size: truncated, clamped to 128..640, rounded up to a multiple of 32.
    {"explicit 200", 200.0f, 0, kCompact, 1000, 800, 224, 12, 200},
    {"explicit 128", 128.0f, 0, kCompact, 1000, 800, 128, 12, 104},
    {"explicit 129", 129.0f, 0, kCompact, 1000, 800, 160, 12, 136},
    {"explicit 640", 640.0f, 0, kCompact, 1000, 800, 640, 12, 616},
    {"explicit 128.9 truncates", 128.9f, 0, kCompact, 1000, 800, 128, 12, 104},
    {"explicit 159.99 truncates", 159.99f, 0, kCompact, 1000, 800, 160, 12, 136},
    {"explicit 500.5", 500.5f, 0, kLarge, 1000, 800, 512, 12, 488},
    {"explicit below range", 1.0f, 0, kCompact, 1000, 800, 128, 12, 104},
    {"explicit above range", 1000.0f, 0, kCompact, 1000, 800, 640, 12, 616},
    {"explicit infinity", kInf, 0, kCompact, 1000, 800, 640, 12, 616},
    {"explicit ignores memory", 200.0f, 8 * GiB, kLarge, 1000, 800, 224, 12, 200},
    {"explicit fits", 300.0f, 0, kCompact, 300, 200, 320, 0, 300},
    {"explicit fits at edge", 300.0f, 0, kCompact, 320, 320, 320, 0, 320},
    {"explicit one over", 300.0f, 0, kCompact, 321, 10, 320, 12, 296},
    {"explicit one over, other side", 300.0f, 0, kCompact, 10, 321, 320, 12, 296},

    // Automatic: 0, NaN and negative settings.
    {"zero is automatic", 0.0f, 0, kCompact, 385, 1, 384, 12, 360},
    {"NaN is automatic", kNaN, 0, kCompact, 385, 1, 384, 12, 360},
    {"negative is automatic", -1.0f, 0, kLarge, 257, 1, 256, 12, 232},

    // Compact networks.
    {"compact 8 GiB fits 1024", 0.0f, 8 * GiB, kCompact, 1024, 1024, 1024, 0, 1024},
    {"compact 8 GiB 1025 wide", 0.0f, 8 * GiB, kCompact, 1025, 1, 512, 12, 488},
    {"compact 8 GiB 1025 high", 0.0f, 8 * GiB, kCompact, 1, 1025, 512, 12, 488},
    {"compact exactly 4 GiB", 0.0f, 4 * GiB, kCompact, 1000, 1000, 1024, 0, 1000},
    {"compact 4 GiB less a byte", 0.0f, 4 * GiB - 1, kCompact, 1000, 1000, 512, 12, 488},
    {"compact exactly 2 GiB fits 512", 0.0f, 2 * GiB, kCompact, 512, 512, 512, 0, 512},
    {"compact exactly 2 GiB 513", 0.0f, 2 * GiB, kCompact, 513, 1, 512, 12, 488},
    {"compact 2147483647 fits 384", 0.0f, 2147483647ull, kCompact, 384, 384, 384, 0, 384},
    {"compact 2147483647 385", 0.0f, 2147483647ull, kCompact, 385, 1, 384, 12, 360},
    {"compact no GPU", 0.0f, 0, kCompact, 400, 300, 384, 12, 360},

    // Large networks.
    {"large exactly 8 GiB", 0.0f, 8 * GiB, kLarge, 1000, 1000, 512, 12, 488},
    {"large 8 GiB less a byte", 0.0f, 8 * GiB - 1, kLarge, 1000, 1000, 400, 12, 376},
    {"large exactly 4 GiB", 0.0f, 4 * GiB, kLarge, 1000, 1000, 400, 12, 376},
    {"large 4 GiB less a byte", 0.0f, 4 * GiB - 1, kLarge, 1000, 1000, 256, 12, 232},
    {"large 3 GiB", 0.0f, 3 * GiB, kLarge, 1000, 1000, 256, 12, 232},
    {"large 400 limit fits 390", 0.0f, 5 * GiB, kLarge, 390, 390, 416, 0, 390},
    {"large 400 limit fits 400", 0.0f, 5 * GiB, kLarge, 400, 400, 416, 0, 400},
    {"large 400 limit 401", 0.0f, 5 * GiB, kLarge, 401, 1, 400, 12, 376},
    {"large no GPU fits 256", 0.0f, 0, kLarge, 256, 256, 256, 0, 256},
    {"large no GPU 257", 0.0f, 0, kLarge, 1, 257, 256, 12, 232},

    // Model kinds by identifier.
    {"x3 is compact", 0.0f, 0, "realesr-animevideov3-x3", 384, 1, 384, 0, 384},
    {"general-x4v3 is compact", 0.0f, 0, "realesr-general-x4v3", 384, 1, 384, 0, 384},
    {"marker anywhere", 0.0f, 0, "my-animevideov3", 384, 1, 384, 0, 384},
    {"x4plus-anime is large", 0.0f, 0, "realesrgan-x4plus-anime", 384, 1, 256, 12, 232},
    {"marker in other case is large", 0.0f, 0, "realesr-AnimeVideoV3-x2", 384, 1, 256, 12, 232},
    {"empty identifier is large", 0.0f, 0, "", 384, 1, 256, 12, 232},

    // Small pictures.
    {"1 x 1", 0.0f, 0, kCompact, 1, 1, 32, 0, 1},
    {"1 x 1 explicit", 640.0f, 0, kLarge, 1, 1, 32, 0, 1},
    {"33 x 2", 0.0f, 0, kLarge, 33, 2, 64, 0, 33},
};

// Every row must give exactly the expected plan and also keep the two rules the tile pass depends
// on.
TEST(TilePlan, Table)
{
    for (const PlanCase& c : kPlanCases)
    {
        SCOPED_TRACE(c.what);
        const TilePlan plan = plan_tile_layout(c.tile_size, c.memory, c.id, c.w, c.h);
        EXPECT_EQ(plan.tile_edge, c.tile_edge);
        EXPECT_EQ(plan.pre_padding, c.pre_padding);
        EXPECT_EQ(plan.step, c.step);
        // What the tile pass relies on.
        EXPECT_GE(plan.step, 1u);
        // The two pre-paddings and the step must fit in the tile; for example, 200 + 2 * 12 = 224.
        EXPECT_LE(plan.step + 2 * plan.pre_padding, plan.tile_edge);
    }
}

// The rows expect a case-sensitive "animevideov3" or "general-x4v3" anywhere in the identifier to
// mark a compact network; "animevideo" alone does not.
TEST(TilePlan, CompactIdentifiers)
{
    for (const char* id : {"realesr-animevideov3-auto", "realesr-animevideov3-x2", "realesr-animevideov3-x3",
                           "realesr-animevideov3-x4", "realesr-general-x4v3", "animevideov3"})
        EXPECT_TRUE(is_compact_model(id)) << id;
    for (const char* id : {"realesrgan-x4plus-anime", "realesrgan-x4plus", "animevideo", "", "GENERAL-X4V3"})
        EXPECT_FALSE(is_compact_model(id)) << id;
}

// The memory an upscaler plans from is the sum of the device-local heaps of
// its own GPU, on a device whose heaps the test chooses (lavapipe's GPU 0).
const VkMemoryHeap kDeviceLocal2GiB = {2 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
// It also carries the device-local bit, so it counts toward the sum like the other device-local
// heap.
const VkMemoryHeap kDeviceGroup2GiB = {2 * GiB,
                                       VK_MEMORY_HEAP_DEVICE_LOCAL_BIT | VK_MEMORY_HEAP_MULTI_INSTANCE_BIT_KHX};
const VkMemoryHeap kDeviceLocal8GiB = {8 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
const VkMemoryHeap kHost6GiB = {6 * GiB, 0};

const std::vector<VkMemoryHeap> kLocalBesideHost = {kDeviceLocal2GiB, kHost6GiB};
const std::vector<VkMemoryHeap> kTwoLocalBesideHost = {kDeviceLocal2GiB, kHost6GiB, kDeviceGroup2GiB};
const std::vector<VkMemoryHeap> kHostOnly = {kHost6GiB};
const std::vector<VkMemoryHeap> kLocal8GiB = {kDeviceLocal8GiB};

// Swapped for the real GPU count inside the loop, since that count is known only at run time.
const int kPastTheLastGpu = -2; // stands for the GPU count

struct GpuPlanCase
{
    const char* what;
    std::vector<VkMemoryHeap> heaps; // what GPU 0 reports
    int gpu;                         // the upscaler's gpu_index
    const char* id;
    uint32_t w, h;
    uint32_t tile_edge, pre_padding, step;
};

// The GPU instance must exist first, because the override writes into the GpuInfo the instance
// holds.
TEST(TilePlanOnTheGpu, DeviceLocalHeapsOfTheUpscalersGpu)
{
    ensure_gpu_instance();
    const int gpu_count = ncnn::get_gpu_count();
    ASSERT_GT(gpu_count, 0) << "needs a Vulkan device";

    // One 2 GiB local heap caps a compact network at 512, so 600 is tiled. Two local heaps give 4
    // GiB, so 600 fits whole in 608. With host memory only, or a GPU index that is not valid, the
    // plan falls back to the no-memory limit of 384.
    const GpuPlanCase cases[] = {
        // 2 GiB: a compact network takes up to 512 whole; 8 GiB would be 1024.
        {"host heap beside the device's", kLocalBesideHost, 0, kCompact, 600, 600, 512, 12, 488},
        // 4 GiB: 1024 for a compact network, 400 for a large one.
        {"device-local heaps add up", kTwoLocalBesideHost, 0, kCompact, 600, 600, 608, 0, 600},
        {"device-local heaps add up, large", kTwoLocalBesideHost, 0, kLarge, 1000, 1000, 400, 12, 376},
        {"only host memory", kHostOnly, 0, kCompact, 400, 400, 384, 12, 360},
        // No memory at all: not that of another GPU, and nothing read past the list.
        {"GPU index past the last", kLocal8GiB, kPastTheLastGpu, kCompact, 400, 400, 384, 12, 360},
        {"no GPU", kLocal8GiB, -1, kCompact, 400, 400, 384, 12, 360},
    };
    for (const GpuPlanCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Scoped to one iteration, so GPU 0's heaps are restored before the next case sets its
        // own.
        MemoryHeapsOverride heaps(0, c.heaps);
        Upscaler upscaler;
        upscaler.gpu_index = c.gpu == kPastTheLastGpu ? gpu_count : c.gpu;
        // The memory is read when the plan is made, while the override is in force.
        const TilePlan plan = upscaler.plan_tiles(c.id, c.w, c.h);
        EXPECT_EQ(plan.tile_edge, c.tile_edge);
        EXPECT_EQ(plan.pre_padding, c.pre_padding);
        EXPECT_EQ(plan.step, c.step);
    }
}

// Every plan the automatic path can give, over a sweep of picture sizes:
// the shares partition the picture and each window stays inside the tile.
TEST(TileGeometry, SharesPartitionThePicture)
{
    // With no memory a large network gets 256 tiles and a step of 232. The small sizes fit in one
    // tile, while 376, 377, 753 and 1000 need several tiles with a short last share.
    for (uint32_t w : {1u, 2u, 13u, 376u, 377u, 1000u})
    {
        for (uint32_t h : {1u, 3u, 376u, 753u})
        {
            const TilePlan plan = plan_tile_layout(0.0f, 0, kLarge, w, h);
            const TileGrid grid = tile_grid(plan, w, h);
            // Counts how often each pixel falls in some tile's share; exactly once means no gaps
            // or overlaps.
            std::vector<int> covered((size_t)w * h, 0);
            for (uint32_t ty = 0; ty < grid.ny; ty++)
            {
                for (uint32_t tx = 0; tx < grid.nx; tx++)
                {
                    const TileWindow t = tile_window(plan, w, h, tx, ty);
                    ASSERT_GE(t.ww, 1u);
                    ASSERT_LE(t.ww, plan.tile_edge);
                    ASSERT_GE(t.wh, 1u);
                    ASSERT_LE(t.wh, plan.tile_edge);
                    // The window begins lp columns left of the share and must end inside the
                    // picture.
                    ASSERT_LE(t.x0 - t.lp + t.ww, w);
                    ASSERT_LE(t.y0 - t.tp + t.wh, h);
                    for (uint32_t y = t.y0; y < t.y0 + t.ch; y++)
                        for (uint32_t x = t.x0; x < t.x0 + t.cw; x++)
                            covered[(size_t)y * w + x]++;
                }
            }
            for (int n : covered)
                ASSERT_EQ(n, 1) << w << "x" << h;
        }
    }
}

// A hand-built plan with 34 = 10 + 2 * 12; 25 columns in steps of 10 make 3 tiles, and 13 rows
// make 2.
TEST(TileGeometry, WindowsOfAThreeByTwoGrid)
{
    TilePlan plan;
    plan.tile_edge = 34;
    plan.pre_padding = 12;
    plan.step = 10;
    const TileGrid grid = tile_grid(plan, 25, 13);
    EXPECT_EQ(grid.nx, 3u);
    EXPECT_EQ(grid.ny, 2u);

    struct Expected
    {
        uint32_t tx, ty, x0, y0, cw, ch, lp, tp, ww, wh;
    };
    // Expected rule: lp = min(12, x0), and the window ends at min(x0 + cw + 12, w). Tile (2,0)
    // starts at 20 - 12 = 8 and ends at min(20 + 5 + 12, 25) = 25, so ww is 17.
    const Expected cases[] = {
        {0, 0, 0, 0, 10, 10, 0, 0, 22, 13},   // no context left or above
        {1, 0, 10, 0, 10, 10, 10, 0, 25, 13}, // only 10 columns to the left exist
        {2, 0, 20, 0, 5, 10, 12, 0, 17, 13},  // last column: short share, nothing right
        {0, 1, 0, 10, 10, 3, 0, 10, 22, 13},  {2, 1, 20, 10, 5, 3, 12, 10, 17, 13},
    };
    for (const Expected& e : cases)
    {
        const TileWindow t = tile_window(plan, 25, 13, e.tx, e.ty);
        SCOPED_TRACE(testing::Message() << "tile " << e.tx << "," << e.ty);
        EXPECT_EQ(t.x0, e.x0);
        EXPECT_EQ(t.y0, e.y0);
        EXPECT_EQ(t.cw, e.cw);
        EXPECT_EQ(t.ch, e.ch);
        EXPECT_EQ(t.lp, e.lp);
        EXPECT_EQ(t.tp, e.tp);
        EXPECT_EQ(t.ww, e.ww);
        EXPECT_EQ(t.wh, e.wh);
    }
}

// A pixel that names its position: blue = column, green = row.
std::vector<uint8_t> numbered_picture(uint32_t w, uint32_t h)
{
    // Coordinates are stored as single bytes, so the pictures used here stay well below 256 pixels
    // wide.
    std::vector<uint8_t> p((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
        {
            uint8_t* px = &p[((size_t)y * w + x) * 4];
            px[0] = (uint8_t)x;
            px[1] = (uint8_t)y;
            px[2] = 7;
            px[3] = (uint8_t)(100 + x + y);
        }
    return p;
}

TEST(TileGeometry, FillRepeatsTheLastColumnAndRow)
{
    const std::vector<uint8_t> picture = numbered_picture(6, 6);
    TileWindow window; // share (3,3) 2x2 with context 2 left, 1 above: window columns 1..3, rows 2..4
    window.x0 = 3;
    window.y0 = 3;
    window.cw = 2;
    window.ch = 2;
    window.lp = 2;
    window.tp = 1;
    window.ww = 3;
    window.wh = 3;
    const uint32_t T = 5;
    // 0xEE marks any byte the fill leaves untouched.
    std::vector<uint8_t> tile((size_t)T * T * 4, 0xEE);
    fill_input_tile(picture.data(), 6, window, T, tile.data());

    for (uint32_t k = 0; k < T; k++)
    {
        for (uint32_t x = 0; x < T; x++)
        {
            // Columns past the window's three repeat its last source column, so tile column 4
            // reads source column 1 + 2 = 3; rows do the same.
            const uint32_t sx = 1 + std::min(x, 2u);
            const uint32_t sy = 2 + std::min(k, 2u);
            const uint8_t* px = &tile[((size_t)k * T + x) * 4];
            EXPECT_EQ(px[0], sx) << k << "," << x;
            EXPECT_EQ(px[1], sy) << k << "," << x;
            EXPECT_EQ(px[2], 7);
            EXPECT_EQ(px[3], 100 + sx + sy);
        }
    }
}

TEST(TileGeometry, OnePixelWideSourceFillsEveryRowWithThatPixel)
{
    const std::vector<uint8_t> picture = numbered_picture(1, 3);
    // A 1 x 3 picture fits, and its tile is rounded up to 32.
    const TilePlan plan = plan_tile_layout(0.0f, 0, kCompact, 1, 3);
    ASSERT_EQ(plan.tile_edge, 32u);
    const TileWindow window = tile_window(plan, 1, 3, 0, 0);
    std::vector<uint8_t> tile((size_t)32 * 32 * 4, 0xEE);
    fill_input_tile(picture.data(), 1, window, 32, tile.data());
    for (uint32_t k = 0; k < 32; k++)
        for (uint32_t x = 0; x < 32; x++)
            EXPECT_EQ(tile[((size_t)k * 32 + x) * 4 + 1], std::min(k, 2u)) << k << "," << x;
}

TEST(TileGeometry, PlacementClipsToTheOutputPicture)
{
    // Output tile of a T = 4 tile at scale 2: each pixel names its row and column.
    const uint32_t T = 4, s = 2, Ts = T * s;
    const std::vector<uint8_t> out_tile = numbered_picture(Ts, Ts);
    TileWindow window; // share at (2, 0), 2 x 3, one column of context on the left
    window.x0 = 2;
    window.y0 = 0;
    window.cw = 2;
    window.ch = 3;
    window.lp = 1;
    window.tp = 0;

    // Output 5 x 4: the share would cover columns 4..7 and rows 0..5; only
    // column 4 and rows 0..3 exist.
    std::vector<uint8_t> picture((size_t)5 * 4 * 4, 0);
    // The share is read from tile column lp * s = 2 and written at output column x0 * s = 4. Its 4
    // columns are clipped to 5 - 4 = 1, and its ch * s = 6 rows are clipped to 4.
    place_tile_share(out_tile.data(), T, s, window, picture.data(), 5, 4);
    for (uint32_t y = 0; y < 4; y++)
    {
        for (uint32_t x = 0; x < 5; x++)
        {
            const uint8_t* px = &picture[((size_t)y * 5 + x) * 4];
            if (x == 4)
            {
                EXPECT_EQ(px[0], 2) << "tile column lp * s";
                EXPECT_EQ(px[1], y);
            }
            else
            {
                EXPECT_EQ(px[0] | px[1] | px[2] | px[3], 0) << x << "," << y;
            }
        }
    }

    // A share that starts right of the output picture copies nothing.
    std::vector<uint8_t> narrow((size_t)4 * 4 * 4, 0);
    // With a 4-wide output, x0 * s = 4 is already past the last column, so nothing may be written.
    place_tile_share(out_tile.data(), T, s, window, narrow.data(), 4, 4);
    for (uint8_t b : narrow)
        EXPECT_EQ(b, 0);
}

} // namespace
