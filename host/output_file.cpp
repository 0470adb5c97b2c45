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

// The file that the new picture replaces for `path`: the one it names, or
// the one that a link there leads to, so that the link keeps leading to the
// picture. Empty with `error` set when no file can go there.
std::string replaced_file(const std::string& path, PathKind kind, std::string& error)
{
    if (kind == PathKind::folder)
    {
        error = "cannot write " + path + ": it is a folder";
        return std::string();
    }
    return kind == PathKind::file ? host_platform::absolute_path(path) : path;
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
    const std::string target = replaced_file(path, kind, error);
    if (target.empty())
        return false;
    // The same file as the final write makes, made and removed at once: the
    // work must not run for an output that cannot be kept.
    const std::string temporary = temporary_name(target);
    FILE* file = host_platform::create_new_file(temporary);
    if (file == nullptr)
    {
        error = creation_error(path, temporary, errno);
        return false;
    }
    std::fclose(file);
    host_platform::remove_file(temporary);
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

    const std::string target = replaced_file(path, kind, error);
    if (target.empty())
        return false;
    const std::string temporary = temporary_name(target);
    FILE* file = host_platform::create_new_file(temporary);
    if (file == nullptr)
    {
        error = creation_error(path, temporary, errno);
        return false;
    }
    if (!write_all(file, data, size))
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        host_platform::remove_file(temporary);
        return false;
    }
    std::string cause;
    if (!host_platform::replace_file(temporary, target, cause))
    {
        error = "cannot write " + path + ": " + cause;
        host_platform::remove_file(temporary);
        return false;
    }
    return true;
}
