// Enlargement requests as the host makes them: through the interface table,
// on the in-memory Direct3D 11 device, with small networks written here whose
// output the tests can predict byte for byte.
#include "alpha_reference.h"
#include "test_files.h"
#include "test_host.h"
#include "test_textures.h"
#include "tiny_net.h"

#include <sr_platform_test.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace
{

using test_files::TempDir;

// The result codes are compared by value; these are the Windows codes E_INVALIDARG, E_ABORT and
// E_FAIL, which the upscaler returns for refused arguments, a cancelled pass and a failed pass.
const HRESULT kInvalidArg = (HRESULT)0x80070057;
const HRESULT kAbort = (HRESULT)0x80004004;
const HRESULT kFail = (HRESULT)0x80004005;

// --- Pictures -------------------------------------------------------------

// Packed 4-byte pixels, rows without gaps, in the byte order of whatever
// texture they came from or go to.
struct Picture
{
    // Width and height in pixels; px holds exactly w * h * 4 bytes whenever the picture comes from
    // the constructor.
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;

    Picture() = default;
    // The size is computed in size_t so that w * h cannot wrap in 32 bits before it is multiplied
    // by 4; fill sets every byte, alpha included.
    Picture(uint32_t width, uint32_t height, uint8_t fill = 0) : w(width), h(height), px((size_t)w * h * 4, fill) {}
    uint8_t* at(uint32_t x, uint32_t y)
    {
        // Row-major offset with no bounds check: in a picture 4 wide, at(2, 1) is byte (1 * 4 + 2)
        // * 4 = 24.
        return &px[((size_t)y * w + x) * 4];
    }
    const uint8_t* at(uint32_t x, uint32_t y) const
    {
        return &px[((size_t)y * w + x) * 4];
    }
};

// Pseudo-random colours (BGRA) with an opaque fourth byte.
Picture noise_picture(uint32_t w, uint32_t h, uint32_t seed)
{
    Picture p(w, h);
    // The seed is scrambled before use, so neighbouring seeds give unrelated pictures and seed 0
    // still starts from state 1.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < p.px.size(); i++)
    {
        // A linear congruential step; only its top byte is kept, because the low bits of such a
        // generator repeat with a short period.
        state = state * 1664525u + 1013904223u;
        // Byte 3 of every pixel is forced to 255, so these pictures count as opaque and the timing
        // lines show hasAlpha=0 unless a test changes alpha later.
        p.px[i] = (i % 4 == 3) ? 255 : (uint8_t)(state >> 24);
    }
    return p;
}

// Swaps bytes 0 and 2 of each pixel, which turns BGRA into RGBA and back again; the argument is a
// copy, so the caller's picture is left as it was.
Picture swapped_red_blue(Picture p)
{
    for (size_t i = 0; i < p.px.size(); i += 4)
        std::swap(p.px[i], p.px[i + 2]);
    return p;
}

// --- The probe network ----------------------------------------------------
//
// A 3x3 convolution and a PixelShuffle whose every output byte names where it
// came from: green copies the pixel's own green, blue is 255 minus its blue,
// and red copies the red of a neighbour that depends on the sub-pixel, so
// seams, context, placement and colour order all show in the bytes. A bias of
// half a level makes the byte survive float and half-float rounding alike.

const int kTapDx[9] = {-1, 1, 0, 0, -1, 1, 0, -1, 1};
// Nine neighbour offsets indexed by sub-pixel modulo 9: at 2x the four sub-pixels read left,
// right, above and below; at 3x all nine are used, index 6 being the pixel itself; at 4x indices 9
// to 15 repeat the first seven.
const int kTapDy[9] = {0, 0, -1, 1, -1, 1, 0, 1, -1};

tiny_net::Spec probe_spec(int scale, int out_channels = 3)
{
    tiny_net::Spec spec;
    spec.scale = scale;
    spec.out_channels = out_channels;
    spec.kernel = 3;
    const int per_channel = scale * scale;
    // One weight per conv output, input channel and 3x3 tap, all starting at 0 so that only the
    // taps set below contribute.
    spec.weights.assign((size_t)tiny_net::conv_outputs(spec) * 3 * 9, 0.0f);
    // Every output starts with the half-level bias; only blue's bias is replaced further down.
    spec.bias.assign((size_t)tiny_net::conv_outputs(spec), 0.5f / 255.0f);
    // Weight of output q for one input channel at tap (dy, dx); for q = 1, input 0, dy = -1, dx =
    // 0 the index is (1 * 3 + 0) * 9 + 0 * 3 + 1 = 28.
    auto weight = [&](int q, int input, int dy, int dx) -> float&
    { return spec.weights[((size_t)q * 3 + input) * 9 + (1 + dy) * 3 + (1 + dx)]; };
    // Conv output c * per_channel + k feeds sub-pixel k of output channel c after the
    // PixelShuffle, so each loop pass wires one sub-pixel of each channel.
    for (int k = 0; k < per_channel; k++)
    {
        // Input 0 is red here, as the expected picture reads byte 2 of the BGRA source for it.
        weight(0 * per_channel + k, 0, kTapDy[k % 9], kTapDx[k % 9]) = 1.0f; // red from a neighbour
        if (out_channels > 1)
            weight(1 * per_channel + k, 1, 0, 0) = 1.0f; // green as it is
        if (out_channels > 2)
        {
            weight(2 * per_channel + k, 2, 0, 0) = -1.0f; // blue inverted
            // With weight -1 the output is (255.5 - b) / 255; for b = 10 that is 245.5 / 255,
            // which comes back as the byte 245 = 255 - 10.
            spec.bias[(size_t)(2 * per_channel + k)] = 255.5f / 255.0f;
        }
    }
    // A fourth channel, when asked for, is 0 everywhere: it must not become alpha.
    return spec;
}

// What the probe network gives for a BGRA source, placed as the plug-in
// places it (top-left, clipped, zero elsewhere). Neighbours left of or above
// the picture are the convolution's zero padding; right of or below it they
// repeat the edge, which holds while the picture's last tiles do not fill
// their tile edge (the tests choose sizes that way).
Picture probe_expected(const Picture& src, int scale, uint32_t dst_w, uint32_t dst_h)
{
    // Zero-filled, so every byte the network output does not reach stays 0, alpha included.
    Picture out(dst_w, dst_h, 0);
    const uint32_t s = (uint32_t)scale;
    // Only the part of the s-times output that fits the destination is filled; the rest of a
    // larger destination stays zero.
    for (uint32_t Y = 0; Y < std::min(dst_h, src.h * s); Y++)
    {
        for (uint32_t X = 0; X < std::min(dst_w, src.w * s); X++)
        {
            // Each destination pixel comes from source pixel (X / s, Y / s); its position inside
            // the s x s block picks the tap.
            const uint32_t x = X / s, y = Y / s;
            // Row-major sub-pixel index modulo 9: at s = 3, X = 7, Y = 5 gives x = 2, y = 1, k =
            // (2 * 3 + 1) % 9 = 7, so dx = -1, dy = 1 and red comes from (1, 2).
            const int k = (int)((Y % s) * s + X % s) % 9;
            const int nx = (int)x + kTapDx[k], ny = (int)y + kTapDy[k];
            uint8_t red = 0;
            // A negative neighbour lies in the zero padding and leaves red at 0; the unsigned cast
            // below is reached only for non-negative values.
            if (nx >= 0 && ny >= 0)
                red = src.at(std::min((uint32_t)nx, src.w - 1), std::min((uint32_t)ny, src.h - 1))[2];
            uint8_t* o = out.at(X, Y);
            // Byte 0 (blue) is inverted, byte 1 (green) copied, byte 2 red from the neighbour;
            // byte 3 is 255 because the source pictures these tests compare against are opaque.
            o[0] = (uint8_t)(255 - src.at(x, y)[0]);
            o[1] = src.at(x, y)[1];
            o[2] = red;
            o[3] = 255;
        }
    }
    return out;
}

// Compares two pictures and names the first differing byte.
::testing::AssertionResult same_pixels(const Picture& actual, const Picture& expected)
{
    // Sizes are checked first, so the byte loop below only runs over two buffers of equal length.
    if (actual.w != expected.w || actual.h != expected.h)
        return ::testing::AssertionFailure()
               << "size " << actual.w << "x" << actual.h << " instead of " << expected.w << "x" << expected.h;
    for (size_t i = 0; i < actual.px.size(); i++)
    {
        if (actual.px[i] != expected.px[i])
        {
            // The flat byte index is turned back into a pixel position and a byte within it, so a
            // failure names column, row and channel.
            const size_t pixel = i / 4;
            return ::testing::AssertionFailure()
                   << "pixel (" << pixel % actual.w << "," << pixel / actual.w << ") byte " << i % 4 << " is "
                   << (int)actual.px[i] << ", expected " << (int)expected.px[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// --- Callbacks ------------------------------------------------------------

struct Callbacks
{
    // Counts every question, including the ones answered true.
    int questions = 0;           // cancel questions asked so far
    // With stop_at = {4} and stop_from_then false only the fourth question answers true; with
    // stop_from_then true the fourth and every later one do.
    std::vector<int> stop_at;    // question numbers (from 1) answered true
    bool stop_from_then = false; // answer true from the first stop on
    std::vector<float> progress;

    // Matches the request's cancel signature; context is the Callbacks object make_request stores
    // beside the function.
    static bool cancel(void* context)
    {
        Callbacks* c = static_cast<Callbacks*>(context);
        c->questions++;
        for (int q : c->stop_at)
        {
            if (c->questions == q || (c->stop_from_then && c->questions > q))
                return true;
        }
        return false;
    }
    // Records each fraction in arrival order, so tests can compare the whole sequence with exact
    // float equality.
    static void report(float fraction, void* context)
    {
        static_cast<Callbacks*>(context)->progress.push_back(fraction);
    }
};

UpscaleRequest make_request(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, Callbacks* callbacks)
{
    UpscaleRequest r;
    // Zeroes the whole record first, so that without callbacks the cancel and progress pointers
    // and their contexts are all null.
    std::memset(&r, 0, sizeof(r));
    r.src_w = src_w;
    r.src_h = src_h;
    r.dst_w = dst_w;
    r.dst_h = dst_h;
    // A non-zero pattern rather than zeros, so the tests pass only as long as the upscaler leaves
    // these bytes alone.
    std::memset(r.reserved, 0xAB, sizeof(r.reserved)); // never read
    // A null callbacks pointer gives a request with no cancel and no progress functions, which
    // WithoutCallbacks runs.
    if (callbacks)
    {
        r.cancel = &Callbacks::cancel;
        r.cancel_context = callbacks;
        r.progress = &Callbacks::report;
        r.progress_context = callbacks;
    }
    return r;
}

// --- Fixture --------------------------------------------------------------

const char* const kTimingPrefix = "[PMK-SR] Lumaforge In-Process Forward: ";

// Each test gets a fresh temporary LOCALAPPDATA, model folder and device; networks written into
// models are what create_upscaler finds by identifier, as MissingModelFails shows for an
// identifier with no files.
class Upscale : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Nothing else in the fixture can work without the built host, so the test stops here and
        // shows the host's error.
        ASSERT_TRUE(host.ok()) << host.error();
        sr = host.sr;
        test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
        models = test_files::user_models_folder(local.path());
        device = sr_platform::create_device();
        // Row padding is a process-wide platform setting; it is reset on both sides of every test
        // so that PaddedRowPitchIsHonoured leaves no trace.
        sr_platform::set_row_padding(0);
    }

    void TearDown() override
    {
        // Upscalers are destroyed before the device is released, since
        // StagingTexturesAndDeviceReferencesAreGivenBack shows that an upscaler holds references
        // on the device and its context until it is destroyed.
        for (Upscaler* u : upscalers)
            sr->destroy_upscaler(u);
        device->Release();
        sr_platform::set_row_padding(0);
        // Failure injections a test armed but did not use are cleared, so they cannot fail a call
        // in the next test.
        sr_platform::fail_next_create_texture(0);
        sr_platform::fail_next_map(0);
        test_files::set_environment("LOCALAPPDATA", nullptr);
    }

    Upscaler* make_upscaler(const char* id)
    {
        // The result is recorded even when the check fails, so TearDown goes over every upscaler
        // this fixture handed out.
        Upscaler* u = sr->create_upscaler(device, id);
        EXPECT_NE(u, nullptr);
        upscalers.push_back(u);
        return u;
    }

    Texture texture(uint32_t w, uint32_t h, DXGI_FORMAT format, const Picture* pixels = nullptr)
    {
        // A null pixel pointer is passed through; the tests treat such textures as all zeros when
        // they read them back.
        return make_texture(device, w, h, format, pixels ? pixels->px.data() : nullptr);
    }

    static Picture read(ID3D11Texture2D* t)
    {
        D3D11_TEXTURE2D_DESC desc;
        // The picture takes its size from the texture, not from any request, so a destination
        // larger than the output is read back whole.
        t->GetDesc(&desc);
        Picture p;
        p.w = desc.Width;
        p.h = desc.Height;
        p.px = sr_platform::read_texture(t);
        return p;
    }

    // Runs one request from a BGRA picture into a fresh destination; both
    // textures take the given formats, the pixels are converted to match.
    HRESULT run(Upscaler* u, const Picture& bgra, uint32_t dst_w, uint32_t dst_h, Picture* result,
                Callbacks* callbacks = nullptr, DXGI_FORMAT src_format = DXGI_FORMAT_B8G8R8A8_UNORM,
                DXGI_FORMAT dst_format = DXGI_FORMAT_B8G8R8A8_UNORM)
    {
        // Only the R8G8B8A8 formats count as RGBA; every other format, the X formats included, is
        // treated as BGRA byte order.
        const bool rgba_in = src_format == DXGI_FORMAT_R8G8B8A8_UNORM || src_format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
        const bool rgba_out = dst_format == DXGI_FORMAT_R8G8B8A8_UNORM || dst_format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
        // The source texture is given the same colours as the BGRA picture whatever its byte
        // order, so one expected picture serves every format.
        const Picture stored = rgba_in ? swapped_red_blue(bgra) : bgra;
        Texture src = texture(bgra.w, bgra.h, src_format, &stored);
        Texture dst = texture(dst_w, dst_h, dst_format);
        // The request covers exactly the picture and the destination texture; tests that need
        // larger textures build their own request.
        const UpscaleRequest request = make_request(bgra.w, bgra.h, dst_w, dst_h, callbacks);
        const HRESULT hr = sr->upscale(u, src.get(), dst.get(), &request);
        if (result)
            *result = rgba_out ? swapped_red_blue(read(dst.get())) : read(dst.get());
        return hr;
    }

    std::vector<std::string> timing_lines() const
    {
        std::vector<std::string> lines;
        // compare(0, length, prefix) == 0 keeps only lines that begin with the prefix; the timing
        // line is written once per completed pass.
        for (const std::string& line : sr_platform::debug_output())
            if (line.compare(0, strlen(kTimingPrefix), kTimingPrefix) == 0)
                lines.push_back(line);
        return lines;
    }

    // The timing line without its milliseconds, which the test cannot know.
    std::string last_timing_without_time() const
    {
        const std::vector<std::string> lines = timing_lines();
        if (lines.empty())
            return "<none>";
        // Matches the tail " took 12.34 ms\n", exactly two decimals and a newline; anything else
        // is reported rather than silently accepted.
        static const std::regex time(" took [0-9]+\\.[0-9]{2} ms\n$");
        if (!std::regex_search(lines.back(), time))
            return "<badly ended> " + lines.back();
        return std::regex_replace(lines.back(), time, "");
    }

    struct AutomaticPlanCase
    {
        const char* id;
        float tile_size; // 0 or NaN: automatic
        uint32_t w;      // of a picture 20 pixels high, enlarged twice
        const char* line;
    };

    // Runs the probe network (2x) under each case's identifier and checks the
    // plan in the timing line and the bytes.
    void expect_automatic_plans(const std::vector<AutomaticPlanCase>& cases)
    {
        // Cases may share an identifier; each one rewrites the model files and makes a fresh
        // upscaler, so no plan is carried over between cases.
        for (const AutomaticPlanCase& c : cases)
        {
            SCOPED_TRACE(c.line);
            tiny_net::write(models, c.id, probe_spec(2));
            Upscaler* u = make_upscaler(c.id);
            // NaN compares unequal to 0, so NaN cases do pass NaN through set_param while 0 cases
            // leave the parameter unset; both must end in an automatic plan.
            if (c.tile_size != 0.0f)
            {
                ASSERT_EQ(sr->set_param(u, "tile_size", c.tile_size), S_OK);
            }
            // The width doubles as the seed, so each case runs a different picture.
            const Picture pic = noise_picture(c.w, 20, c.w);
            Picture out;
            ASSERT_EQ(run(u, pic, c.w * 2, 40, &out), S_OK);
            EXPECT_EQ(last_timing_without_time(), std::string(kTimingPrefix) + c.line);
            EXPECT_TRUE(same_pixels(out, probe_expected(pic, 2, c.w * 2, 40)));
        }
    }

    // TestHost::built() returns one host for the whole run; each test only reads its interface
    // table.
    TestHost& host = TestHost::built();
    const SrInterface* sr = nullptr;
    TempDir local;
    std::filesystem::path models;
    ID3D11Device* device = nullptr;
    std::vector<Upscaler*> upscalers;
};

// The processor-only variant of some tests runs in the CTest entry without a
// Vulkan driver.
class NoGpuUpscale : public Upscale
{
};

// --- Arguments and result codes -------------------------------------------

TEST_F(Upscale, NullArgumentsAreRefusedBeforeAnyQuestion)
{
    // With the callbacks wired into the request, any question or progress report made before a
    // null check would show in the counts below.
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    const Picture pic = noise_picture(8, 8, 1);
    Texture src = texture(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM, &pic);
    Texture dst = texture(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM);
    Callbacks calls;
    const UpscaleRequest request = make_request(8, 8, 16, 16, &calls);

    EXPECT_EQ(sr->upscale(nullptr, src.get(), dst.get(), &request), kInvalidArg);
    EXPECT_EQ(sr->upscale(u, nullptr, dst.get(), &request), kInvalidArg);
    EXPECT_EQ(sr->upscale(u, src.get(), nullptr, &request), kInvalidArg);
    EXPECT_EQ(sr->upscale(u, src.get(), dst.get(), nullptr), kInvalidArg);
    EXPECT_EQ(calls.questions, 0);
    EXPECT_TRUE(calls.progress.empty());
}

TEST_F(Upscale, CancelAtTheFirstQuestionWinsOverBadArguments)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    Texture small = texture(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
    Texture odd = texture(64, 64, DXGI_FORMAT_R10G10B10A2_UNORM);
    // Counts are reset after the test's own textures exist, so only the device work of the calls
    // below is measured.
    sr_platform::reset_d3d_counts();

    struct Case
    {
        uint32_t sw, sh, dw, dh;
        ID3D11Texture2D* src;
        ID3D11Texture2D* dst;
    };
    // Each case is invalid in a different way; all of them must still return kAbort, because the
    // first cancel question comes before any size or format check.
    const Case cases[] = {
        {0, 4, 8, 8, small.get(), small.get()},   // a zero size
        {8, 8, 16, 16, small.get(), small.get()}, // textures too small
        {4, 4, 8, 8, odd.get(), odd.get()},       // a format that is refused
    };
    for (const Case& c : cases)
    {
        Callbacks calls;
        calls.stop_at = {1};
        const UpscaleRequest request = make_request(c.sw, c.sh, c.dw, c.dh, &calls);
        // One question and nothing more: the refusal itself is never reached once the first answer
        // is true.
        EXPECT_EQ(sr->upscale(u, c.src, c.dst, &request), kAbort);
        EXPECT_EQ(calls.questions, 1);
    }
    // Cancelling at the first question creates, maps and uploads nothing.
    const sr_platform::D3DCounts counts = sr_platform::d3d_counts();
    EXPECT_EQ(counts.create_texture, 0);
    EXPECT_EQ(counts.map, 0);
    EXPECT_EQ(counts.update_subresource, 0);
}

TEST_F(Upscale, RefusesBadSizesAndFormatsAfterTheFirstQuestion)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");

    struct Case
    {
        const char* what;
        uint32_t sw, sh, dw, dh;     // request
        uint32_t stw, sth, dtw, dth; // texture sizes
        DXGI_FORMAT sf, df;
    };
    const DXGI_FORMAT bgra = DXGI_FORMAT_B8G8R8A8_UNORM;
    // Source and destination textures are 8 x 8 and 16 x 16; each case breaks a single rule, a
    // zero size, a request larger than its texture, or a format outside the accepted set.
    const Case cases[] = {
        {"src_w 0", 0, 8, 16, 16, 8, 8, 16, 16, bgra, bgra},
        {"src_h 0", 8, 0, 16, 16, 8, 8, 16, 16, bgra, bgra},
        {"dst_w 0", 8, 8, 0, 16, 8, 8, 16, 16, bgra, bgra},
        {"dst_h 0", 8, 8, 16, 0, 8, 8, 16, 16, bgra, bgra},
        {"source narrower", 9, 8, 16, 16, 8, 8, 16, 16, bgra, bgra},
        {"source lower", 8, 9, 16, 16, 8, 8, 16, 16, bgra, bgra},
        {"destination narrower", 8, 8, 17, 16, 8, 8, 16, 16, bgra, bgra},
        {"destination lower", 8, 8, 16, 17, 8, 8, 16, 16, bgra, bgra},
        {"source typeless", 8, 8, 16, 16, 8, 8, 16, 16, DXGI_FORMAT_R8G8B8A8_TYPELESS, bgra},
        {"source uint", 8, 8, 16, 16, 8, 8, 16, 16, DXGI_FORMAT_R8G8B8A8_UINT, bgra},
        {"source bgra typeless", 8, 8, 16, 16, 8, 8, 16, 16, DXGI_FORMAT_B8G8R8A8_TYPELESS, bgra},
        {"source float", 8, 8, 16, 16, 8, 8, 16, 16, DXGI_FORMAT_R16G16B16A16_FLOAT, bgra},
        {"destination bgrx typeless", 8, 8, 16, 16, 8, 8, 16, 16, bgra, DXGI_FORMAT_B8G8R8X8_TYPELESS},
        {"destination unknown", 8, 8, 16, 16, 8, 8, 16, 16, bgra, DXGI_FORMAT_UNKNOWN},
    };
    sr_platform::reset_d3d_counts();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Texture src = texture(c.stw, c.sth, c.sf);
        Texture dst = texture(c.dtw, c.dth, c.df);
        Callbacks calls;
        const UpscaleRequest request = make_request(c.sw, c.sh, c.dw, c.dh, &calls);
        // Each bad request still asks the first question (answered false here), then returns
        // kInvalidArg before any progress is reported.
        EXPECT_EQ(sr->upscale(u, src.get(), dst.get(), &request), kInvalidArg);
        EXPECT_EQ(calls.questions, 1);
        EXPECT_TRUE(calls.progress.empty());
    }
    EXPECT_EQ(sr_platform::d3d_counts().create_texture, 0);
    EXPECT_EQ(sr_platform::d3d_counts().update_subresource, 0);
    // No pass ran, so no timing line may appear.
    EXPECT_TRUE(timing_lines().empty());
}

TEST_F(Upscale, MissingModelFails)
{
    Upscaler* u = make_upscaler("absent-x2");
    // Debug output and counts are cleared after the upscaler exists, so the single expected line
    // comes from this upscale call.
    sr_platform::clear_debug_output();
    sr_platform::reset_d3d_counts();
    Callbacks calls;
    EXPECT_EQ(run(u, noise_picture(8, 8, 2), 16, 16, nullptr, &calls), kFail);
    // The first question is asked before the model is loaded, and the failure ends the pass
    // without any further one.
    EXPECT_EQ(calls.questions, 1);
    const std::vector<std::string> lines = sr_platform::debug_output();
    ASSERT_EQ(lines.size(), 1u);
    // The failure line names the identifier that was looked up.
    EXPECT_EQ(lines[0], "[PMK-SR] NCNN LoadModel FAILED: Files not found for 'absent-x2'\n");
    EXPECT_EQ(sr_platform::d3d_counts().create_texture, 0);
    EXPECT_EQ(sr_platform::d3d_counts().update_subresource, 0);
}

// --- The picture that comes out --------------------------------------------

TEST_F(Upscale, ProbeNetworkOutputIsExact)
{
    tiny_net::write(models, "probe-x3", probe_spec(3));
    Upscaler* u = make_upscaler("probe-x3");
    // 21 x 13 at 3x fills the 63 x 39 destination exactly, so every destination byte is network
    // output.
    const Picture pic = noise_picture(21, 13, 4);
    Picture out;
    ASSERT_EQ(run(u, pic, 63, 39, &out), S_OK);
    EXPECT_TRUE(same_pixels(out, probe_expected(pic, 3, 63, 39)));
}

// One tile of 320 against 3 x 3 tiles of 128 with 12 pixels of context: the
// receptive field of the probe network is 1 pixel, so the bytes must agree.
TEST_F(Upscale, TilesGiveTheSameBytesAsOneTile)
{
    // Compact by name, so that automatic planning runs the picture whole.
    tiny_net::write(models, "probe-animevideov3-x2", probe_spec(2));
    // Two upscalers on the same files differ only in tile_size, so any byte that differs comes
    // from tiling.
    Upscaler* whole = make_upscaler("probe-animevideov3-x2");
    Upscaler* tiled = make_upscaler("probe-animevideov3-x2");
    ASSERT_EQ(sr->set_param(tiled, "tile_size", 128.0f), S_OK);

    const Picture pic = noise_picture(300, 230, 3);
    Picture one, many;
    // The automatic plan takes the picture in one tile of 320.
    ASSERT_EQ(run(whole, pic, 600, 460, &one), S_OK);
    EXPECT_EQ(last_timing_without_time(), std::string(kTimingPrefix) +
                                              "probe-animevideov3-x2 (300x230 -> 600x460, 1x1 tiles, tile=320, "
                                              "hasAlpha=0)");
    // A tile of 128 less 12 pixels of context on each side steps 104 source pixels: 300 and 230
    // both need three steps, giving 3 x 3 tiles.
    ASSERT_EQ(run(tiled, pic, 600, 460, &many), S_OK);
    EXPECT_EQ(last_timing_without_time(), std::string(kTimingPrefix) +
                                              "probe-animevideov3-x2 (300x230 -> 600x460, 3x3 tiles, tile=128, "
                                              "hasAlpha=0)");
    EXPECT_TRUE(same_pixels(one, probe_expected(pic, 2, 600, 460)));
    EXPECT_TRUE(same_pixels(many, one));
}

TEST_F(NoGpuUpscale, TilesGiveTheSameBytesAsOneTileOnTheProcessor)
{
    tiny_net::write(models, "probe-animevideov3-x2", probe_spec(2));
    Upscaler* whole = make_upscaler("probe-animevideov3-x2");
    Upscaler* tiled = make_upscaler("probe-animevideov3-x2");
    ASSERT_EQ(sr->set_param(tiled, "tile_size", 128.0f), S_OK);

    // 250 x 140 at a step of 104 gives 3 x 2 tiles; this variant does not check the timing line.
    const Picture pic = noise_picture(250, 140, 5);
    Picture one, many;
    ASSERT_EQ(run(whole, pic, 500, 280, &one), S_OK);
    ASSERT_EQ(run(tiled, pic, 500, 280, &many), S_OK);
    EXPECT_TRUE(same_pixels(one, probe_expected(pic, 2, 500, 280)));
    EXPECT_TRUE(same_pixels(many, one));
}

// Automatic planning reads the GPU's device-local memory: lavapipe has one
// heap of exactly 2 GiB, which lets a compact network take a picture of up to
// 512 pixels whole; without a GPU the limit is 384. Large networks stay at
// 256 on both.
TEST_F(Upscale, AutomaticPlanFollowsTheGpuMemory)
{
    // A NaN case sends NaN through set_param, unlike the 0 cases, which leave tile_size alone.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 400 pixels fit the compact network's single tile; 513 is one past the 512 limit and splits
    // into two tiles; the network that is not compact by name uses tiles of 256.
    expect_automatic_plans({
        {"probe-animevideov3-x2", 0.0f, 400,
         "probe-animevideov3-x2 (400x20 -> 800x40, 1x1 tiles, tile=416, hasAlpha=0)"},
        {"probe-animevideov3-x2", nan, 513,
         "probe-animevideov3-x2 (513x20 -> 1026x40, 2x1 tiles, tile=512, hasAlpha=0)"},
        {"probe-x2", 0.0f, 300, "probe-x2 (300x20 -> 600x40, 2x1 tiles, tile=256, hasAlpha=0)"},
    });
}

TEST_F(NoGpuUpscale, AutomaticPlanWithoutAGpu)
{
    // 380 stays within the 384 limit in one tile, 400 needs two; probe-x2 plans as it does with a
    // GPU.
    expect_automatic_plans({
        {"probe-animevideov3-x2", 0.0f, 380,
         "probe-animevideov3-x2 (380x20 -> 760x40, 1x1 tiles, tile=384, hasAlpha=0)"},
        {"probe-animevideov3-x2", 0.0f, 400,
         "probe-animevideov3-x2 (400x20 -> 800x40, 2x1 tiles, tile=384, hasAlpha=0)"},
        {"probe-x2", 0.0f, 300, "probe-x2 (300x20 -> 600x40, 2x1 tiles, tile=256, hasAlpha=0)"},
    });
}

TEST_F(Upscale, ColourOrderOfEveryAcceptedFormat)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    const Picture pic = noise_picture(11, 7, 6);
    const Picture expected = probe_expected(pic, 2, 22, 14);

    // Six formats give 36 source and destination pairs; the sRGB variants must produce the same
    // bytes as the plain ones, so no colour conversion happens anywhere in the pass.
    const DXGI_FORMAT formats[] = {DXGI_FORMAT_R8G8B8A8_UNORM,      DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
                                   DXGI_FORMAT_B8G8R8A8_UNORM,      DXGI_FORMAT_B8G8R8X8_UNORM,
                                   DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, DXGI_FORMAT_B8G8R8X8_UNORM_SRGB};
    for (DXGI_FORMAT in : formats)
    {
        for (DXGI_FORMAT out : formats)
        {
            SCOPED_TRACE(testing::Message() << "source format " << in << ", destination format " << out);
            Picture result;
            // run stores and reads each texture in its own byte order, so the same BGRA
            // expectation holds for every pair.
            ASSERT_EQ(run(u, pic, 22, 14, &result, nullptr, in, out), S_OK);
            EXPECT_TRUE(same_pixels(result, expected));
        }
    }
}

