/*
 * Gives the tests disposable folders and files to plant for the plug-in's model search: a uniquely
 * named temporary folder removed with its contents on destruction, writers for empty or linked
 * model files, and the per-user models path built from a LOCALAPPDATA value. It also converts text
 * between UTF-8 bytes and UTF-16 code units and rewrites separators as backslashes. On non-Windows
 * builds, probes() turns the sr_platform attribute-query log into that backslashed form for
 * comparison.
 */
#include "test_files.h"

#include <windows.h>
#if !defined(_WIN32)
#include <sr_platform_test.h>
#endif

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace test_files
{

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::random_device random;
    // create_directory returns false when the name already exists, so a clash with another folder
    // just draws a new random name, up to 100 tries.
    for (int attempt = 0; attempt < 100; attempt++)
    {
        fs::path candidate = fs::temp_directory_path() / ("sr_test_" + std::to_string(random()));
        if (fs::create_directory(candidate))
        {
            // The stored path is canonical, with links and relative parts resolved, so the paths
            // the tests build from it have one form.
            path_ = fs::canonical(candidate);
            return;
        }
    }
    // Reached only after 100 names in a row already existed.
    throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& file, const std::string& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both a failed open and a failed write, so either one throws.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

void touch_model_files(const fs::path& folder, const std::string& id)
{
    write_file(folder / (id + ".param"), "");
    write_file(folder / (id + ".bin"), "");
}

void provide_real_model(const fs::path& folder, const std::string& id)
{
    fs::create_directories(folder);
    for (const char* extension : {".param", ".bin"})
    {
        const fs::path source = fs::path(SR_MODELS_DIR) / (id + extension);
        const fs::path target = folder / (id + extension);
        std::error_code failed;
        // A symbolic link is tried first; where it fails, the file is copied instead, replacing
        // any existing target, and copy_file throws if that fails too.
        fs::create_symlink(source, target, failed);
        if (failed)
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    }
}

fs::path user_models_folder(const fs::path& local)
{
    // For example, a local value of /tmp/x gives /tmp/x/Pixelmere/plugins/sr/sr_lumaforge/models.
    return local / "Pixelmere" / "plugins" / "sr" / "sr_lumaforge" / "models";
}

void set_environment(const char* name, const char* value)
{
    // The wide value is held in a named string so that its buffer outlives the call; a null value
    // passes nullptr, which removes the variable.
    const std::wstring wide_value = value != nullptr ? widen(value) : std::wstring();
    SetEnvironmentVariableW(widen(name).c_str(), value != nullptr ? wide_value.c_str() : nullptr);
}

std::wstring widen(const std::string& text)
{
    std::wstring wide;
    for (size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length. For "é", bytes C3 A9: 0xC3 is below 0xE0, so
        // the length is 2, the code starts at 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
        int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        // A sequence cut short by the end of the text keeps only the bytes present; i then moves
        // past the end and the loop stops.
        for (int k = 1; k < length && i + k < text.size(); k++)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        wide.push_back(static_cast<wchar_t>(code));
        i += length;
    }
    return wide;
}

std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t w : text)
    {
        const uint32_t c = static_cast<uint32_t>(w);
        if (c < 0x80)
        {
            out.push_back(static_cast<char>(c));
        }
        else if (c < 0x800)
        {
            // Two bytes for code points below 0x800: 0xE9 becomes 0xC3 0xA9, the reverse of widen.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring backslashed(const std::wstring& path)
{
    std::wstring out = path;
    for (wchar_t& c : out)
    {
        if (c == L'/')
            c = L'\\';
    }
    return out;
}

#if !defined(_WIN32)
// The log is read as it stands, so callers clear it before the calls they want to see.
std::vector<std::wstring> probes()
{
    std::vector<std::wstring> out;
    for (const std::wstring& query : sr_platform::attribute_queries())
        out.push_back(backslashed(query));
    return out;
}
#endif

} // namespace test_files
