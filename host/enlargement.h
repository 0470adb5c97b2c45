// What the chosen network makes of a picture, and how that meets the output
// size asked for. The plug-in places the network's output at the network's
// own factor in the top-left corner of the destination and resamples the
// alpha channel over the whole destination, so any other size is cut off or
// keeps an empty margin; the host says so before the work.
#pragma once

#include <cstdint>
#include <string>

// The automatic model, and the networks it runs, in the order of their factors.
constexpr char kAutoModel[] = "realesr-animevideov3-auto";
constexpr const char* kAutoNetworks[] = {"realesr-animevideov3-x2", "realesr-animevideov3-x3",
                                         "realesr-animevideov3-x4"};

// Says what `network` (routed from `model`), which enlarges by `factor`,
// makes of a width x height picture and what of it an out_w x out_h output
// keeps; empty when the two agree.
std::string fit_note(const std::string& model, const std::string& network, float factor, uint32_t width,
                     uint32_t height, uint32_t out_w, uint32_t out_h, bool has_alpha);