TEST_F(Upscale, DestinationLargerThanTheOutputKeepsZeros)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    const Picture pic = noise_picture(10, 6, 7);
    Picture out;
    // 10 x 6 at 2x yields 20 x 12 inside a 27 x 19 destination.
    ASSERT_EQ(run(u, pic, 27, 19, &out), S_OK);
    EXPECT_TRUE(same_pixels(out, probe_expected(pic, 2, 27, 19)));
    // Alpha is 255 only where the network's output landed.
    EXPECT_EQ(out.at(19, 11)[3], 255);
    EXPECT_EQ(out.at(20, 0)[3], 0);
    EXPECT_EQ(out.at(0, 12)[3], 0);
}

TEST_F(Upscale, DestinationSmallerThanTheOutputIsClippedYetEveryTileRuns)
{
    tiny_net::write(models, "probe-x3", probe_spec(3));
    Upscaler* u = make_upscaler("probe-x3");
    ASSERT_EQ(sr->set_param(u, "tile_size", 128.0f), S_OK);
    // 3 x 2 tiles of 104; at 3x the destination ends inside the first tile
    // column, so the other columns copy nothing but still count as done.
    const Picture pic = noise_picture(250, 150, 8);
    Callbacks calls;
    Picture out;
    ASSERT_EQ(run(u, pic, 200, 320, &out, &calls), S_OK);
    EXPECT_TRUE(same_pixels(out, probe_expected(pic, 3, 200, 320)));
    // All six tiles report progress, and eight questions are asked: the first, one per tile and
    // the last.
    EXPECT_EQ(calls.progress.size(), 6u);
    EXPECT_EQ(calls.questions, 8);
}

