// Enlargements with the real anime networks on the main job's sample
// picture, through the interface table, against a reference that runs the
// same network through ncnn directly on the whole picture, in 32-bit floats
// on the processor. The figures of agreement are printed; the bounds below
// leave room for what is expected to differ (see each test).
#include "test_files.h"
#include "test_host.h"
#include "test_textures.h"

#include <sr_platform_test.h>

#include <mat.h>
#include <net.h>
#include <spng.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using test_files::TempDir;

struct Picture
{
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px; // BGRA
};

Picture load_sample()
{
    Picture p;
    FILE* file = std::fopen(SR_SAMPLE_PNG, "rb");
    if (!file)
        return p;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, file);
    spng_ihdr header;
    size_t size = 0;
    if (spng_get_ihdr(ctx, &header) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0)
    {
        std::vector<uint8_t> rgba(size);
        if (spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0)
        {
            p.w = header.width;
            p.h = header.height;
            p.px = rgba;
            for (size_t i = 0; i < p.px.size(); i += 4)
                std::swap(p.px[i], p.px[i + 2]);
        }
    }
    spng_ctx_free(ctx);
    std::fclose(file);
    return p;
}

Picture crop(const Picture& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    Picture c;
    c.w = w;
    c.h = h;
    c.px.resize((size_t)w * h * 4);
    for (uint32_t row = 0; row < h; row++)
        std::memcpy(&c.px[(size_t)row * w * 4], &p.px[((size_t)(y + row) * p.w + x) * 4], (size_t)w * 4);
    return c;
}

// The network run once over the whole picture, in 32-bit floats.
Picture reference(const std::string& id, const Picture& bgra, int scale)
{
    const std::string folder = SR_MODELS_DIR;
    ncnn::Net net;
    net.opt.use_vulkan_compute = false;
    net.opt.use_fp16_packed = false;
    net.opt.use_fp16_storage = false;
    net.opt.use_fp16_arithmetic = false;
    net.opt.num_threads = 4;
    Picture out;
    if (net.load_param((folder + "/" + id + ".param").c_str()) != 0 ||
        net.load_model((folder + "/" + id + ".bin").c_str()) != 0)
        return out;

    ncnn::Mat in = ncnn::Mat::from_pixels(bgra.px.data(), ncnn::Mat::PIXEL_BGRA2RGB, (int)bgra.w, (int)bgra.h);
    const float to_unit[3] = {1 / 255.0f, 1 / 255.0f, 1 / 255.0f};
    in.substract_mean_normalize(nullptr, to_unit);
    ncnn::Extractor ex = net.create_extractor();
    ex.input("data", in);
    ncnn::Mat result;
    if (ex.extract("output", result) != 0 || result.w != (int)bgra.w * scale || result.h != (int)bgra.h * scale)
        return out;
    const float to_bytes[3] = {255.0f, 255.0f, 255.0f};
    result.substract_mean_normalize(nullptr, to_bytes);
    out.w = (uint32_t)result.w;
    out.h = (uint32_t)result.h;
    out.px.resize((size_t)out.w * out.h * 4);
    result.to_pixels(out.px.data(), ncnn::Mat::PIXEL_RGB2BGRA);
    return out;
}

// How closely two pictures agree over the colour bytes of a rectangle.
struct Agreement
{
    int max_difference = 0;
    double mean_difference = 0;
    double equal_percent = 0;
    double psnr = INFINITY; // dB
    size_t bytes = 0;
};

Agreement compare(const Picture& a, const Picture& b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    Agreement g;
    double sum = 0, squares = 0;
    size_t equal = 0;
    for (uint32_t y = y0; y < y1; y++)
    {
        for (uint32_t x = x0; x < x1; x++)
        {
            for (int c = 0; c < 3; c++)
            {
                const size_t i = ((size_t)y * a.w + x) * 4 + c;
                const int d = std::abs((int)a.px[i] - (int)b.px[i]);
                g.max_difference = std::max(g.max_difference, d);
                sum += d;
                squares += (double)d * d;
                equal += d == 0;
                g.bytes++;
            }
        }
    }
    if (g.bytes)
    {
        g.mean_difference = sum / g.bytes;
        g.equal_percent = 100.0 * equal / g.bytes;
        if (squares > 0)
            g.psnr = 10.0 * std::log10(255.0 * 255.0 / (squares / g.bytes));
    }
    return g;
}

void print(const char* label, const Agreement& g)
{
    std::printf("[agreement] %-58s max %3d  mean %.4f  equal %6.2f%%  PSNR %6.2f dB  (%zu bytes)\n", label,
                g.max_difference, g.mean_difference, g.equal_percent, g.psnr, g.bytes);
    std::fflush(stdout);
}

