// Small ncnn networks written by the tests themselves: they load in
// milliseconds and compute results a test can predict exactly.
//
// The shape is always
//
//     Input "data" -> Convolution (k x k, stride 1, zero padding k/2, so the
//     size is kept) -> PixelShuffle (factor `scale`, left out for 1) -> "output"
//
// so the output is (w * scale) x (h * scale) with `out_channels` channels.
// The convolution reads the 3 input channels (red, green, blue in the order
// the plug-in feeds them, each 0..1) and has out_channels * scale * scale
// outputs; after the shuffle, output channel c at sub-pixel (i, j) of an input
// pixel comes from convolution output c * scale * scale + i * scale + j.
//
// Typical uses:
//   tiny_net::Spec spec;                    // 2x nearest-neighbour enlargement
//   tiny_net::write(folder, "net-x2", spec);
//   spec.scale = 3;                         // a network whose output size does
//   tiny_net::write(folder, "bad-x2", spec);// not match what "-x2" promises
//   spec.out_channels = 2;                  // too few channels
//   spec.weights = {...};                   // any convolution you like
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tiny_net
{

struct Spec
{
    int scale = 2;        // PixelShuffle factor; 1 leaves the layer out
    int out_channels = 3; // channels of "output"; a 4th is computed like the others
    int kernel = 3;       // odd edge of the square convolution kernel

    // Convolution weights in ncnn's order [output][input 0..2][ky][kx], that is
    // out_channels * scale^2 * 3 * kernel^2 values. Empty: nearest_weights().
    std::vector<float> weights;

    // One value per convolution output; empty: no bias term.
    std::vector<float> bias;
};

// Number of convolution outputs: out_channels * scale * scale.
int conv_outputs(const Spec& spec);

// Weights under which every output sub-pixel copies its own input channel
// at the kernel's centre (channels beyond the third get 0), so the network
// enlarges by nearest neighbour.
std::vector<float> nearest_weights(const Spec& spec);

// The network description (.param text) and weights (.bin bytes).
std::string param_text(const Spec& spec);
std::string bin_bytes(const Spec& spec);

// Writes "<id>.param" and "<id>.bin" into `folder`, creating it.
void write(const std::filesystem::path& folder, const std::string& id, const Spec& spec = Spec());

// Broken models for the load-failure paths:
// a ".param" that does not parse (no magic number) beside a good ".bin";
void write_unparsable_param(const std::filesystem::path& folder, const std::string& id);
// a good ".param" beside a ".bin" that ends too early for the weights;
void write_truncated_bin(const std::filesystem::path& folder, const std::string& id);
// a good ".param" and no ".bin" at all.
void write_without_bin(const std::filesystem::path& folder, const std::string& id, const Spec& spec = Spec());

} // namespace tiny_net
