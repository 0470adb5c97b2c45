/*
 * Turns the command line into HostOptions and, once the model's factor is known, into an output
 * size. parse_options walks argv once and accepts both "--opt value" and "--opt=value". It takes
 * up to two positional arguments, then checks what no single argument can: --scale together with
 * --size, and a missing input. The enlargement later calls output_size, and the model's factor is
 * the fallback when neither --size nor --scale was given.
 */
#include "options.h"

#include "png_io.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{

bool parse_positive_number(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // strtod must consume the whole text without a range error and give a finite positive value,
    // so "2x", "1e999", "inf", "0" and "-3" are refused. errno is cleared first because strtod
    // only sets it on a range error.
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == 0 && std::isfinite(value) && value > 0;
}

bool parse_edge(const std::string& text, uint32_t& value)
{
    // Accepts digits only, so signs, spaces and hex are refused. At most nine digits keeps the
    // value below 10^9, so the conversion cannot overflow uint32_t. "0" and "000" are refused as
    // not positive.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return false;
    value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return value > 0;
}

} // namespace

const char* usage_text()
{
    return "usage: lumaforge_host [options] INPUT.png [OUTPUT.png]\n"
           "       lumaforge_host --list [--lang TAG]\n"
           "\n"
           "Enlarges a PNG picture with the sr_lumaforge plug-in, loaded as the Pixelmere host loads it.\n"
           "Without OUTPUT.png the picture goes beside the input, named INPUT_<width>x<height>.png.\n"
           "\n"
           "  --model ID     model identifier (default realesr-animevideov3-auto, which picks its\n"
           "                 2x, 3x or 4x network by the output width)\n"
           "  --scale F      output size as a factor of the input size (default: the model's own\n"
           "                 factor, 4 for the automatic model)\n"
           "  --size WxH     output size in pixels\n"
           "  --tile N       the plug-in's tile_size parameter: 0 automatic, else 128..640\n"
           "  --lang TAG     language of the catalogue texts: zh-CN (the plug-in's default), zh-TW,\n"
           "                 ja-JP or en\n"
           "  --list         list the models and parameters, with whether each model is installed\n"
           "  --plugin PATH  the plug-in to load (default: sr_lumaforge.pmk next to this program,\n"
           "                 else the one of its build)\n"
           "  --help         this text\n"
           "\n"
           "The output keeps the input's alpha channel when it has one. The network enlarges by its own\n"
           "factor into the top-left corner: another output size keeps an empty margin or is cut off\n"
           "(the alpha channel still covers the whole output), and the host says so before it starts.\n"
           "Ctrl-C cancels between tiles.\n"
           "\n"
           "Exit status: 0 done, 1 failed, 2 bad command line, 130 cancelled with Ctrl-C.\n";
}

bool parse_options(int argc, char** argv, HostOptions& options, std::string& error)
{
    bool has_scale = false;
    bool has_size = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Only arguments longer than "--" are split at '='. "--help=x" still sets help, and
        // "--model=" yields an empty value, which the --model branch refuses.
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0)
        {
            const size_t equals = arg.find('=');
            if (equals != std::string::npos)
            {
                value = arg.substr(equals + 1);
                arg.resize(equals);
                has_value = true;
            }
        }
        auto take_value = [&]()
        {
            // Uses the inline value when there is one; otherwise it consumes the next argv entry,
            // even one starting with '-', so "--model --list" sets the model to "--list". It fails
            // only when argv runs out.
            if (has_value)
                return true;
            if (i + 1 >= argc)
            {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };

        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--list")
            options.list = true;
        else if (arg == "--model")
        {
            if (!take_value())
                return false;
            if (value.empty())
            {
                error = "--model needs a model identifier";
                return false;
            }
            options.model = value;
        }
        else if (arg == "--scale")
        {
            if (!take_value())
                return false;
            if (!parse_positive_number(value, options.scale))
            {
                error = "--scale needs a positive number, not '" + value + "'";
                return false;
            }
            // A later --scale or --size replaces an earlier one of the same kind; only mixing the
            // two is refused, after the loop.
            has_scale = true;
        }
        else if (arg == "--size")
        {
            if (!take_value())
                return false;
            const size_t x = value.find_first_of("xX");
            if (x == std::string::npos || !parse_edge(value.substr(0, x), options.width) ||
                !parse_edge(value.substr(x + 1), options.height))
            {
                error = "--size needs WIDTHxHEIGHT in pixels, not '" + value + "'";
                return false;
            }
            has_size = true;
        }
        else if (arg == "--tile")
        {
            if (!take_value())
                return false;
            double tile = 0;
            // The literal "0" passes as the automatic setting, since parse_positive_number refuses
            // zero; "00" and "0.0" are refused. The 128..640 range is not checked here, and main
            // reports the value the plug-in actually uses.
            if (value != "0" && !parse_positive_number(value, tile))
            {
                error = "--tile needs 0 or a positive number of pixels, not '" + value + "'";
                return false;
            }
            options.tile_size = static_cast<float>(tile);
            options.has_tile_size = true;
        }
        else if (arg == "--lang")
        {
            if (!take_value())
                return false;
            options.language = value;
            options.has_language = true;
        }
        else if (arg == "--plugin")
        {
            if (!take_value())
                return false;
            options.plugin = value;
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            error = "unknown option " + arg;
            return false;
        }
        else if (positional == 0)
        {
            options.input = arg;
            ++positional;
        }
        else if (positional == 1)
        {
            options.output = arg;
            ++positional;
        }
        else
        {
            error = "too many arguments: " + arg;
            return false;
        }
    }
    if (has_scale && has_size)
    {
        error = "--scale and --size exclude each other";
        return false;
    }
    // --help and --list need no input picture.
    if (!options.help && !options.list && options.input.empty())
    {
        error = "no input picture given";
        return false;
    }
    return true;
}

bool output_size(const HostOptions& options, double model_factor, uint32_t width, uint32_t height, uint32_t& out_w,
                 uint32_t& out_h, std::string& error)
{
    // An explicit --size wins; a non-zero width means both edges were parsed. Otherwise the factor
    // is --scale or the model's, and each edge rounds half up. Example: 333x250 at 1.5 gives
    // floor(499.5 + 0.5) = 500 by floor(375 + 0.5) = 375.
    double w = options.width;
    double h = options.height;
    if (options.width == 0)
    {
        const double factor = options.scale > 0 ? options.scale : model_factor;
        w = std::floor(width * factor + 0.5);
        h = std::floor(height * factor + 0.5);
    }
    // Catches a factor so small that an edge rounds to zero, for example a 1-pixel edge at --scale
    // 0.4: floor(0.9) = 0.
    if (w < 1 || h < 1)
    {
        error = "the output would be empty";
        return false;
    }
    // Checked in double before the casts, so a huge factor cannot wrap around in uint32_t.
    if (w > kMaxPictureEdge || h > kMaxPictureEdge)
    {
        error = "the output would be too large: a texture holds at most " + std::to_string(kMaxPictureEdge) +
                " pixels on each side";
        return false;
    }
    out_w = static_cast<uint32_t>(w);
    out_h = static_cast<uint32_t>(h);
    return true;
}