class RealEnlargement : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ok()) << host.error();
        sr = host.sr;
        test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
        const std::filesystem::path models = test_files::user_models_folder(local.path());
        for (const char* id : {"realesr-animevideov3-x2", "realesr-animevideov3-x3", "realesr-animevideov3-x4"})
            test_files::provide_real_model(models, id);
        device = sr_platform::create_device();
        sample = load_sample();
        ASSERT_EQ(sample.w, 192u) << "the sample picture did not load from " << SR_SAMPLE_PNG;
        ASSERT_EQ(sample.h, 128u);
    }

    void TearDown() override
    {
        for (Upscaler* u : upscalers)
            sr->destroy_upscaler(u);
        device->Release();
        test_files::set_environment("LOCALAPPDATA", nullptr);
    }

    Upscaler* make_upscaler(const char* id, float tile_size = 0.0f)
    {
        Upscaler* u = sr->create_upscaler(device, id);
        EXPECT_NE(u, nullptr);
        if (u && tile_size != 0.0f)
        {
            EXPECT_EQ(sr->set_param(u, "tile_size", tile_size), S_OK);
        }
        upscalers.push_back(u);
        return u;
    }

    Texture texture(uint32_t w, uint32_t h, const void* pixels)
    {
        return make_texture(device, w, h, DXGI_FORMAT_B8G8R8A8_UNORM, pixels);
    }

    // Enlarges through the table; the timing line goes to `line`.
    Picture enlarge(Upscaler* u, const Picture& src, uint32_t dst_w, uint32_t dst_h, std::string* line)
    {
        Texture s = texture(src.w, src.h, src.px.data());
        Texture d = texture(dst_w, dst_h, nullptr);
        UpscaleRequest request;
        std::memset(&request, 0, sizeof(request));
        request.src_w = src.w;
        request.src_h = src.h;
        request.dst_w = dst_w;
        request.dst_h = dst_h;
        sr_platform::clear_debug_output();
        Picture out;
        EXPECT_EQ(sr->upscale(u, s.get(), d.get(), &request), S_OK);
        out.w = dst_w;
        out.h = dst_h;
        out.px = sr_platform::read_texture(d.get());
        const std::vector<std::string> lines = sr_platform::debug_output();
        *line = lines.empty() ? "" : lines.back();
        std::printf("%s", line->c_str());
        return out;
    }

    TestHost& host = TestHost::built();
    const SrInterface* sr = nullptr;
    TempDir local;
    ID3D11Device* device = nullptr;
    std::vector<Upscaler*> upscalers;
    Picture sample;
};

class NoGpuRealEnlargement : public RealEnlargement
{
};

bool names(const std::string& line, const std::string& text)
{
    return line.find(text) != std::string::npos;
}

// --- On the GPU (lavapipe) --------------------------------------------------
//
// The plug-in runs the network in half-precision floats where the GPU offers
// them (lavapipe does), the reference in 32-bit floats: bytes differ by a
// level or two here and there. The 64 x 64 crop is its own tile edge, so
// nothing else differs.

TEST_F(RealEnlargement, AutomaticModelOnTheGpu)
{
    const Picture src = crop(sample, 40, 48, 64, 64);
    Upscaler* u = make_upscaler("realesr-animevideov3-auto");
    std::string line;
    const Picture out = enlarge(u, src, 128, 128, &line);
    EXPECT_TRUE(names(line, "realesr-animevideov3-x2 (64x64 -> 128x128, 1x1 tiles, tile=64, hasAlpha=0)")) << line;

    const Picture ref = reference("realesr-animevideov3-x2", src, 2);
    ASSERT_EQ(ref.w, 128u);
    const Agreement g = compare(out, ref, 0, 0, 128, 128);
    print("GPU, automatic -> x2, 64x64 whole, fp16 vs fp32", g);
    EXPECT_GE(g.psnr, 45.0);
    EXPECT_LE(g.max_difference, 12);
}

TEST_F(RealEnlargement, X4OnTheGpu)
{
    const Picture src = crop(sample, 40, 48, 64, 64);
    Upscaler* u = make_upscaler("realesr-animevideov3-x4");
    std::string line;
    const Picture out = enlarge(u, src, 256, 256, &line);
    EXPECT_TRUE(names(line, "realesr-animevideov3-x4 (64x64 -> 256x256, 1x1 tiles, tile=64, hasAlpha=0)")) << line;

    const Picture ref = reference("realesr-animevideov3-x4", src, 4);
    ASSERT_EQ(ref.w, 256u);
    const Agreement g = compare(out, ref, 0, 0, 256, 256);
    print("GPU, x4, 64x64 whole, fp16 vs fp32", g);
    EXPECT_GE(g.psnr, 45.0);
    EXPECT_LE(g.max_difference, 12);
}

