// probe.exe: checks that the Windows platform under Wine is real enough for
// the plug-in's tests, and prints what it finds with timings.
//
//   probe.exe d3d11            Direct3D 11 device, BGRA/RGBA textures, staging
//                              copies, mapping and row pitches
//   probe.exe gpu [model-dir]  probe_net.dll: ncnn's Vulkan through vulkan-1.dll,
//                              a small network on the GPU and on the CPU, and
//                              optionally realesr-animevideov3-x2 from model-dir
//   probe.exe nogpu            probe_net.dll with no Vulkan device: the CPU only
//
// Exit status 0 when every check of the mode passed.

#include <d3d11.h>
#include <dxgi.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Counts failed checks across every probe; main turns it into the exit status, 0 when it stays at
// zero and 1 otherwise.
int g_failures = 0;

// A failed check only prints and counts, never returns early, so the checks after it still run and
// report.
void check(bool ok, const char* what)
{
    if (!ok)
    {
        std::printf("FAIL: %s\n", what);
        g_failures++;
    }
}

// The counter frequency is queried once, on the first call, through the static initialiser. The
// absolute value means nothing; only differences between two calls give elapsed milliseconds.
double now_ms()
{
    static LARGE_INTEGER freq = []
    {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

// Resets the pointer to null so a second call does nothing. Cleanup paths can then release every
// pointer without tracking how far creation got.
template <typename T> void release(T*& p)
{
    if (p)
        p->Release();
    p = nullptr;
}

// Gives each position and channel its own byte, wrapping modulo 256 through the cast. For example,
// x=1, y=0, c=2 gives 7+0+122+1=130.
unsigned char pixel_byte(int x, int y, int c)
{
    return static_cast<unsigned char>(x * 7 + y * 13 + c * 61 + 1);
}

// --- Direct3D 11 -----------------------------------------------------------

// Reads a texture back through a staging copy and checks every pixel against
// pixel_byte; returns the row pitch the mapping reported, or 0 on failure.
UINT read_back(ID3D11Device* dev, ID3D11DeviceContext* ctx, ID3D11Texture2D* tex, int w, int h)
{
    // Starting from the source's own description keeps the size and format identical, which
    // CopyResource requires. A staging texture also must carry no bind flags and needs CPU read
    // access.
    D3D11_TEXTURE2D_DESC desc;
    tex->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    if (FAILED(dev->CreateTexture2D(&desc, nullptr, &staging)))
        return 0;
    ctx->CopyResource(staging, tex);
    D3D11_MAPPED_SUBRESOURCE mapped;
    UINT pitch = 0;
    if (SUCCEEDED(ctx->Map(staging, 0, D3D11_MAP_READ, 0, &mapped)))
    {
        // The mapped pitch may exceed w*4 because of row padding, so rows are addressed by
        // RowPitch. A pitch shorter than one row of pixels fails at once.
        bool same = mapped.RowPitch >= static_cast<UINT>(w) * 4;
        for (int y = 0; y < h && same; y++)
        {
            const unsigned char* row = static_cast<const unsigned char*>(mapped.pData) + y * mapped.RowPitch;
            for (int x = 0; x < w && same; x++)
                for (int c = 0; c < 4; c++)
                    same = same && row[x * 4 + c] == pixel_byte(x, y, c);
        }
        ctx->Unmap(staging, 0);
        // Returning the pitch rather than a flag lets the caller print it. A successful read
        // always gives at least w*4, so 0 can only mean failure.
        pitch = same ? mapped.RowPitch : 0;
    }
    release(staging);
    return pitch;
}

void probe_d3d11()
{
    std::printf("== Direct3D 11\n");
    const double t0 = now_ms();
    ID3D11Device* dev = nullptr;
    ID3D11DeviceContext* ctx = nullptr;
    D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_9_1;
    // A null feature-level array with a count of 0 asks for the default list; `level` receives the
    // level actually chosen.
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   nullptr, 0, D3D11_SDK_VERSION, &dev, &level, &ctx);
    const double t1 = now_ms();
    std::printf("D3D11CreateDevice(HARDWARE): hr=0x%08lx feature level 0x%x, %.1f ms\n", static_cast<unsigned long>(hr),
                static_cast<unsigned>(level), t1 - t0);
    // Everything after this point needs the device, so a failure is counted once and the rest of
    // the probe is skipped.
    check(SUCCEEDED(hr) && dev && ctx, "D3D11CreateDevice with the hardware driver type");
    if (FAILED(hr) || !dev || !ctx)
        return;

    IDXGIDevice* dxgi = nullptr;
    IDXGIAdapter* adapter = nullptr;
    // The adapter description is printed only for information; failing to get it is not counted as
    // a check.
    if (SUCCEEDED(dev->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi))) &&
        SUCCEEDED(dxgi->GetAdapter(&adapter)))
    {
        DXGI_ADAPTER_DESC ad;
        if (SUCCEEDED(adapter->GetDesc(&ad)))
            std::printf("adapter: \"%ls\" vendor 0x%04x device 0x%04x, %llu MiB dedicated video memory\n",
                        ad.Description, ad.VendorId, ad.DeviceId,
                        static_cast<unsigned long long>(ad.DedicatedVideoMemory) >> 20);
    }
    release(adapter);
    release(dxgi);

    const struct
    {
        DXGI_FORMAT format;
        const char* name;
    } formats[] = {{DXGI_FORMAT_B8G8R8A8_UNORM, "B8G8R8A8_UNORM"}, {DXGI_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM"}};
    // The widths mix odd and even sizes, so any mapping pitch that differs from w*4 shows in the
    // printed numbers.
    const int widths[] = {1, 3, 37, 64, 257, 1000};
    const int h = 5;
    for (const auto& f : formats)
    {
        std::printf("%s row pitches (width: initial-data read / UpdateSubresource read / staging-write read):", f.name);
        for (int w : widths)
        {
            // Source rows deliberately padded, as a host's memory may be.
            const int src_pitch = w * 4 + 12;
            // Padding bytes are 0xEE. If an upload stepped rows by w*4 instead of src_pitch, every
            // row from row 1 on would be shifted into the padding and read_back would fail. With
            // w=3, a row holds 12 bytes but the step is 24.
            std::vector<unsigned char> pixels(static_cast<size_t>(src_pitch) * h, 0xEE);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    for (int c = 0; c < 4; c++)
                        pixels[y * src_pitch + x * 4 + c] = pixel_byte(x, y, c);

            D3D11_TEXTURE2D_DESC desc = {};
            desc.Width = w;
            desc.Height = h;
            desc.MipLevels = 1;
            desc.ArraySize = 1;
            desc.Format = f.format;
            desc.SampleDesc.Count = 1;
            desc.Usage = D3D11_USAGE_DEFAULT;
            desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
            // The system-memory pitch is the padded src_pitch; the slice pitch is 0 because a 2D
            // texture has no slices.
            D3D11_SUBRESOURCE_DATA init = {pixels.data(), static_cast<UINT>(src_pitch), 0};

            // 1. A texture created with initial data, read back.
            ID3D11Texture2D* tex = nullptr;
            // A pitch stays 0 when creation or mapping fails, which the check below counts as a
            // failure.
            UINT p1 = 0, p2 = 0, p3 = 0;
            if (SUCCEEDED(dev->CreateTexture2D(&desc, &init, &tex)))
                p1 = read_back(dev, ctx, tex, w, h);
            release(tex);

            // 2. An empty texture filled by UpdateSubresource, read back.
            if (SUCCEEDED(dev->CreateTexture2D(&desc, nullptr, &tex)))
            {
                // A null box updates the whole subresource, with src_pitch as the source row
                // pitch.
                ctx->UpdateSubresource(tex, 0, nullptr, pixels.data(), src_pitch, 0);
                p2 = read_back(dev, ctx, tex, w, h);
            }
            release(tex);

            // 3. A staging texture written through a mapping and copied into
            // an empty texture, read back.
            D3D11_TEXTURE2D_DESC sdesc = desc;
            sdesc.Usage = D3D11_USAGE_STAGING;
            sdesc.BindFlags = 0;
            sdesc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
            ID3D11Texture2D* staging = nullptr;
            if (SUCCEEDED(dev->CreateTexture2D(&desc, nullptr, &tex)) &&
                SUCCEEDED(dev->CreateTexture2D(&sdesc, nullptr, &staging)))
            {
                D3D11_MAPPED_SUBRESOURCE mapped;
                // The mapped pitch can differ from src_pitch, so each row is copied on its own,
                // w*4 bytes at a time.
                if (SUCCEEDED(ctx->Map(staging, 0, D3D11_MAP_WRITE, 0, &mapped)))
                {
                    for (int y = 0; y < h; y++)
                        std::memcpy(static_cast<unsigned char*>(mapped.pData) + y * mapped.RowPitch,
                                    pixels.data() + y * src_pitch, w * 4);
                    ctx->Unmap(staging, 0);
                    // The staging texture is unmapped before the copy, because a mapped resource
                    // cannot be used by the device.
                    ctx->CopyResource(tex, staging);
                    p3 = read_back(dev, ctx, tex, w, h);
                }
            }
            release(staging);
            release(tex);

            std::printf(" %d: %u/%u/%u", w, p1, p2, p3);
            // One check per width and format, twelve in all, so a failing width is counted even
            // when the others pass.
            check(p1 != 0 && p2 != 0 && p3 != 0, "texture contents survive upload and read-back");
        }
        std::printf("\n");
    }
    std::printf("Direct3D 11 probe: %.1f ms\n", now_ms() - t0);
    release(ctx);
    release(dev);
}

// --- ncnn through probe_net.dll --------------------------------------------

using GpuListFn = int (*)(char*, int);
using RunNetFn = int (*)(int, float*, int);
using RunModelFn = int (*)(const char*, const char*, int, const unsigned char*, int, int, unsigned char*, int);
using ShutdownFn = void (*)();

// A null member means that export was not found; load_probe_net succeeds only when all four are
// present.
struct ProbeNet
{
    HMODULE module = nullptr;
    GpuListFn gpu_list = nullptr;
    RunNetFn run_net = nullptr;
    RunModelFn run_model = nullptr;
    ShutdownFn shutdown = nullptr;
};

// Entry points are looked up by name, and the first one by ordinal as well,
// as the host does with the plug-in.
bool load_probe_net(ProbeNet& p)
{
    const double t0 = now_ms();
    // Loaded by bare file name, so the standard DLL search order finds it, for instance beside
    // probe.exe.
    p.module = LoadLibraryW(L"probe_net.dll");
    if (!p.module)
    {
        std::printf("LoadLibrary(probe_net.dll) failed: %lu\n", GetLastError());
        return false;
    }
    p.gpu_list = reinterpret_cast<GpuListFn>(reinterpret_cast<void*>(GetProcAddress(p.module, "probe_gpu_list")));
    p.run_net = reinterpret_cast<RunNetFn>(reinterpret_cast<void*>(GetProcAddress(p.module, "probe_run_net")));
    p.run_model = reinterpret_cast<RunModelFn>(reinterpret_cast<void*>(GetProcAddress(p.module, "probe_run_model")));
    p.shutdown = reinterpret_cast<ShutdownFn>(reinterpret_cast<void*>(GetProcAddress(p.module, "probe_shutdown")));
    FARPROC by_ordinal = GetProcAddress(p.module, MAKEINTRESOURCEA(1));
    std::printf("LoadLibrary(probe_net.dll): %.1f ms\n", now_ms() - t0);
    check(p.gpu_list && p.run_net && p.run_model && p.shutdown, "exports found by name");
    // The address from ordinal 1 must equal the one found by name, so the library's export order
    // is checked as well as its names.
    check(by_ordinal && reinterpret_cast<void*>(by_ordinal) == reinterpret_cast<void*>(p.gpu_list),
          "ordinal 1 is probe_gpu_list");
    // A wrong ordinal is counted as a failure but does not stop the probe; only missing names do.
    return p.gpu_list && p.run_net && p.run_model && p.shutdown;
}

// Compares only the common length, so an empty vector gives 0.
float max_difference(const std::vector<float>& a, const std::vector<float>& b)
{
    float worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        worst = std::fmax(worst, std::fabs(a[i] - b[i]));
    return worst;
}

bool run_small_net(ProbeNet& p, int gpu, std::vector<float>& out)
{
    // 32*32*3 = 3072 floats. run_net returns how many values it wrote, and success needs exactly
    // that count; a negative gpu means the CPU, 0 the first GPU.
    out.assign(32 * 32 * 3, 0.f);
    const double t0 = now_ms();
    const int n = p.run_net(gpu, out.data(), static_cast<int>(out.size()));
    const double t1 = now_ms();
    // A second run on the same buffer shows that the network can be run again, and its timing
    // separates one-time setup from the run itself.
    const int again = p.run_net(gpu, out.data(), static_cast<int>(out.size()));
    std::printf("small network on %s: result %d, first %.1f ms, second %.1f ms\n", gpu < 0 ? "CPU" : "GPU 0", n,
                t1 - t0, now_ms() - t1);
    check(n == 32 * 32 * 3 && again == n, gpu < 0 ? "small network on the CPU" : "small network on the GPU");
    // The return value ignores the second run, so a failed repeat is counted but does not block
    // the GPU comparison.
    return n == 32 * 32 * 3;
}

void run_real_model(ProbeNet& p, const std::string& dir, bool with_gpu)
{
    const std::string param = dir + "/realesr-animevideov3-x2.param";
    const std::string bin = dir + "/realesr-animevideov3-x2.bin";
    const int w = 24, h = 16;
    // 24x16 pixels of three bytes: 1152 bytes in the pixel_byte pattern.
    std::vector<unsigned char> bgr(w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                bgr[(y * w + x) * 3 + c] = pixel_byte(x, y, c);
    // Four times the input size fits a 2x enlargement: 48x32x3 = 4608 bytes. The expected result
    // 2*w = 48 is the output width.
    std::vector<unsigned char> cpu(w * h * 3 * 4), gpu(w * h * 3 * 4);
    double t0 = now_ms();
    int rc = p.run_model(param.c_str(), bin.c_str(), -1, bgr.data(), w, h, cpu.data(), static_cast<int>(cpu.size()));
    std::printf("realesr-animevideov3-x2 %dx%d on CPU: result %d, %.1f ms\n", w, h, rc, now_ms() - t0);
    check(rc == 2 * w, "real network on the CPU");
    if (!with_gpu)
        return;
    t0 = now_ms();
    rc = p.run_model(param.c_str(), bin.c_str(), 0, bgr.data(), w, h, gpu.data(), static_cast<int>(gpu.size()));
    std::printf("realesr-animevideov3-x2 %dx%d on GPU 0: result %d, %.1f ms\n", w, h, rc, now_ms() - t0);
    check(rc == 2 * w, "real network on the GPU");
    int worst = 0;
    // The whole buffers are compared; both start zeroed, so bytes left unwritten by both runs
    // agree.
    for (size_t i = 0; i < cpu.size(); i++)
        worst = std::max(worst, std::abs(static_cast<int>(cpu[i]) - static_cast<int>(gpu[i])));
    std::printf("real network GPU vs CPU: max difference %d of 255\n", worst);
    check(worst <= 8, "GPU and CPU agree on the real network");
}

void probe_ncnn(bool expect_gpu, const char* model_dir)
{
    std::printf("== ncnn (%s)\n", expect_gpu ? "GPU expected" : "no GPU expected");
    ProbeNet p;
    if (!load_probe_net(p))
    {
        check(false, "probe_net.dll loads");
        return;
    }
    char text[2048] = "";
    double t0 = now_ms();
    // Returns the device count and fills `text` with the listing, which is printed ahead of the
    // timing.
    const int count = p.gpu_list(text, sizeof text);
    std::printf("%screate_gpu_instance + enumeration: %.1f ms\n", text, now_ms() - t0);
    // In gpu mode at least one device must be seen; in nogpu mode exactly none.
    check(expect_gpu ? count >= 1 : count == 0, expect_gpu ? "a Vulkan device is seen" : "no Vulkan device is seen");

    std::vector<float> cpu, gpu;
    // The CPU run always happens and serves as the reference for the GPU run.
    run_small_net(p, -1, cpu);
    if (expect_gpu && count >= 1 && run_small_net(p, 0, gpu))
    {
        const float diff = max_difference(cpu, gpu);
        std::printf("small network GPU vs CPU: max difference %.4f\n", diff);
        check(diff < 0.05f, "GPU and CPU agree on the small network");
    }
    if (model_dir)
        run_real_model(p, model_dir, expect_gpu && count >= 1);

    t0 = now_ms();
    // Shutdown comes before FreeLibrary, so the library's own teardown runs while its code is
    // still loaded.
    p.shutdown();
    const double t1 = now_ms();
    // The DLL keeps OpenMP's worker threads (and winpthread) inside itself;
    // unloading it must not take the process down when they wake up.
    const BOOL freed = FreeLibrary(p.module);
    // The pause gives worker threads time to wake after unloading; if they crashed the process,
    // the line below would never be printed.
    Sleep(300);
    std::printf("destroy_gpu_instance %.1f ms, FreeLibrary %d, process alive after unloading\n", t1 - t0, freed);
    check(freed != 0, "FreeLibrary(probe_net.dll)");
}

} // namespace

int main(int argc, char** argv)
{
    // Unbuffered output keeps every line printed before a crash.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // A missing mode becomes an empty string, which falls through to the usage message and exit
    // status 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    const char* model_dir = argc > 2 ? argv[2] : nullptr;
    const double t0 = now_ms();
    if (mode == "d3d11")
        probe_d3d11();
    else if (mode == "gpu")
        probe_ncnn(true, model_dir);
    else if (mode == "nogpu")
        probe_ncnn(false, model_dir);
    else
    {
        std::printf("usage: probe.exe d3d11 | gpu [model-dir] | nogpu [model-dir]\n");
        return 2;
    }
    std::printf("%s: %d failure(s), %.1f ms\n", mode.c_str(), g_failures, now_ms() - t0);
    return g_failures == 0 ? 0 : 1;
}
