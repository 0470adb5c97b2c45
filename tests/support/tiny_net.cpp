/*
 * Builds the .param text and .bin bytes of a tiny ncnn network from a Spec, and writes them, or
 * deliberately broken versions of them, into a folder. conv_outputs and weight_count fix the
 * sizes; param_text declares them, and bin_bytes checks the given or nearest-neighbour weights and
 * the bias against them before packing them. The broken-model writers reuse the same pieces, so
 * their good half matches a valid network.
 */
#include "tiny_net.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tiny_net
{

namespace fs = std::filesystem;

namespace
{

// The convolution always reads three input channels, whatever out_channels is.
constexpr int kInputChannels = 3;

void write_bytes(const fs::path& file, const std::string& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

// Empty vectors are skipped, since their data() may be null.
void append_floats(std::string& bytes, const std::vector<float>& values)
{
    if (values.empty())
        return;
    const size_t start = bytes.size();
    bytes.resize(start + values.size() * sizeof(float));
    std::memcpy(&bytes[start], values.data(), values.size() * sizeof(float));
}

size_t weight_count(const Spec& spec)
{
    // The default spec has 2 * 2 * 3 = 12 outputs, 3 inputs and 3 * 3 taps, giving 324 weights.
    return static_cast<size_t>(conv_outputs(spec)) * kInputChannels * spec.kernel * spec.kernel;
}

} // namespace

int conv_outputs(const Spec& spec)
{
    return spec.out_channels * spec.scale * spec.scale;
}

std::vector<float> nearest_weights(const Spec& spec)
{
    std::vector<float> weights(weight_count(spec), 0.0f);
    const int taps = spec.kernel * spec.kernel;
    // Index of the middle tap; for kernel 3 this is 1 * 3 + 1 = 4.
    const int centre = (spec.kernel / 2) * spec.kernel + spec.kernel / 2;
    const int per_channel = spec.scale * spec.scale;
    for (int q = 0; q < conv_outputs(spec); q++)
    {
        // At scale 2, outputs 0..3 copy red, 4..7 green and 8..11 blue; with out_channels 4,
        // outputs 12..15 map to channel 3 and stay zero. For example, q = 5 on channel 1 sets
        // index (15 + 1) * 9 + 4 = 148.
        const int channel = q / per_channel;
        if (channel < kInputChannels)
            weights[(static_cast<size_t>(q) * kInputChannels + channel) * taps + centre] = 1.0f;
    }
    return weights;
}

std::string param_text(const Spec& spec)
{
    // At scale 1 there is no PixelShuffle, so there are two layers and two blobs, and the
    // convolution writes "output" itself.
    const bool shuffle = spec.scale != 1;
    std::ostringstream text;
    // The ncnn magic line, then the layer and blob counts; in this chain they are always equal.
    text << "7767517\n";
    text << (shuffle ? 3 : 2) << ' ' << (shuffle ? 3 : 2) << '\n';
    text << "Input data 0 1 data\n";
    // In ncnn's Convolution keys, 0 is num_output, 1 the kernel, 4 the padding, 5 the bias flag
    // and 6 the weight count.
    text << "Convolution conv 1 1 data " << (shuffle ? "conv" : "output") << " 0=" << conv_outputs(spec)
         << " 1=" << spec.kernel << " 4=" << spec.kernel / 2 << " 5=" << (spec.bias.empty() ? 0 : 1)
         << " 6=" << weight_count(spec) << '\n';
    if (shuffle)
        text << "PixelShuffle shuffle 1 1 conv output 0=" << spec.scale << '\n';
    return text.str();
}

std::string bin_bytes(const Spec& spec)
{
    // Sizes are checked here, so a bad Spec throws invalid_argument before any file is written.
    const std::vector<float> weights = spec.weights.empty() ? nearest_weights(spec) : spec.weights;
    if (weights.size() != weight_count(spec))
        throw std::invalid_argument("tiny_net: wrong number of weights");
    if (!spec.bias.empty() && spec.bias.size() != static_cast<size_t>(conv_outputs(spec)))
        throw std::invalid_argument("tiny_net: wrong number of bias values");

    // Weights carry a 4-byte storage tag, 0 for plain 32-bit floats; the bias
    // is stored without one.
    std::string bytes(4, '\0');
    // Layout: four zero tag bytes, the weights, then the raw bias floats, if any.
    append_floats(bytes, weights);
    append_floats(bytes, spec.bias);
    return bytes;
}

void write(const fs::path& folder, const std::string& id, const Spec& spec)
{
    write_bytes(folder / (id + ".param"), param_text(spec));
    write_bytes(folder / (id + ".bin"), bin_bytes(spec));
}

void write_unparsable_param(const fs::path& folder, const std::string& id)
{
    write_bytes(folder / (id + ".param"), "this is not a network\n");
    // A default Spec keeps the .bin valid, so only the .param can fail.
    write_bytes(folder / (id + ".bin"), bin_bytes(Spec()));
}

void write_truncated_bin(const fs::path& folder, const std::string& id)
{
    const Spec spec;
    write_bytes(folder / (id + ".param"), param_text(spec));
    // 12 bytes hold the tag and two weights, far short of the 324 weights the default spec
    // declares.
    write_bytes(folder / (id + ".bin"), bin_bytes(spec).substr(0, 12));
}

void write_without_bin(const fs::path& folder, const std::string& id, const Spec& spec)
{
    write_bytes(folder / (id + ".param"), param_text(spec));
    std::error_code ignored;
    // Any .bin left from an earlier write is removed; a missing file is not an error.
    fs::remove(folder / (id + ".bin"), ignored);
}

} // namespace tiny_net
