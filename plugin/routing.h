// Which network serves a request.
#pragma once

#include <cstdint>
#include <string>

// The automatic anime model runs its 2x, 3x or 4x network by the zoom ratio
// dst_w / src_w (single precision; a ratio of exactly 2.2 or 3.2 takes the
// lower network); every other identifier is its own network.
std::string route_model_id(const std::string& model_id, uint32_t src_w, uint32_t dst_w);