TEST_F(Upscale, SourceAndDestinationTexturesLargerThanTheRequest)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    const Picture big = noise_picture(40, 30, 9);
    // Only the top-left 25 x 17 of the source texture is inside the request, so the expectation is
    // built from that part alone.
    Picture used(25, 17);
    for (uint32_t y = 0; y < 17; y++)
        std::memcpy(used.at(0, y), big.at(0, y), 25 * 4);

    Texture src = texture(40, 30, DXGI_FORMAT_B8G8R8A8_UNORM, &big);
    // Pre-filled with 0x5A so that every byte outside the 50 x 34 the request names must keep that
    // value.
    const Picture marked(90, 70, 0x5A);
    Texture dst = texture(90, 70, DXGI_FORMAT_B8G8R8A8_UNORM, &marked);
    const UpscaleRequest request = make_request(25, 17, 50, 34, nullptr);
    ASSERT_EQ(sr->upscale(u, src.get(), dst.get(), &request), S_OK);

    const Picture out = read(dst.get());
    const Picture expected = probe_expected(used, 2, 50, 34);
    for (uint32_t y = 0; y < 70; y++)
    {
        for (uint32_t x = 0; x < 90; x++)
        {
            // Inside 50 x 34 the probe output is expected, outside it the untouched fill.
            const uint8_t* want = (x < 50 && y < 34) ? expected.at(x, y) : marked.at(x, y);
            ASSERT_EQ(std::memcmp(out.at(x, y), want, 4), 0) << x << "," << y;
        }
    }
}