// --- On the processor -------------------------------------------------------

// The same picture, the same 32-bit arithmetic and a tile that is exactly the
// picture: the bytes agree exactly.
TEST_F(NoGpuRealEnlargement, AutomaticModelIsExactWhenThePictureIsItsOwnTile)
{
    const Picture src = crop(sample, 40, 48, 64, 64);
    Upscaler* u = make_upscaler("realesr-animevideov3-auto");
    std::string line;
    const Picture out = enlarge(u, src, 128, 128, &line);
    EXPECT_TRUE(names(line, "realesr-animevideov3-x2 (64x64 -> 128x128, 1x1 tiles, tile=64, hasAlpha=0)")) << line;

    const Picture ref = reference("realesr-animevideov3-x2", src, 2);
    ASSERT_EQ(ref.w, 128u);
    const Agreement g = compare(out, ref, 0, 0, 128, 128);
    print("CPU, automatic -> x2, 64x64 whole", g);
    EXPECT_EQ(g.max_difference, 0);
}

// The whole 192 x 128 sample runs as one tile of 192: the network sees the
// last row repeated below the picture where the reference sees its zero
// padding, so a band along the bottom differs. Above it the arithmetic is the
// same but ncnn may sum in another order for another input size, which can
// move a byte that lies next to a rounding boundary by one level.
TEST_F(NoGpuRealEnlargement, X4WholePictureDiffersOnlyAlongThePaddedEdge)
{
    Upscaler* u = make_upscaler("realesr-animevideov3-x4");
    std::string line;
    const Picture out = enlarge(u, sample, 768, 512, &line);
    EXPECT_TRUE(names(line, "realesr-animevideov3-x4 (192x128 -> 768x512, 1x1 tiles, tile=192, hasAlpha=0)")) << line;

    const Picture ref = reference("realesr-animevideov3-x4", sample, 4);
    ASSERT_EQ(ref.w, 768u);
    const Agreement all = compare(out, ref, 0, 0, 768, 512);
    const uint32_t band = 4 * 24; // 24 source rows: beyond the network's reach
    const Agreement above = compare(out, ref, 0, 0, 768, 512 - band);
    print("CPU, x4, 192x128 whole: all", all);
    print("CPU, x4, 192x128 whole: above the bottom 24 source rows", above);
    EXPECT_LE(above.max_difference, 1);
    EXPECT_GE(all.psnr, 40.0);
}

// Tiles of 128 (2 x 2) carry 12 pixels of context, less than the reach of
// the network's 18 convolutions, so bytes within a few pixels of a seam
// differ slightly from the whole-picture run. The right and bottom tiles do
// not fill their tile edge and repeat the picture's last column and row where
// the reference has zero padding: that is where the large differences are.
// Away from seams and edges the bytes agree.
TEST_F(NoGpuRealEnlargement, X4InTilesDiffersOnlyNearTheSeams)
{
    Upscaler* u = make_upscaler("realesr-animevideov3-x4", 128.0f);
    std::string line;
    const Picture out = enlarge(u, sample, 768, 512, &line);
    EXPECT_TRUE(names(line, "realesr-animevideov3-x4 (192x128 -> 768x512, 2x2 tiles, tile=128, hasAlpha=0)")) << line;

    const Picture ref = reference("realesr-animevideov3-x4", sample, 4);
    ASSERT_EQ(ref.w, 768u);
    const Agreement all = compare(out, ref, 0, 0, 768, 512);
    // The seams are at source column and row 104; the top-left tile's share
    // ends there, and the top-left 80 x 80 source pixels lie more than 24
    // pixels from any seam or padded edge.
    const Agreement far = compare(out, ref, 0, 0, 4 * 80, 4 * 80);
    const Agreement seam = compare(out, ref, 4 * 92, 0, 4 * 116, 4 * 80);
    const Agreement right = compare(out, ref, 4 * 174, 0, 768, 4 * 80);
    print("CPU, x4, 192x128 in 2x2 tiles of 128: all", all);
    print("CPU, x4, 2x2 tiles: source columns 92-115 (seam at 104), rows 0-79", seam);
    print("CPU, x4, 2x2 tiles: last 18 source columns, rows 0-79", right);
    print("CPU, x4, 2x2 tiles: top-left 80x80 source pixels", far);
    EXPECT_LE(far.max_difference, 1);
    EXPECT_LE(seam.max_difference, 4);
    EXPECT_GE(all.psnr, 40.0);
}

} // namespace
