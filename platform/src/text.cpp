// Wide strings here hold one UTF-16 code unit per wchar_t, as on Windows; the
// file system and the environment speak UTF-8.
#include "internal.h"

namespace sr_platform
{
namespace detail
{

namespace
{

// Shortest UTF-8 form of one code point: 0xE9 gives C3 A9, 0x20AC gives E2 82 AC, 0x1F600 gives F0
// 9F 98 80; surrogate values take the three-byte branch like any other below 0x10000.
void append_utf8(std::string& out, uint32_t value)
{
    if (value < 0x80)
    {
        out += static_cast<char>(value);
    }
    else if (value < 0x800)
    {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
    else if (value < 0x10000)
    {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

bool is_high_surrogate(uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::string convert(const wchar_t* text, bool map_separators)
{
    std::string out;
    if (!text)
        return out;
    for (const wchar_t* p = text; *p; ++p)
    {
        // Only the low 16 bits carry a code unit; anything above is not UTF-16.
        uint32_t unit = static_cast<uint32_t>(*p) & 0xFFFF;
        // Reading p[1] stays in bounds because *p is not the terminator. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600; an unpaired surrogate falls through and is encoded
        // alone.
        if (is_high_surrogate(unit) && is_low_surrogate(static_cast<uint32_t>(p[1]) & 0xFFFF))
        {
            uint32_t low = static_cast<uint32_t>(p[1]) & 0xFFFF;
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            ++p;
            continue;
        }
        if (map_separators && unit == '\\')
            unit = '/';
        append_utf8(out, unit);
    }
    return out;
}

} // namespace

std::string file_system_path(const wchar_t* path)
{
    return convert(path, true);
}

std::string to_utf8(const wchar_t* text)
{
    return convert(text, false);
}

std::wstring to_utf16(const std::string& text)
{
    std::wstring out;
    // Each input byte yields at most one wchar_t, and a four-byte sequence two, so the input size
    // is enough.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size())
    {
        uint8_t lead = static_cast<uint8_t>(text[i]);
        size_t length = 0;
        uint32_t value = 0;
        uint32_t minimum = 0;
        // Leads 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and leave length 0, so they are
        // invalid.
        if (lead < 0x80)
        {
            length = 1;
            value = lead;
        }
        else if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
            value = lead & 0x1F;
            minimum = 0x80;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            value = lead & 0x0F;
            minimum = 0x800;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            value = lead & 0x07;
            minimum = 0x10000;
        }
        // A sequence cut off by the end of the string is invalid too.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
        {
            uint8_t next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                valid = false;
            else
                value = (value << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800; F4 90 80 80
        // decodes to 0x110000, above the limit.
        if (valid && (value < minimum || value > 0x10FFFF))
            valid = false;
        if (!valid)
        {
            // Only the lead byte is consumed, so the bytes after it are read again: E2 82 41 gives
            // U+FFFD, U+FFFD, 'A'.
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        // Three-byte surrogates are let through on purpose: they are what
        // file_system_path makes of a lone surrogate, and must come back as one.
        if (value >= 0x10000)
        {
            // 0x1F600 becomes 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
            value -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (value >> 10));
            out += static_cast<wchar_t>(0xDC00 + (value & 0x3FF));
        }
        else
        {
            out += static_cast<wchar_t>(value);
        }
        i += length;
    }
    return out;
}

} // namespace detail
} // namespace sr_platform