// The host's record is read once: a callback that rewrites it during the pass
// changes nothing, and the tiles stay within the buffers made for the sizes
// the request started with.
TEST_F(Upscale, ARecordRewrittenDuringThePassIsNotReadAgain)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    // 150 pixels at a step of 104 gives two tile columns and one row, so progress is reported
    // twice.
    ASSERT_EQ(sr->set_param(u, "tile_size", 128.0f), S_OK);
    const Picture pic = noise_picture(150, 40, 10);
    Texture src = texture(150, 40, DXGI_FORMAT_B8G8R8A8_UNORM, &pic);
    Texture dst = texture(300, 80, DXGI_FORMAT_B8G8R8A8_UNORM);

    struct Rewriter
    {
        UpscaleRequest request;
        int progress_calls = 0;
        static void report(float, void* context)
        {
            Rewriter* r = static_cast<Rewriter*>(context);
            r->progress_calls++;
            // After the first report the record claims 100000 x 100000 on both sides; were it read
            // again, the second tile or the final copy would go far past the buffers.
            r->request.src_w = r->request.src_h = 100000;
            r->request.dst_w = r->request.dst_h = 100000;
        }
    } rewriter;
    rewriter.request = make_request(150, 40, 300, 80, nullptr);
    rewriter.request.progress = &Rewriter::report;
    rewriter.request.progress_context = &rewriter;

    ASSERT_EQ(sr->upscale(u, src.get(), dst.get(), &rewriter.request), S_OK);
    // Both the report count and the timing line keep the sizes the request began with.
    EXPECT_EQ(rewriter.progress_calls, 2);
    EXPECT_EQ(last_timing_without_time(),
              std::string(kTimingPrefix) + "probe-x2 (150x40 -> 300x80, 2x1 tiles, tile=128, hasAlpha=0)");
    EXPECT_TRUE(same_pixels(read(dst.get()), probe_expected(pic, 2, 300, 80)));
}

