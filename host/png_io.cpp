/*
 * Converts between PNG files and Picture through libspng. read_png opens the file through
 * host_platform, sets decoder limits, and decodes every colour type and depth into 8-bit RGBA.
 * write_png checks the buffer against the dimensions, packs RGB when there is no alpha, encodes
 * into a memory buffer, and hands those bytes to write_output_file. The unique_ptr deleters free
 * the libspng context and close the file on every return path.
 */
#include "png_io.h"

#include "host_platform.h"
#include "output_file.h"

#include <spng.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

struct SpngContextDeleter
{
    void operator()(spng_ctx* context) const
    {
        spng_ctx_free(context);
    }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngContextDeleter>;

struct FileCloser
{
    void operator()(FILE* file) const
    {
        std::fclose(file);
    }
};

// Returns a std::string so the message can be joined with + to other strings.
std::string spng_message(int code)
{
    return spng_strerror(code);
}

} // namespace

ReadResult read_png(const std::string& path, Picture& picture, std::string& error)
{
    // errno is cleared so that the value read after a failed open comes from this call.
    errno = 0;
    std::unique_ptr<FILE, FileCloser> file(host_platform::open_file(path, "rb"));
    if (!file)
    {
        const int cause = errno;
        error = path + ": " + (cause == ENOENT ? std::string("no such file") : std::strerror(cause));
        // Only a missing file counts as missing; every other open failure, such as a folder or
        // denied access, is unreadable.
        return cause == ENOENT ? ReadResult::missing : ReadResult::unreadable;
    }

    SpngContext context(spng_ctx_new(0));
    if (!context)
    {
        error = "out of memory";
        return ReadResult::unreadable;
    }
    // Bounds for untrusted files: the picture's edges, and the memory that
    // ancillary chunks may take (the decoder keeps text and similar chunks).
    spng_set_image_limits(context.get(), kMaxPictureEdge, kMaxPictureEdge);
    // 64u << 20 is 64 MiB, which caps both the size of a single chunk and the total memory kept
    // for stored chunks.
    spng_set_chunk_limits(context.get(), 64u << 20, 64u << 20);
    // Every later step runs only while code is still 0, so the first libspng error is the one
    // reported.
    int code = spng_set_png_file(context.get(), file.get());
    spng_ihdr header{};
    if (code == 0)
        code = spng_get_ihdr(context.get(), &header);
    size_t size = 0;
    // For RGBA8 this is width × height × 4; a 100×50 picture gives 20000 bytes.
    if (code == 0)
        code = spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size);
    if (code == 0)
    {
        picture.rgba.resize(size);
        // SPNG_DECODE_TRNS turns a tRNS transparent colour into alpha 0 in the decoded pixels.
        code = spng_decode_image(context.get(), picture.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    }
    if (code != 0)
    {
        error = path + " is not a PNG picture that can be read (" + spng_message(code) + ")";
        // The buffer is cleared so that a failed read leaves no partly decoded pixels behind.
        picture.rgba.clear();
        return ReadResult::unreadable;
    }
    spng_trns transparency{};
    picture.width = header.width;
    picture.height = header.height;
    // spng_get_trns is reached only for colour types without their own alpha, and it returns 0
    // only when the file has a tRNS chunk.
    picture.has_alpha = header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                        header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                        spng_get_trns(context.get(), &transparency) == 0;
    return ReadResult::ok;
}

bool write_png(const std::string& path, const Picture& picture, std::string& error)
{
    // The product is taken in size_t, so 16384 × 16384 = 268435456 pixels does not wrap as a
    // 32-bit product could.
    const size_t pixels = static_cast<size_t>(picture.width) * picture.height;
    // The buffer must hold exactly 4 bytes per pixel; otherwise the copy below would read past its
    // end.
    if (picture.rgba.size() != pixels * 4)
    {
        error = "internal error: the picture's buffer does not match its size";
        return false;
    }
    std::vector<uint8_t> rgb;
    const void* data = picture.rgba.data();
    size_t data_size = picture.rgba.size();
    if (!picture.has_alpha)
    {
        rgb.resize(pixels * 3);
        // This keeps R, G and B and drops A; for pixel i = 2, rgba[8..10] goes to rgb[6..8].
        for (size_t i = 0; i < pixels; ++i)
            std::memcpy(&rgb[i * 3], &picture.rgba[i * 4], 3);
        data = rgb.data();
        data_size = rgb.size();
    }

    SpngContext context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context)
    {
        error = "out of memory";
        return false;
    }
    // The encoder writes into memory, so the file is touched only by write_output_file and never
    // half-written by libspng.
    spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr header{};
    header.width = picture.width;
    header.height = picture.height;
    header.bit_depth = 8;
    header.color_type = picture.has_alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    int code = spng_set_ihdr(context.get(), &header);
    if (code == 0)
        code = spng_encode_image(context.get(), data, data_size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t png_size = 0;
    void* png = nullptr;
    // On failure this returns null and puts the error in code. A null png therefore covers both
    // this failure and any earlier one.
    if (code == 0)
        png = spng_get_png_buffer(context.get(), &png_size, &code);
    if (png == nullptr)
    {
        error = "cannot encode the PNG picture (" + spng_message(code) + ")";
        return false;
    }
    // The encoded buffer belongs to the caller and must be released with free; owned does this
    // once the write has returned.
    std::unique_ptr<void, decltype(&std::free)> owned(png, &std::free);

    return write_output_file(path, png, png_size, error);
}
