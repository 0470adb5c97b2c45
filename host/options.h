// The stand-in host's command line.
#pragma once

#include "enlargement.h"

#include <cstdint>
#include <string>

struct HostOptions
{
    std::string input;
    std::string output; // empty: next to the input, named after the output size
    std::string model = kAutoModel;
    std::string plugin; // empty: the default place
    std::string language;
    bool has_language = false;
    // Output size: an explicit width and height, or a factor (0 when neither
    // is given: the model's own).
    uint32_t width = 0;
    uint32_t height = 0;
    double scale = 0;
    float tile_size = 0;
    bool has_tile_size = false;
    bool list = false;
    bool help = false;
};

// Parses argv; false with `error` set for a bad command line.
bool parse_options(int argc, char** argv, HostOptions& options, std::string& error);

// The output size for a width x height input, enlarged by `model_factor`
// unless the options give a size or a factor; false with `error` set when it
// is empty or beyond what a texture can hold.
bool output_size(const HostOptions& options, double model_factor, uint32_t width, uint32_t height, uint32_t& out_w,
                 uint32_t& out_h, std::string& error);

const char* usage_text();