TEST_F(Upscale, FourthOutputChannelIsNotAlpha)
{
    // The fourth output channel has only the half-level bias and comes out as 0; the expected
    // alpha is still 255, taken from the opaque source.
    tiny_net::write(models, "probe-x2", probe_spec(2, 4));
    Upscaler* u = make_upscaler("probe-x2");
    const Picture pic = noise_picture(9, 5, 10);
    Picture out;
    ASSERT_EQ(run(u, pic, 18, 10, &out), S_OK);
    EXPECT_TRUE(same_pixels(out, probe_expected(pic, 2, 18, 10)));
}

// --- Refused tiles ---------------------------------------------------------

TEST_F(Upscale, OutputOfTheWrongSizeIsRefused)
{
    struct Case
    {
        const char* what;
        tiny_net::Spec spec;
        const char* line;
    };
    // Each network is filed under a -x2 name; at 20 x 20 the planner runs one tile of 32 and
    // expects 64 output pixels, while the networks give 96 (3x), 64 with two channels, and 32
    // (1x).
    tiny_net::Spec three_times = probe_spec(3);
    tiny_net::Spec two_channels = probe_spec(2, 2);
    tiny_net::Spec same_size = probe_spec(1);
    const Case cases[] = {
        {"3x under a 2x name", three_times, "[PMK-SR] NCNN extract failed code=0 dims=96x96x3 (exp 64, Tile: 0x0)\n"},
        {"two channels", two_channels, "[PMK-SR] NCNN extract failed code=0 dims=64x64x2 (exp 64, Tile: 0x0)\n"},
        {"no enlargement", same_size, "[PMK-SR] NCNN extract failed code=0 dims=32x32x3 (exp 64, Tile: 0x0)\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        tiny_net::write(models, "wrong-x2", c.spec);
        Upscaler* u = make_upscaler("wrong-x2");
        sr_platform::clear_debug_output();
        sr_platform::reset_d3d_counts();
        Callbacks calls;
        EXPECT_EQ(run(u, noise_picture(20, 20, 11), 40, 40, nullptr, &calls), kFail);
        // The rejected tile yields exactly one line, with the output dimensions, the expected size
        // and the tile position.
        EXPECT_EQ(sr_platform::debug_output(), std::vector<std::string>{c.line});
        EXPECT_TRUE(calls.progress.empty());
        // After the rejected tile the last question is still asked, but there is no progress
        // report.
        EXPECT_EQ(calls.questions, 3) << "first, one tile, last";
        // A refused tile writes nothing to the destination.
        EXPECT_EQ(sr_platform::d3d_counts().update_subresource, 0);
    }
}

TEST_F(Upscale, RefusedTileStopsThePassAndNamesItsTile)
{
    // A 2x network under a 2x name plans tiles of 128 (expected output 256);
    // the network gives 3x, so the very first tile (0, 0) is refused.
    tiny_net::write(models, "wrong-x2", probe_spec(3));
    // 300 x 200 at a step of 104 plans 3 x 2 tiles; tiles of 128 at 2x should give 256, the 3x
    // network gives 384.
    Upscaler* u = make_upscaler("wrong-x2");
    ASSERT_EQ(sr->set_param(u, "tile_size", 128.0f), S_OK);
    sr_platform::clear_debug_output();
    Callbacks calls;
    EXPECT_EQ(run(u, noise_picture(300, 200, 12), 600, 400, nullptr, &calls), kFail);
    EXPECT_EQ(sr_platform::debug_output(),
              std::vector<std::string>{"[PMK-SR] NCNN extract failed code=0 dims=384x384x3 (exp 256, Tile: 0x0)\n"});
    // Three questions, as with a single tile: the pass stops at tile (0, 0) and asks only the last
    // question.
    EXPECT_EQ(calls.questions, 3);
}

// --- Cancellation and progress ---------------------------------------------

class SixTiles : public Upscale
{
protected:
    void SetUp() override
    {
        Upscale::SetUp();
        tiny_net::write(models, "probe-x2", probe_spec(2));
        u = make_upscaler("probe-x2");
        // 300 at a step of 104 needs 3 columns and 200 needs 2 rows.
        ASSERT_EQ(sr->set_param(u, "tile_size", 128.0f), S_OK); // step 104: 3 x 2 tiles
        sr_platform::clear_debug_output();
    }

    HRESULT run_six(Callbacks& calls, Picture* out = nullptr)
    {
        sr_platform::reset_d3d_counts();
        // Counts are reset just before the pass, so each check sees only this call's device work.
        return run(u, pic, 600, 400, out, &calls);
    }

    Upscaler* u = nullptr;
    // A fresh fixture is built for each test, so every test starts from the same picture and a new
    // upscaler.
    const Picture pic = noise_picture(300, 200, 13);
};

TEST_F(SixTiles, ProgressInTileOrderAndOneQuestionPerTile)
{
    Callbacks calls;
    Picture out;
    ASSERT_EQ(run_six(calls, &out), S_OK);
    // Exact float equality: each report has to equal the float value of k / 6.
    EXPECT_EQ(calls.progress,
              (std::vector<float>{1.0f / 6.0f, 2.0f / 6.0f, 3.0f / 6.0f, 4.0f / 6.0f, 5.0f / 6.0f, 1.0f}));
    EXPECT_EQ(calls.questions, 8) << "first, six tiles, last";
    EXPECT_TRUE(same_pixels(out, probe_expected(pic, 2, 600, 400)));
    EXPECT_EQ(last_timing_without_time(),
              std::string(kTimingPrefix) + "probe-x2 (300x200 -> 600x400, 3x2 tiles, tile=128, hasAlpha=0)");
}

TEST_F(SixTiles, CancelBetweenTiles)
{
    struct Case
    {
        const char* what;
        std::vector<int> stop_at;
        bool stop_from_then;
        HRESULT result;
        size_t progress_reports;
        int questions;
    };
    // Question 1 comes before the first tile and question n + 1 before tile n; a true answer
    // between tiles brings one more question, true there giving kAbort and false giving kFail,
    // while true at the last question aborts at once.
    const Case cases[] = {
        // The fourth question comes before the third tile.
        {"stop before tile 3, then keep saying stop", {4}, true, kAbort, 2, 5},
        {"stop before tile 3 only", {4}, false, kFail, 2, 5},
        {"stop before the first tile", {2}, true, kAbort, 0, 3},
        {"stop only at the last question", {8}, false, kAbort, 6, 8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Callbacks calls;
        calls.stop_at = c.stop_at;
        calls.stop_from_then = c.stop_from_then;
        Picture out;
        EXPECT_EQ(run_six(calls, &out), c.result);
        EXPECT_EQ(calls.progress.size(), c.progress_reports);
        EXPECT_EQ(calls.questions, c.questions);
        // Even a cancel at the last question, with all six tiles done, writes nothing: the
        // destination is filled only after that question.
        EXPECT_EQ(sr_platform::d3d_counts().update_subresource, 0);
        EXPECT_TRUE(same_pixels(out, Picture(600, 400, 0))) << "destination untouched";
    }
    // A cancelled pass writes neither a timing line nor any other debug output.
    EXPECT_TRUE(timing_lines().empty());
    EXPECT_TRUE(sr_platform::debug_output().empty());
}

TEST_F(SixTiles, WithoutCallbacks)
{
    Picture out;
    // Null callbacks must not change the result.
    ASSERT_EQ(run(u, pic, 600, 400, &out, nullptr), S_OK);
    EXPECT_TRUE(same_pixels(out, probe_expected(pic, 2, 600, 400)));
}

// --- Routing of the automatic model ----------------------------------------

TEST_F(Upscale, AutomaticModelRoutesByWidthRatio)
{
    tiny_net::write(models, "realesr-animevideov3-x2", probe_spec(2));
    tiny_net::write(models, "realesr-animevideov3-x3", probe_spec(3));
    tiny_net::write(models, "realesr-animevideov3-x4", probe_spec(4));
    // A null identifier selects the automatic model, which picks among the three networks written
    // above.
    Upscaler* u = make_upscaler(nullptr);

    struct Case
    {
        uint32_t sw, sh, dw, dh;
        int scale;
        const char* line;
    };
    // The width ratio alone decides: 11 / 5 = 2.2 runs x2, 32 / 10 = 3.2 runs x3, 33 / 10 = 3.3
    // runs x4, and 45 / 10 = 4.5 also runs x4.
    const Case cases[] = {
        {5, 4, 11, 9, 2, "realesr-animevideov3-x2 (5x4 -> 11x9, 1x1 tiles, tile=32, hasAlpha=0)"},
        {10, 3, 32, 3, 3, "realesr-animevideov3-x3 (10x3 -> 32x3, 1x1 tiles, tile=32, hasAlpha=0)"},
        {10, 3, 33, 50, 4, "realesr-animevideov3-x4 (10x3 -> 33x50, 1x1 tiles, tile=32, hasAlpha=0)"},
        // Heights play no part; equal sizes run x2 and show the top-left quarter.
        {12, 8, 12, 8, 2, "realesr-animevideov3-x2 (12x8 -> 12x8, 1x1 tiles, tile=32, hasAlpha=0)"},
        {10, 10, 45, 10, 4, "realesr-animevideov3-x4 (10x10 -> 45x10, 1x1 tiles, tile=32, hasAlpha=0)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // The destination width is used as the seed, so each case uses a different picture.
        const Picture pic = noise_picture(c.sw, c.sh, c.dw);
        Picture out;
        ASSERT_EQ(run(u, pic, c.dw, c.dh, &out), S_OK);
        EXPECT_EQ(last_timing_without_time(), std::string(kTimingPrefix) + c.line);
        EXPECT_TRUE(same_pixels(out, probe_expected(pic, c.scale, c.dw, c.dh)));
    }
}

TEST_F(Upscale, OtherModelsRunWhateverTheRatio)
{
    tiny_net::write(models, "probe-x3", probe_spec(3));
    Upscaler* u = make_upscaler("probe-x3");
    const Picture pic = noise_picture(6, 6, 14);
    // 6 is no enlargement, 12 and 18 clip or fit the 3x output, and 40 goes past the 18 output
    // pixels, which leaves zeros beyond them.
    for (uint32_t dst : {6u, 12u, 18u, 40u})
    {
        Picture out;
        ASSERT_EQ(run(u, pic, dst, dst, &out), S_OK);
        EXPECT_TRUE(same_pixels(out, probe_expected(pic, 3, dst, dst))) << dst;
    }
}

// --- Alpha ------------------------------------------------------------------

Picture with_alpha(Picture p, const std::vector<uint8_t>& alpha)
{
    // alpha holds one byte per pixel in row-major order and replaces byte 3 of the first
    // alpha.size() pixels.
    for (size_t i = 0; i < alpha.size(); i++)
        p.px[i * 4 + 3] = alpha[i];
    return p;
}

std::vector<uint8_t> alpha_of(const Picture& p)
{
    std::vector<uint8_t> a(p.px.size() / 4);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = p.px[i * 4 + 3];
    return a;
}

// The colour bytes of `actual` against the probe network's expectation.
::testing::AssertionResult same_colours(Picture actual, Picture expected)
{
    // Both arguments are copies; byte 3 is cleared in each so only colour takes part in the
    // comparison.
    for (size_t i = 3; i < actual.px.size(); i += 4)
        actual.px[i] = 0;
    for (size_t i = 3; i < expected.px.size(); i += 4)
        expected.px[i] = 0;
    return same_pixels(actual, expected);
}

TEST_F(Upscale, AlphaGradientIsResampledToTheDestination)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    const uint32_t w = 13, h = 9;
    std::vector<uint8_t> alpha((size_t)w * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            alpha[y * w + x] = (uint8_t)(x * 19 + y * 2);
    const Picture pic = with_alpha(noise_picture(w, h, 15), alpha);

    // Larger than the network's output too: alpha covers the whole
    // destination, colour stays 0 outside the output.
    for (const auto& size : {std::make_pair(26u, 18u), std::make_pair(31u, 23u), std::make_pair(17u, 7u)})
    {
        SCOPED_TRACE(testing::Message() << size.first << "x" << size.second);
        Picture out;
        ASSERT_EQ(run(u, pic, size.first, size.second, &out), S_OK);
        // Alpha is compared against the reference resampler over the whole destination, not just
        // where the network output landed.
        EXPECT_EQ(alpha_of(out), alpha_reference::resample(alpha, w, h, size.first, size.second));
        EXPECT_TRUE(same_colours(out, probe_expected(pic, 2, size.first, size.second)));
        EXPECT_NE(last_timing_without_time().find("hasAlpha=1)"), std::string::npos);
    }
}

TEST_F(Upscale, EqualSizesCopyAlphaUnchanged)
{
    tiny_net::write(models, "realesr-animevideov3-x2", probe_spec(2));
    // The auto identifier still runs the x2 file, since equal sizes route to x2 as in
    // AutomaticModelRoutesByWidthRatio.
    Upscaler* u = make_upscaler("realesr-animevideov3-auto");
    const uint32_t w = 23, h = 17;
    std::vector<uint8_t> alpha((size_t)w * h);
    // i * 7 wraps through the byte cast, giving a pattern that is far from smooth.
    for (size_t i = 0; i < alpha.size(); i++)
        alpha[i] = (uint8_t)(i * 7);
    const Picture pic = with_alpha(noise_picture(w, h, 16), alpha);
    Picture out;
    // At equal sizes alpha comes back unchanged, while colour is the top-left quarter of the 2x
    // output.
    ASSERT_EQ(run(u, pic, w, h, &out), S_OK);
    EXPECT_EQ(alpha_of(out), alpha);
    EXPECT_TRUE(same_colours(out, probe_expected(pic, 2, w, h)));
}

TEST_F(Upscale, OneTranslucentPixelResamplesEveryAlpha)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    Picture pic = noise_picture(8, 6, 17);
    // A single alpha of 254 is enough for hasAlpha=1.
    pic.at(7, 5)[3] = 254;
    Picture out;
    // 8 x 6 at 2x covers only 16 x 12 of the 20 x 15 destination.
    ASSERT_EQ(run(u, pic, 20, 15, &out), S_OK);
    EXPECT_EQ(last_timing_without_time(),
              std::string(kTimingPrefix) + "probe-x2 (8x6 -> 20x15, 1x1 tiles, tile=32, hasAlpha=1)");
    // Every pixel, also those no network output reached, carries the
    // resampled alpha: 255 almost everywhere, less near the 254.
    EXPECT_EQ(alpha_of(out), alpha_reference::resample(alpha_of(pic), 8, 6, 20, 15));
    // (19, 14) lies outside the network output yet carries alpha resampled from the 254 corner.
    EXPECT_EQ(out.at(19, 14)[3], 254);
    EXPECT_EQ(out.at(19, 0)[3], 255);
    EXPECT_EQ(out.at(19, 0)[0] | out.at(19, 0)[1] | out.at(19, 0)[2], 0) << "no colour outside the output";
}

TEST_F(Upscale, XFormatFourthBytesAreResampledLikeAlpha)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    std::vector<uint8_t> fourth(5 * 4);
    for (size_t i = 0; i < fourth.size(); i++)
        fourth[i] = (uint8_t)(i * 13);
    const Picture pic = with_alpha(noise_picture(5, 4, 18), fourth);
    Picture out;
    // With B8G8R8X8 on both sides the fourth byte is not alpha, yet it is resampled just like
    // alpha; run treats these formats as BGRA, so no bytes are swapped.
    ASSERT_EQ(run(u, pic, 10, 8, &out, nullptr, DXGI_FORMAT_B8G8R8X8_UNORM, DXGI_FORMAT_B8G8R8X8_UNORM_SRGB), S_OK);
    EXPECT_EQ(alpha_of(out), alpha_reference::resample(fourth, 5, 4, 10, 8));
}

// --- Staging texture and device failures -----------------------------------

TEST_F(Upscale, StagingTextureIsKeptUntilTheSourceChanges)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    const Picture pic = noise_picture(12, 10, 19);
    const Picture expected = probe_expected(pic, 2, 24, 20);
    Picture out;

    struct Step
    {
        const char* what;
        int fail_create, fail_map;
        uint32_t texture_w; // source texture width (request stays 12 x 10)
        DXGI_FORMAT format;
        HRESULT result;
        int creates; // CreateTexture2D calls the step makes
    };
    const DXGI_FORMAT bgra = DXGI_FORMAT_B8G8R8A8_UNORM;
    // The steps run in order against one upscaler, each depending on the staging texture the steps
    // before it left behind.
    const Step steps[] = {
        {"creation fails", 1, 0, 12, bgra, kFail, 1},
        {"next request tries again", 0, 0, 12, bgra, S_OK, 1},
        {"same source reuses it", 0, 0, 12, bgra, S_OK, 0},
        {"map fails, texture kept", 0, 1, 12, bgra, kFail, 0},
        {"and reused afterwards", 0, 0, 12, bgra, S_OK, 0},
        {"wider source texture", 0, 0, 14, bgra, S_OK, 1},
        {"other format", 0, 0, 14, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, S_OK, 1},
        {"same again", 0, 0, 14, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, S_OK, 0},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        // A 14-wide source texture keeps the 12 used columns and is zero to their right.
        Picture stored(s.texture_w, 10);
        for (uint32_t y = 0; y < 10; y++)
            std::memcpy(stored.at(0, y), pic.at(0, y), 12 * 4);
        Texture src = texture(s.texture_w, 10, s.format, &stored);
        Texture dst = texture(24, 20, bgra);
        // Armed after the textures exist, so the injected failure hits the upscaler's own
        // CreateTexture2D or Map call.
        sr_platform::fail_next_create_texture(s.fail_create);
        sr_platform::fail_next_map(s.fail_map);
        sr_platform::reset_d3d_counts();
        sr_platform::clear_debug_output();
        const UpscaleRequest request = make_request(12, 10, 24, 20, nullptr);
        EXPECT_EQ(sr->upscale(u, src.get(), dst.get(), &request), s.result);
        // One creation when a staging texture is made or replaced, none when it is reused.
        EXPECT_EQ(sr_platform::d3d_counts().create_texture, s.creates);
        if (s.result == S_OK)
        {
            EXPECT_TRUE(same_pixels(read(dst.get()), expected));
            EXPECT_EQ(timing_lines().size(), 1u);
        }
        else
        {
            // A failed pass leaves the destination zero, writes nothing and prints nothing.
            EXPECT_TRUE(same_pixels(read(dst.get()), Picture(24, 20, 0)));
            EXPECT_EQ(sr_platform::d3d_counts().update_subresource, 0);
            EXPECT_TRUE(sr_platform::debug_output().empty());
        }
    }
}

