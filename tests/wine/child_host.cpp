// A host program that the tests under Wine start as a process of its own,
// often from a copy in a folder of their choosing, so that the executable's
// folders, the plug-in's folder and the per-user folder are real places:
//
//   sr_wine_child <plug-in> <LOCALAPPDATA, or - to remove it> <report> [model id...]
//
// It loads the plug-in through its exports, reads every catalogue record's
// installed flag, and then, for each model id in turn, creates an upscaler on
// a hardware Direct3D 11 device, enlarges an 8 x 8 picture to 16 x 16 and
// destroys the upscaler again. The report holds one line per result:
//   installed/<index>=<0|1>
//   upscale/<model id>=<HRESULT, 8 hex digits>
// Exit status 0 when the report was written, else 1 (2 for a bad command line).
#include "test_files.h"
#include "test_host.h"

#include <host_platform.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{

HRESULT enlarge_once(const SrInterface* sr, ID3D11Device* device, const char* id)
{
    Upscaler* upscaler = sr->create_upscaler(device, id);
    if (upscaler == nullptr)
        return E_POINTER;
    std::vector<uint8_t> pixels(8 * 8 * 4);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : i * 7);
    std::string error;
    ID3D11Texture2D* source =
        host_platform::create_texture(device, 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM, pixels.data(), error);
    ID3D11Texture2D* destination =
        host_platform::create_texture(device, 16, 16, DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, error);
    HRESULT result = E_UNEXPECTED;
    if (source != nullptr && destination != nullptr)
    {
        UpscaleRequest request;
        std::memset(&request, 0, sizeof(request));
        request.src_w = 8;
        request.src_h = 8;
        request.dst_w = 16;
        request.dst_h = 16;
        result = sr->upscale(upscaler, source, destination, &request);
    }
    if (source != nullptr)
        source->Release();
    if (destination != nullptr)
        destination->Release();
    sr->destroy_upscaler(upscaler);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: sr_wine_child <plug-in> <LOCALAPPDATA|-> <report> [model id...]\n");
        return 2;
    }
    const std::string local = argv[2];
    test_files::set_environment("LOCALAPPDATA", local == "-" ? nullptr : local.c_str());

    TestHost host(argv[1]);
    if (!host.ok())
    {
        std::fprintf(stderr, "sr_wine_child: %s\n", host.error().c_str());
        return 1;
    }
    std::ofstream report(argv[3], std::ios::binary | std::ios::trunc);
    for (uint32_t i = 0; i < static_cast<uint32_t>(host.sr->get_model_count()); i++)
    {
        const ModelInfo* info = host.sr->get_model_info(i);
        report << "installed/" << i << '=' << (info != nullptr && info->installed ? 1 : 0) << '\n';
    }
    if (argc > 4)
    {
        std::string error;
        ID3D11Device* device = host_platform::create_device(error);
        if (device == nullptr)
        {
            std::fprintf(stderr, "sr_wine_child: %s\n", error.c_str());
            return 1;
        }
        for (int i = 4; i < argc; i++)
        {
            char hex[16];
            std::snprintf(hex, sizeof(hex), "%08lx",
                          static_cast<unsigned long>(enlarge_once(host.sr, device, argv[i])));
            report << "upscale/" << argv[i] << '=' << hex << '\n';
        }
        device->Release();
    }
    host.pmk_shutdown();
    report.close();
    return report ? 0 : 1;
}
