// How much the pipeline-cache file shortens an upscaler's start. Each run is a
// fresh process that loads sr_lumaforge.pmk as the host does and times
// create_upscaler for one network: "cold" with no cache file, "warm" with the
// file the cold run before it left. Then the same starts are taken apart step
// by step by cache_start_phases (the plug-in's core linked in) to show where
// the remaining time goes. Prints figures only; asserts nothing.
//
//   cache_start_bench [--runs N] [--model ID]
//   cache_start_bench --create <LOCALAPPDATA> <model id>    (one timed start)
#include "host_platform.h"
#include "plugin_loader.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

const char* const kCacheFile = "vk_pipeline_cache_20261020_gpu0.bin";

// Each byte of the narrow string becomes one wide character, so the folder name comes through
// unchanged only when it is plain ASCII, as the temporary folder built in main is expected to be.
void set_local_app_data(const std::string& value)
{
    const std::wstring wide(value.begin(), value.end());
    SetEnvironmentVariableW(L"LOCALAPPDATA", wide.c_str());
}

// One timed start: the child's side.
int create_once(const std::string& local, const std::string& model)
{
    // The variable is set before the plug-in is loaded and the upscaler created, so the models and
    // the cache file are looked up under the benchmark's own folder.
    set_local_app_data(local);
    PluginLibrary plugin(SR_BUILT_PLUGIN_PATH);
    if (!plugin.ok())
    {
        std::fprintf(stderr, "%s\n", plugin.error().c_str());
        return 1;
    }
    std::string error;
    ID3D11Device* device = host_platform::create_device(error);
    if (device == nullptr)
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Only create_upscaler is timed: loading the library and creating the device stay outside the
    // figure.
    const auto start = std::chrono::steady_clock::now();
    Upscaler* upscaler = plugin.sr->create_upscaler(device, model.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The parent reads this line back through run as the key "create".
    std::printf("create=%.6f\n", seconds);
    plugin.sr->destroy_upscaler(upscaler);
    device->Release();
    plugin.pmk_shutdown();
    // A null upscaler gives a nonzero exit, and run then returns an empty map, so that start is
    // recorded as 0 in the lists and the medians.
    return upscaler != nullptr ? 0 : 1;
}

// Runs a program with arguments and gives its "name=value" lines.
std::map<std::string, double> run(const std::vector<std::string>& command, const fs::path& output)
{
    // Each part is wrapped in double quotes with a space after it, so paths with spaces pass as
    // one argument.
    std::string line;
    for (const std::string& part : command)
        line += "\"" + part + "\" ";
#if defined(_WIN32)
    // Standard output goes to the file and standard error is thrown away, so only the "name=value"
    // lines are parsed.
    line += "> \"" + output.string() + "\" 2>NUL";
#else
    line += "> \"" + output.string() + "\" 2>/dev/null";
#endif
    std::map<std::string, double> values;
    // A nonzero exit code leaves the map empty, and every value the caller asks for with
    // operator[] is then 0.
    if (std::system(line.c_str()) != 0)
    {
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        return values;
    }
    // The same output file is overwritten by each call, so it holds only the latest child's lines.
    std::ifstream in(output);
    for (std::string text; std::getline(in, text);)
    {
        // The key is split at the first '='; lines without one are skipped, a repeated key keeps
        // its last value, and atof yields 0 for text that is not a number.
        const size_t eq = text.find('=');
        if (eq != std::string::npos)
            values[text.substr(0, eq)] = std::atof(text.c_str() + eq + 1);
    }
    return values;
}

double median(std::vector<double> values)
{
    // An empty list gives 0.0 rather than indexing an empty vector.
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An odd count takes the middle value; an even count averages the two middle ones, e.g.
    // {3,1,2,4} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string list(const std::vector<double>& values, double scale = 1.0)
{
    std::ostringstream text;
    for (double v : values)
    {
        char buffer[32];
        // Each value is scaled, then written with a leading space and three decimals, e.g. 0.12345
        // at scale 1 becomes " 0.123".
        std::snprintf(buffer, sizeof(buffer), " %.3f", v * scale);
        text << buffer;
    }
    return text.str();
}

} // namespace

int main(int argc, char** argv)
{
    // The child mode needs exactly four arguments; any other count runs the full benchmark.
    if (argc == 4 && std::string(argv[1]) == "--create")
        return create_once(argv[2], argv[3]);

    int runs = 5;
    std::string model = "realesr-animevideov3-x4";
    // Flags are read in pairs, so an unknown flag is skipped together with its value, and a lone
    // trailing flag is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::string(argv[i]) == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::string(argv[i]) == "--model")
            model = argv[i + 1];
    }

    // A per-user folder of our own, with the network where the plug-in looks first.
    const fs::path local = fs::temp_directory_path() / ("sr_cache_bench_" + std::to_string(std::random_device()()));
    const fs::path folder = local / "Pixelmere" / "plugins" / "sr" / "sr_lumaforge";
    fs::create_directories(folder / "models");
    // The non-error_code overload throws if the links cannot be made, ending the program before
    // any start is timed.
    for (const char* extension : {".param", ".bin"})
        fs::create_symlink(fs::path(SR_MODELS_DIR) / (model + extension), folder / "models" / (model + extension));
    const fs::path cache_file = folder / kCacheFile;
    const fs::path output = local / "child.txt";
    // The children run this same executable in its --create mode.
    const std::string self = host_platform::executable_path();

    std::printf("%s, create_upscaler in a fresh process, %d runs each (seconds)\n", model.c_str(), runs);
    std::vector<double> cold, warm;
    for (int r = 0; r < runs; r++)
    {
        // Removing a file that is not there is no error; each cold start begins without a cache,
        // and the warm start after it reads the file that cold start left.
        fs::remove(cache_file);
        cold.push_back(run({self, "--create", local.string(), model}, output)["create"]);
        warm.push_back(run({self, "--create", local.string(), model}, output)["create"]);
    }
    std::printf("  cold (no cache file):  median %.3f  runs%s\n", median(cold), list(cold).c_str());
    std::printf("  warm (file of a cold): median %.3f  runs%s\n", median(warm), list(warm).c_str());
    // file_size throws if no cache file exists after the runs.
    std::printf("  cache file: %ju bytes\n", static_cast<uintmax_t>(fs::file_size(cache_file)));
    // A cold median of 0, which failed starts can cause, makes this ratio infinite or not a
    // number.
    std::printf("  warm/cold = %.3f  (goal <= 0.1)\n", median(warm) / median(cold));

    // Where the time goes, by the same steps as the plug-in's model load.
    const char* const phases[] = {"instance", "device", "bind", "find", "param", "model", "save"};
    // Index 0 holds cold starts and index 1 warm starts, each warm one following the cold one that
    // wrote its file.
    std::map<std::string, std::vector<double>> by_phase[2];
    std::vector<double> compiled[2], pipelines[2], cpu_model[2], model_again[2];
    for (int r = 0; r < runs; r++)
    {
        for (int w = 0; w < 2; w++)
        {
            if (w == 0)
                fs::remove(cache_file);
            std::map<std::string, double> v = run({SR_PHASES_PATH, local.string(), model}, output);
            for (const char* p : phases)
                by_phase[w][p].push_back(v[p]);
            compiled[w].push_back(v["compiled"]);
            pipelines[w].push_back(v["pipelines"]);
            cpu_model[w].push_back(v["cpu_model"]);
            model_again[w].push_back(v["model_again"]);
        }
    }
    std::printf("\nsteps of the start, medians in milliseconds          cold      warm\n");
    double total[2] = {0, 0};
    for (const char* p : phases)
    {
        // The children report seconds; the table shows milliseconds.
        const double c = median(by_phase[0][p]) * 1000, w = median(by_phase[1][p]) * 1000;
        total[0] += c;
        total[1] += w;
        std::printf("  %-50s %8.1f  %8.1f\n", p, c, w);
    }
    // This is the sum of the per-step medians, not the median of whole starts.
    std::printf("  %-50s %8.1f  %8.1f\n", "sum", total[0], total[1]);
    std::printf("  %-50s %8.0f  %8.0f\n", "shaders compiled", median(compiled[0]), median(compiled[1]));
    std::printf("  %-50s %8.0f  %8.0f\n", "pipelines created", median(pipelines[0]), median(pipelines[1]));
    std::printf("  %-50s %8.1f  %8.1f\n", "model again, every pipeline from the cache in memory",
                median(model_again[0]) * 1000, median(model_again[1]) * 1000);
    // The model step minus loading the same network again with every pipeline already in memory
    // leaves roughly the cost of creating the pipelines.
    std::printf("  %-50s %8.1f  %8.1f\n", "  so pipeline creation in the model step is about",
                (median(by_phase[0]["model"]) - median(model_again[0])) * 1000,
                (median(by_phase[1]["model"]) - median(model_again[1])) * 1000);
    std::printf("  %-50s %8.1f  %8.1f\n", "the same model load on the processor", median(cpu_model[0]) * 1000,
                median(cpu_model[1]) * 1000);

    std::error_code ignored;
    // The error_code overload reports failure instead of throwing, so cleanup does not change the
    // exit code.
    fs::remove_all(local, ignored);
    return 0;
}