// The upscaler keeps exactly one staging texture: the old one is released
// when the source changes size, the last one with the upscaler, which also
// gives back its references on the host's device and context. The request's
// own textures are left as the host made them.
TEST_F(Upscale, StagingTexturesAndDeviceReferencesAreGivenBack)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    // The counts are taken before the upscaler exists, so anything it still holds after
    // destroy_upscaler would show as a difference.
    const ULONG device_refs = sr_platform::ref_count(device);
    const ULONG context_refs = sr_platform::ref_count(context);
    const int live = sr_platform::live_textures();

    // Made directly rather than through make_upscaler, so it can be destroyed here before the
    // final checks instead of in TearDown.
    Upscaler* u = sr->create_upscaler(device, "probe-x2");
    ASSERT_NE(u, nullptr);
    for (uint32_t w : {12u, 16u})
    {
        SCOPED_TRACE(w);
        EXPECT_EQ(run(u, noise_picture(w, 10, w), w * 2, 20, nullptr), S_OK);
        // The textures run creates are gone once it returns, so the single extra live texture is
        // the staging copy; at 16 wide the 12-wide copy has already been released.
        EXPECT_EQ(sr_platform::live_textures(), live + 1);
    }
    sr->destroy_upscaler(u);
    EXPECT_EQ(sr_platform::live_textures(), live);
    EXPECT_EQ(sr_platform::ref_count(device), device_refs);
    EXPECT_EQ(sr_platform::ref_count(context), context_refs);
    // Gives back the reference GetImmediateContext took at the start of the test.
    context->Release();
}

