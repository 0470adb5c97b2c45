/*
 * Only the automatic anime model is split into its scale networks by zoom ratio.
 */
#include "routing.h"

std::string route_model_id(const std::string& model_id, uint32_t src_w, uint32_t dst_w)
{
    if (model_id != "realesr-animevideov3-auto")
        return model_id;

    // Example: 640 to 1920 gives 3.0, so the x3 network runs.
    const float ratio = (float)dst_w / (float)src_w;
    if (ratio <= 2.2f)
        return "realesr-animevideov3-x2";
    if (ratio <= 3.2f)
        return "realesr-animevideov3-x3";
    return "realesr-animevideov3-x4";
}
