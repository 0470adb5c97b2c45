// What the stand-in host needs from its operating system, behind one small
// interface so that the program itself is the same everywhere: a Direct3D 11
// device with textures that can be filled and read back, the plug-in's
// debugger-output lines, Ctrl-C, the executable's own path, and what a file
// at the output is and the steps that write it (output_file.cpp chooses).
// host_platform_linux.cpp backs it with the in-memory Direct3D stand-in,
// host_platform_windows.cpp with the real Direct3D 11.
#pragma once

#include <d3d11.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host_platform
{

// A device with one reference, or null with `error` set.
ID3D11Device* create_device(std::string& error);

// What create_texture asks for on every system, so that the plug-in meets
// the same kind of texture everywhere: one level, one sample, default usage,
// readable by shaders.
inline D3D11_TEXTURE2D_DESC texture_desc(uint32_t width, uint32_t height, DXGI_FORMAT format)
{
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    return desc;
}

// A width x height texture of `format` that the plug-in may read and write,
// filled from packed rows of 4-byte pixels (zero-filled when pixels is null).
// Null with `error` set on failure.
ID3D11Texture2D* create_texture(ID3D11Device* device, uint32_t width, uint32_t height, DXGI_FORMAT format,
                                const void* pixels, std::string& error);

// The texture's pixels as packed rows of 4 bytes each.
bool read_texture(ID3D11Device* device, ID3D11Texture2D* texture, std::vector<uint8_t>& pixels, std::string& error);

// Starts collecting what this process writes to the debugger output; false
// when the system offers no way to read it here.
bool start_debug_capture();

// The debugger-output lines written since the last call, oldest first.
std::vector<std::string> take_debug_lines();

// After this, the first Ctrl-C sets the flag that interrupted() reads and the
// program carries on; a second one ends the program as usual.
void install_interrupt_handler();
bool interrupted();

// fopen for a UTF-8 path.
FILE* open_file(const std::string& path, const char* mode);

// Removes a file named by a UTF-8 path; false when it could not.
bool remove_file(const std::string& path);

// What lies at a path, links followed: nothing (or nothing that can be looked
// at), a regular file, a folder, or something else, such as a device or a pipe.
enum class PathKind
{
    none,
    file,
    folder,
    other,
};
PathKind path_kind(const std::string& path);

// The file that a write to a path reaches, and what of it decides how the
// host may write it.
struct OutputTarget
{
    // The path itself, or the file that a link there names, through every
    // link in turn; it need not exist yet (a link may name a file not made).
    std::string path;
    PathKind kind = PathKind::none;
    // For a regular file only:
    // one the user is not to write, as editors judge it: no write permission
    // for anyone (even for root, who could write it), or none for this user;
    // on Windows, the read-only attribute.
    bool read_only = false;
    // a hard link gives it another name
    bool several_names = false;
    // it has what a new file would not take on: extended attributes such as
    // an access list (never on Windows, where ReplaceFileW keeps them)
    bool extras = false;
};
OutputTarget find_output_target(const std::string& path);

// Creates the file `path` for writing, failing when anything is there
// already, so that whatever the host writes and may later remove is its own.
// Null with errno set on failure.
FILE* create_new_file(const std::string& path);

// Gives the new file `file` the owner, group and permissions of the file
// `model` (on Windows its attributes; ReplaceFileW keeps its security);
// false when this user may not.
bool take_on_ownership(FILE* file, const std::string& model);

// Flushes what was written to `file` to the disk itself, so that a power
// loss after a rename cannot leave the new name without its content.
bool flush_to_disk(FILE* file);

// Moves the complete file `from` over `to` in one step (`to` need not exist)
// and makes the move itself last; false with `error` set.
bool replace_file(const std::string& from, const std::string& to, std::string& error);

// Writes `size` bytes over the existing file `path`, which keeps everything
// but its content. Room for all of them is reserved first, so that a full
// disk fails the write before it changes a byte; false with `error` set.
bool write_in_place(const std::string& path, const void* data, size_t size, std::string& error);

// This process's identifier: a part of names that no other process uses.
unsigned long process_id();

// An environment variable's value (UTF-8); empty when it is not set.
std::string environment_variable(const char* name);

// The absolute form of a path as the system's loader reports it for a module
// loaded from there, links undone where that loader undoes them; the path
// unchanged when it cannot be resolved.
std::string absolute_path(const std::string& path);

// Folder separator of the system, and every character that separates folders
// in a path there.
#if defined(_WIN32)
constexpr char kSeparator = '\\';
constexpr char kSeparators[] = "\\/";
#else
constexpr char kSeparator = '/';
constexpr char kSeparators[] = "/";
#endif

// The folder part of a path; "." for a bare name.
inline std::string folder_of(const std::string& path)
{
    const size_t end = path.find_last_of(kSeparators);
    if (end == std::string::npos)
        return ".";
    return path.substr(0, end == 0 ? 1 : end);
}

// The path of `name` in `folder`.
inline std::string in_folder(const std::string& folder, const std::string& name)
{
    const bool separated = !folder.empty() && std::string(kSeparators).find(folder.back()) != std::string::npos;
    return separated ? folder + name : folder + kSeparator + name;
}

// Full path of the running executable (UTF-8), empty when unknown.
std::string executable_path();

// Lets the terminal show the UTF-8 texts of the catalogue.
void prepare_console();

// Whether standard error is an interactive terminal (progress bars go there).
bool stderr_is_terminal();

} // namespace host_platform