TEST_F(Upscale, PaddedRowPitchIsHonoured)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    // Textures made from here on, the staging copy included, have 36 bytes of
    // filler at the end of every row.
    sr_platform::set_row_padding(36);
    // BGRA and RGBA both have to skip the padding.
    for (DXGI_FORMAT format : {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM})
    {
        const Picture pic = noise_picture(13, 11, 20);
        Picture out;
        ASSERT_EQ(run(u, pic, 26, 22, &out, nullptr, format, format), S_OK);
        EXPECT_TRUE(same_pixels(out, probe_expected(pic, 2, 26, 22))) << format;
    }
}

TEST_F(Upscale, TimingLineForm)
{
    tiny_net::write(models, "probe-x2", probe_spec(2));
    Upscaler* u = make_upscaler("probe-x2");
    sr_platform::clear_debug_output();
    ASSERT_EQ(run(u, noise_picture(7, 5, 21), 14, 10, nullptr), S_OK);
    const std::vector<std::string> lines = sr_platform::debug_output();
    ASSERT_EQ(lines.size(), 1u);
    // The full line: identifier, sizes, tile plan, alpha flag, and milliseconds with two decimals,
    // ended by a newline; 7 x 5 is planned as one tile of 32.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[PMK-SR\\] Lumaforge In-Process Forward: probe-x2 \\(7x5 -> "
                                                      "14x10, 1x1 tiles, tile=32, hasAlpha=0\\) took "
                                                      "[0-9]+\\.[0-9]{2} ms\n")))
        << lines[0];
}

} // namespace
