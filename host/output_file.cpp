#include "output_file.h"

#include "host_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

using host_platform::PathKind;

// The new picture's file until it is complete, beside the one it replaces
// (a rename does not cross file systems), named for this process alone.
std::string temporary_name(const std::string& target)
{
    return target + ".tmp." + std::to_string(host_platform::process_id());
}

std::string creation_error(const std::string& path, const std::string& temporary, int cause)
{
    const std::string folder = host_platform::folder_of(temporary);
    const PathKind kind = host_platform::path_kind(folder);
    if (kind == PathKind::none)
        return "cannot write " + path + ": there is no folder " + folder;
    if (kind != PathKind::folder)
        return "cannot write " + path + ": " + folder + " is not a folder";
    if (cause == EEXIST)
        return "cannot write " + path + ": " + temporary + " is in the way (left by an earlier run; remove it)";
    return "cannot write " + path + ": cannot create a file in " + folder + " (" + std::strerror(cause) + ")";
}

struct Temporary
{
    std::string target; // the file it replaces
    std::string path;
    FILE* file = nullptr;
};

// Creates the temporary file for a new picture at `path` (nothing there, or
// a regular file), beside the file it is to replace: the one `path` names,
// or the one that a link there leads to, so that the link keeps leading to
// the picture. Its `file` is null, with `error` set, when it cannot.
Temporary create_temporary(const std::string& path, PathKind kind, std::string& error)
{
    Temporary temporary;
    if (kind == PathKind::folder)
    {
        error = "cannot write " + path + ": it is a folder";
        return temporary;
    }
    temporary.target = kind == PathKind::file ? host_platform::absolute_path(path) : path;
    temporary.path = temporary_name(temporary.target);
    temporary.file = host_platform::create_new_file(temporary.path);
    if (temporary.file == nullptr)
        error = creation_error(path, temporary.path, errno);
    return temporary;
}

bool write_all(FILE* file, const void* data, size_t size)
{
    const bool written = std::fwrite(data, 1, size, file) == size;
    int cause = written ? 0 : errno;
    const bool closed = std::fclose(file) == 0;
    if (!closed && cause == 0)
        cause = errno;
    if (written && closed)
        return true;
    errno = cause != 0 ? cause : EIO;
    return false;
}

} // namespace

bool check_output_path(const std::string& path, std::string& error)
{
    const PathKind kind = host_platform::path_kind(path);
    if (kind == PathKind::other)
        return true;
    // The same file as the final write makes, made and removed at once: the
    // work must not run for an output that cannot be kept.
    const Temporary temporary = create_temporary(path, kind, error);
    if (temporary.file == nullptr)
        return false;
    std::fclose(temporary.file);
    host_platform::remove_file(temporary.path);
    return true;
}

bool write_output_file(const std::string& path, const void* data, size_t size, std::string& error)
{
    const PathKind kind = host_platform::path_kind(path);
    if (kind == PathKind::other)
    {
        FILE* file = host_platform::open_file(path, "wb");
        if (file == nullptr || !write_all(file, data, size))
        {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    const Temporary temporary = create_temporary(path, kind, error);
    if (temporary.file == nullptr)
        return false;
    if (!write_all(temporary.file, data, size))
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        host_platform::remove_file(temporary.path);
        return false;
    }
    std::string cause;
    if (!host_platform::replace_file(temporary.path, temporary.target, cause))
    {
        error = "cannot write " + path + ": " + cause;
        host_platform::remove_file(temporary.path);
        return false;
    }
    return true;
}
