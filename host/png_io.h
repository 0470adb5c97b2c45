// Reading and writing the host's pictures as PNG files, through libspng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Picture
{
    uint32_t width = 0;
    uint32_t height = 0;
    bool has_alpha = false;    // the file had an alpha channel or a transparent colour
    std::vector<uint8_t> rgba; // packed rows, 4 bytes per pixel: R, G, B, A
};

// Larger pictures are refused: they exceed what a Direct3D 11 texture can hold.
constexpr uint32_t kMaxPictureEdge = 16384;

enum class ReadResult
{
    ok,
    missing,    // no such file
    unreadable, // the file cannot be opened or is not a PNG picture we can decode
};

// Reads any PNG (all bit depths and colour types) as 8-bit RGBA; a
// transparent colour (tRNS) becomes alpha. On failure `error` says why.
ReadResult read_png(const std::string& path, Picture& picture, std::string& error);

// Writes 8-bit RGBA, or RGB when the picture has no alpha (the fourth byte is
// then dropped), with write_output_file: on failure whatever was at `path`
// stays as it was.
bool write_png(const std::string& path, const Picture& picture, std::string& error);
