// lumaforge_host: a stand-in for the Pixelmere host on the command line. It
// loads sr_lumaforge.pmk at run time, reaches it only through pmk_init, the
// descriptor and the interface table, and enlarges one PNG picture through
// Direct3D 11 textures as the real host does.
#include "enlargement.h"
#include "host_platform.h"
#include "options.h"
#include "output_file.h"
#include "plugin_loader.h"
#include "png_io.h"
#include "routing.h"

#include <abi.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char kProgram[] = "lumaforge_host";
const char kPluginFile[] = "sr_lumaforge.pmk";

// Exit codes: 1 for every failure, 2 for a bad command line, 130 for Ctrl-C
// (what a shell reports for a program ended by it).
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kCancelled = 130;

// A line for the user on standard error that does not stop the program.
void notice(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

int fail(const std::string& message)
{
    notice(message);
    return kFailed;
}

// Copies folder unchanged and turns each '/' in rest into host_platform::kSeparator, so callers
// put the leading '/' in rest: on a platform where the separator is a backslash, join("C:\\app",
// "/models") gives "C:\\app\\models".
std::string join(const std::string& folder, const std::string& rest)
{
    std::string joined = folder;
    for (char c : rest)
        joined += c == '/' ? host_platform::kSeparator : c;
    return joined;
}

// A file counts as existing only if it can be opened for reading, so one that exists but cannot be
// opened counts as absent.
bool file_exists(const std::string& path)
{
    FILE* file = host_platform::open_file(path, "rb");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

// The plug-in next to this program, as an installed host has it; else the
// one this program was built with.
std::string default_plugin_path()
{
    // With an empty executable path the side-by-side check is skipped and the fallback below is
    // used.
    const std::string executable = host_platform::executable_path();
    if (!executable.empty())
    {
        const std::string beside = join(host_platform::folder_of(executable), std::string("/") + kPluginFile);
        if (file_exists(beside))
            return beside;
    }
#if defined(SR_BUILT_PLUGIN_PATH)
    // SR_BUILT_PLUGIN_PATH is a macro given at build time; without it only the bare file name is
    // returned.
    return SR_BUILT_PLUGIN_PATH;
#else
    return kPluginFile;
#endif
}

// The folders in which the plug-in looks for model files, in its order.
std::vector<std::string> model_folders(const std::string& plugin_path)
{
    // The per-user folder is listed first, and only when LOCALAPPDATA is set; the others are the
    // plug-in file's folder and folders under this program's folder. The list is used only to word
    // the missing-files message.
    std::vector<std::string> folders;
    const std::string local = host_platform::environment_variable("LOCALAPPDATA");
    if (!local.empty())
        folders.push_back(join(local, "/Pixelmere/plugins/sr/sr_lumaforge/models"));
    folders.push_back(join(host_platform::folder_of(host_platform::absolute_path(plugin_path)), "/models"));
    const std::string executable_folder = host_platform::folder_of(host_platform::executable_path());
    folders.push_back(join(executable_folder, "/plugins/sr/sr_lumaforge/models"));
    folders.push_back(join(executable_folder, "/plugins/models"));
    folders.push_back(join(executable_folder, "/models"));
    return folders;
}

// Linear search by exact, case-sensitive identifier. Entries with a null info or a null id are
// skipped, and null is returned when nothing matches or the count is zero or negative.
const ModelInfo* find_model(const SrInterface& sr, const std::string& id)
{
    const int32_t count = sr.get_model_count();
    for (int32_t i = 0; i < count; ++i)
    {
        const ModelInfo* info = sr.get_model_info(static_cast<uint32_t>(i));
        if (info != nullptr && info->id != nullptr && id == info->id)
            return info;
    }
    return nullptr;
}

const char* text_or_empty(const char* text)
{
    return text ? text : "";
}

// A display format of the catalogue is applied only when it holds exactly one
// conversion, of the kind the value type announces: it comes from the
// plug-in, and printf must never be handed a format that reads more than it gets.
bool format_fits(const char* format, bool integer)
{
    // Example with integer false: "%.2f" skips the flags and width, reads ".2", then finds 'f' in
    // the float set, giving one conversion and true. "%d%%" also counts one, because "%%" is
    // skipped. "%s", "%ld" and a trailing lone '%' all return false at once.
    int conversions = 0;
    for (const char* p = format; *p; ++p)
    {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && std::strchr("-+ #0", *p))
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '.')
        {
            ++p;
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        // The *p == 0 test must come first: strchr would match the terminator, and returning here
        // stops the loop's ++p from stepping past the end of a format that ends in '%'.
        if (*p == 0 || !std::strchr(integer ? "di" : "fFeEgG", *p))
            return false;
        ++conversions;
    }
    return conversions == 1;
}

std::string format_value(const ParamInfo& info, ParamValue value)
{
    // value_type 2 selects the integer member of ParamValue; any other type prints the float
    // member, widened to double as printf's variadic arguments need. Text longer than 63
    // characters is cut by snprintf.
    const bool integer = info.value_type == 2;
    const char* format = info.display_format;
    char text[64];
    if (format != nullptr && format_fits(format, integer))
    {
        if (integer)
            std::snprintf(text, sizeof(text), format, value.i);
        else
            std::snprintf(text, sizeof(text), format, static_cast<double>(value.f));
    }
    else if (integer)
        std::snprintf(text, sizeof(text), "%d", value.i);
    else
        std::snprintf(text, sizeof(text), "%g", static_cast<double>(value.f));
    return text;
}

void list_catalogue(const PluginLibrary& plugin, const HostOptions& options)
{
    // Null text fields print as empty strings, and entries whose info is null are skipped, so
    // fewer lines than the count can appear.
    const PluginDescriptor& d = *plugin.descriptor;
    std::printf("%s %s by %s (%s)\n", text_or_empty(d.display_name), text_or_empty(d.version), text_or_empty(d.maker),
                text_or_empty(d.id));
    // The tag is shown as given; main has already checked that the plug-in offers it.
    std::printf("language: %s\n\n", options.has_language ? options.language.c_str() : "the plug-in's default");

    std::printf("models:\n");
    const SrInterface& sr = *plugin.sr;
    const int32_t models = sr.get_model_count();
    for (int32_t i = 0; i < models; ++i)
    {
        const ModelInfo* info = sr.get_model_info(static_cast<uint32_t>(i));
        if (info == nullptr)
            continue;
        // Each model takes two lines: identifier, scale, installed state and name, then the
        // description under the same column.
        std::printf("  %-26s x%-4g %-10s %s\n", text_or_empty(info->id), static_cast<double>(info->scale),
                    info->installed ? "installed" : "missing", text_or_empty(info->name));
        std::printf("  %-26s %s\n", "", text_or_empty(info->description));
    }

    std::printf("\nparameters:\n");
    const int32_t params = sr.get_param_count();
    for (int32_t i = 0; i < params; ++i)
    {
        const ParamInfo* info = sr.get_param_info(static_cast<uint32_t>(i));
        if (info == nullptr)
            continue;
        // Minimum, maximum, step and default each go through format_value, so the catalogue's
        // display format is used only when format_fits accepts it.
        std::printf("  %-12s %s .. %s, step %s, default %s  %s\n", text_or_empty(info->key),
                    format_value(*info, info->min_value).c_str(), format_value(*info, info->max_value).c_str(),
                    format_value(*info, info->step_value).c_str(), format_value(*info, info->default_value).c_str(),
                    text_or_empty(info->name));
        std::printf("  %-12s %s\n", "", text_or_empty(info->description));
    }
}

// For the automatic model the list names each routed network that is absent or not installed.
// Always returns kFailed after printing the files and the folders searched.
int report_missing_model_files(const SrInterface& sr, const std::string& model, const std::string& plugin_path)
{
    std::vector<std::string> missing;
    if (model == kAutoModel)
    {
        for (const char* network : kAutoNetworks)
        {
            const ModelInfo* info = find_model(sr, network);
            if (info == nullptr || !info->installed)
                missing.push_back(network);
        }
    }
    // The list is also empty for the automatic model when all its networks are installed; the
    // model's own identifier is then named, so the message always names a file.
    if (missing.empty())
        missing.push_back(model);

    std::string message = "the files of model '" + model + "' are not installed: missing";
    for (const std::string& id : missing)
        message += " " + id + ".param/.bin";
    message += "\nThe plug-in looks for them, side by side, in these folders in turn:";
    for (const std::string& folder : model_folders(plugin_path))
        message += "\n  " + folder;
    if (host_platform::environment_variable("LOCALAPPDATA").empty())
        message += "\n(LOCALAPPDATA is not set, so the per-user folder "
                   "under it is not searched)";
    return fail(message);
}

bool is_english(const std::string& tag)
{
    // Case-insensitive match on the first two letters: "en", "EN", "en-US" and "en_GB" pass, while
    // "e" and "eng" do not.
    if (tag.size() < 2 || std::tolower(static_cast<unsigned char>(tag[0])) != 'e' ||
        std::tolower(static_cast<unsigned char>(tag[1])) != 'n')
        return false;
    return tag.size() == 2 || tag[2] == '-' || tag[2] == '_';
}

std::string first_param_name(const SrInterface& sr)
{
    // Serves as a probe of the current language: the name of parameter 0, or empty when there is
    // none.
    const ParamInfo* info = sr.get_param_info(0);
    return info != nullptr ? text_or_empty(info->name) : "";
}

// Sets the language and tells whether the plug-in has texts for it. It shows
// English for any tag it does not know, so a tag that is not English but
// leaves the texts English is one it does not offer.
bool language_offered(const SrInterface& sr, const std::string& tag)
{
    if (is_english(tag))
    {
        sr.set_language(tag.c_str());
        return true;
    }
    // English is set first to get the reference name, then the tag is set last so it stays in
    // effect afterwards. With no parameter 0 both names are empty, so every non-English tag counts
    // as not offered.
    sr.set_language("en");
    const std::string english = first_param_name(sr);
    sr.set_language(tag.c_str());
    return first_param_name(sr) != english;
}

const char* result_name(HRESULT result)
{
    switch (result)
    {
    case S_OK:
        return "S_OK";
    case E_INVALIDARG:
        return "E_INVALIDARG (the request or the textures were refused)";
    case E_ABORT:
        return "E_ABORT (cancelled)";
    case E_FAIL:
        return "E_FAIL (the model did not load or a tile failed)";
    default:
        // Any other code gets null, and the caller then prints it in hexadecimal.
        return nullptr;
    }
}

// Lines the plug-in wrote to the debugger output, without their line breaks.
void print_plugin_lines(FILE* stream)
{
    for (std::string line : host_platform::take_debug_lines())
    {
        // Each line is a copy; any run of trailing CR and LF is trimmed before exactly one newline
        // is written.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::fprintf(stream, "%s\n", line.c_str());
    }
}

// State shared with on_progress through the progress context pointer. shown starts at -1 so that
// the first call, at 0%, always draws.
struct ProgressBar
{
    bool visible = false;
    int shown = -1; // percent last drawn
};

void on_progress(float fraction, void* context)
{
    ProgressBar& bar = *static_cast<ProgressBar*>(context);
    if (!bar.visible)
        return;
    const float clamped = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
    // Redraws only when the rounded percent changes. Example: fraction 0.374 gives 37.4 + 0.5,
    // which truncates to 37, so filled is 37 * 40 / 100 = 14 hashes and 26 spaces. Clamping keeps
    // filled within the 40-character run of '#'.
    const int percent = static_cast<int>(clamped * 100 + 0.5f);
    if (percent == bar.shown)
        return;
    bar.shown = percent;
    constexpr int width = 40;
    const int filled = percent * width / 100;
    // '\r' returns to the start of the line so each draw overwrites the last; %.*s takes the first
    // filled hashes and %*s pads with spaces.
    std::fprintf(stderr, "\r  [%.*s%*s] %3d%%", filled, "########################################", width - filled, "",
                 percent);
    std::fflush(stderr);
}

bool on_cancel(void* context)
{
    // Called through request.cancel. Once the interrupt flag is seen it keeps returning true, and
    // the flag in context makes the notice print only on the first such call.
    bool& announced = *static_cast<bool*>(context);
    if (!host_platform::interrupted())
        return false;
    if (!announced)
    {
        std::fprintf(stderr, "\n%s: cancelling (Ctrl-C again to quit at once)\n", kProgram);
        announced = true;
    }
    return true;
}

bool input_is_missing(const std::string& path)
{
    // errno is cleared first so an older value cannot pass for ENOENT. Only "no such file" counts
    // as missing; other open failures are left for read_png to report.
    errno = 0;
    FILE* file = host_platform::open_file(path, "rb");
    if (file != nullptr)
    {
        std::fclose(file);
        return false;
    }
    return errno == ENOENT;
}

std::string default_output_path(const std::string& input, uint32_t width, uint32_t height)
{
    std::string stem = input;
    const size_t folder_end = input.find_last_of(host_platform::kSeparators);
    const size_t dot = input.rfind('.');
    // The extension is cut only at a dot after the last separator that is not its first character,
    // so "dir.v2/photo" and "dir/.hidden" keep their names. Example: "in/cat.png" at 800x600 gives
    // "in/cat_800x600.png".
    if (dot != std::string::npos && (folder_end == std::string::npos || dot > folder_end + 1))
        stem.resize(dot);
    return stem + "_" + std::to_string(width) + "x" + std::to_string(height) + ".png";
}

// Direct3D objects released in reverse order of creation.
struct D3DObjects
{
    ID3D11Device* device = nullptr;
    ID3D11Texture2D* source = nullptr;
    ID3D11Texture2D* destination = nullptr;

    // Every early return in enlarge relies on this destructor, so a texture or device stored here
    // needs no release by hand.
    ~D3DObjects()
    {
        if (destination)
            destination->Release();
        if (source)
            source->Release();
        if (device)
            device->Release();
    }
};

int enlarge(const PluginLibrary& plugin, const HostOptions& options, const std::string& plugin_path)
{
    // Steps run in order: read the PNG, check the model, size the output and its path, note any
    // mismatch in fit, create the device and both textures, then the upscaler. Each failure
    // returns kFailed before later resources exist; an interrupted run returns kCancelled.
    const SrInterface& sr = *plugin.sr;

    Picture picture;
    std::string error;
    const ReadResult read = read_png(options.input, picture, error);
    // read_png still reports a missing file, since the file can vanish after main's early check.
    if (read == ReadResult::missing)
        return fail("no input picture: " + error);
    if (read != ReadResult::ok)
        return fail(error);

    const ModelInfo* model = find_model(sr, options.model);
    if (model == nullptr)
    {
        std::string known;
        // The whole catalogue is listed so a mistyped identifier can be corrected from the
        // message.
        for (int32_t i = 0; i < sr.get_model_count(); ++i)
            if (const ModelInfo* info = sr.get_model_info(static_cast<uint32_t>(i)))
                known += std::string("\n  ") + text_or_empty(info->id);
        return fail("unknown model '" + options.model + "'; the catalogue has:" + known);
    }
    if (!model->installed)
        return report_missing_model_files(sr, options.model, plugin_path);

    uint32_t out_w = 0;
    uint32_t out_h = 0;
    if (!output_size(options, model->scale, picture.width, picture.height, out_w, out_h, error))
        return fail(error);
    const std::string output =
        options.output.empty() ? default_output_path(options.input, out_w, out_h) : options.output;
    if (!check_output_path(output, error))
        return fail(error);
    // The plug-in's own routing rule, which its catalogue does not publish,
    // so that the note can come before the work.
    const std::string network = route_model_id(options.model, picture.width, out_w);
    const ModelInfo* network_info = find_model(sr, network);
    // No note is given when the routed network is not in the catalogue.
    const std::string note = network_info == nullptr
                                 ? std::string()
                                 : fit_note(options.model, network, network_info->scale, picture.width, picture.height,
                                            out_w, out_h, picture.has_alpha);
    if (!note.empty())
        notice(note);

    D3DObjects d3d;
    d3d.device = host_platform::create_device(error);
    if (d3d.device == nullptr)
        return fail(error);
    // The source is filled from the decoded RGBA pixels. The destination is created without data
    // and has the output size.
    d3d.source = host_platform::create_texture(d3d.device, picture.width, picture.height, DXGI_FORMAT_R8G8B8A8_UNORM,
                                               picture.rgba.data(), error);
    if (d3d.source == nullptr)
        return fail(error);
    d3d.destination =
        host_platform::create_texture(d3d.device, out_w, out_h, DXGI_FORMAT_R8G8B8A8_UNORM, nullptr, error);
    if (d3d.destination == nullptr)
        return fail(error);

    // Discards any lines captured so far, so later prints show only what came while the upscaler
    // was created and run.
    host_platform::take_debug_lines();
    Upscaler* upscaler = sr.create_upscaler(d3d.device, options.model.c_str());
    if (upscaler == nullptr)
    {
        print_plugin_lines(stderr);
        return fail("the plug-in could not create an upscaler");
    }
    if (options.has_tile_size)
    {
        float used = 0;
        if (sr.set_param(upscaler, "tile_size", options.tile_size) != S_OK ||
            sr.get_param(upscaler, "tile_size", &used) != S_OK)
        {
            // The upscaler is destroyed on this path because D3DObjects does not own it.
            sr.destroy_upscaler(upscaler);
            return fail("the plug-in refused the tile size");
        }
        // The plug-in keeps the value within what it can plan with.
        if (used != options.tile_size)
        {
            char text[96];
            std::snprintf(text, sizeof(text), "--tile %g: the plug-in uses %g instead",
                          static_cast<double>(options.tile_size), static_cast<double>(used));
            notice(text);
        }
    }

    std::printf("%s: %ux%u -> %ux%u with %s\n", options.input.c_str(), picture.width, picture.height, out_w, out_h,
                options.model.c_str());
    // Flushed so the summary line comes before the bar that is drawn on stderr.
    std::fflush(stdout);
    ProgressBar bar;
    bar.visible = host_platform::stderr_is_terminal();
    // Value-initialised, so any field not set below is zero or null.
    UpscaleRequest request{};
    request.src_w = picture.width;
    request.src_h = picture.height;
    request.dst_w = out_w;
    request.dst_h = out_h;
    bool cancel_announced = false;
    request.cancel = on_cancel;
    request.cancel_context = &cancel_announced;
    request.progress = on_progress;
    request.progress_context = &bar;

    host_platform::install_interrupt_handler();
    // Draws 0% before the work starts so the bar appears at once.
    on_progress(0, &bar);
    const auto started = std::chrono::steady_clock::now();
    const HRESULT result = sr.upscale(upscaler, d3d.source, d3d.destination, &request);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The bar's line is ended only if it was drawn, so later messages start on a fresh line.
    if (bar.visible && bar.shown >= 0)
        std::fputc('\n', stderr);
    // Destroyed before the result is examined, so every outcome releases it.
    sr.destroy_upscaler(upscaler);

    if (result != S_OK)
    {
        print_plugin_lines(stderr);
        const char* name = result_name(result);
        char code[32];
        std::snprintf(code, sizeof(code), "HRESULT 0x%08X", static_cast<unsigned>(result));
        fail(std::string("upscale failed: ") + (name ? name : code));
        // fail prints the message; its return value is set aside so that a cancellation exits with
        // kCancelled.
        return result == E_ABORT ? kCancelled : kFailed;
    }
    print_plugin_lines(stdout);

    Picture enlarged;
    enlarged.width = out_w;
    enlarged.height = out_h;
    // has_alpha is copied from the input picture.
    enlarged.has_alpha = picture.has_alpha;
    if (!host_platform::read_texture(d3d.device, d3d.destination, enlarged.rgba, error))
        return fail("cannot read the enlarged picture back: " + error);
    if (!write_png(output, enlarged, error))
        return fail(error);
    std::printf("wrote %s (%ux%u%s) in %.2f s\n", output.c_str(), out_w, out_h, picture.has_alpha ? ", with alpha" : "",
                seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Flow: parse the options, then show the help, the catalogue or one enlargement. The plug-in
    // is loaded only after the command line and the input check pass. pmk_shutdown runs on every
    // path after a successful load.
    host_platform::prepare_console();
    HostOptions options;
    std::string error;
    if (!parse_options(argc, argv, options, error))
    {
        // A bad command line prints the error and then the usage text, and exits with kUsage.
        std::fprintf(stderr, "%s: %s\n\n%s", kProgram, error.c_str(), usage_text());
        return kUsage;
    }
    if (options.help)
    {
        std::fputs(usage_text(), stdout);
        return 0;
    }

    // Checked before the plug-in loads, so that a mistyped name is reported at once.
    if (!options.list && input_is_missing(options.input))
        return fail("no input picture: " + options.input + ": no such file");

    const std::string plugin_path = options.plugin.empty() ? default_plugin_path() : options.plugin;
    host_platform::start_debug_capture();
    PluginLibrary plugin(plugin_path);
    if (!plugin.ok())
        return fail(plugin.error());
    // language_offered leaves the tag set for the listing or the enlargement. A tag it refuses
    // ends the program with kUsage.
    if (options.has_language && !language_offered(*plugin.sr, options.language))
    {
        notice("--lang " + options.language + ": the plug-in has texts for zh-CN, zh-TW, ja-JP and en only");
        plugin.pmk_shutdown();
        return kUsage;
    }

    int status = 0;
    if (options.list)
        list_catalogue(plugin, options);
    else
        status = enlarge(plugin, options, plugin_path);
    plugin.pmk_shutdown();
    return status;
}
