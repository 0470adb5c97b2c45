#include "output_file.h"

#include "host_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

using host_platform::OutputTarget;
using host_platform::PathKind;

// How the picture reaches its file.
enum class Way
{
    refuse,   // before any work, for `reason`
    direct,   // a device or a pipe: written as it is, never removed
    replace,  // a complete new file moved over the old one (or into place) in one step
    in_place, // the file itself overwritten, once there is room for the whole picture
};

// The new picture's file until it is complete: beside the file it replaces
// (a rename does not cross file systems), named for this process alone, and
// short, so that any name the file system takes for the picture works.
std::string temporary_name(const std::string& target)
{
    const std::string name = ".lumaforge_host." + std::to_string(host_platform::process_id()) + ".tmp";
    return host_platform::in_folder(host_platform::folder_of(target), name);
}

struct Temporary
{
    std::string path;
    FILE* file = nullptr;
    int cause = 0; // errno when `file` is null
};

Temporary create_temporary(const std::string& target)
{
    Temporary temporary;
    temporary.path = temporary_name(target);
    temporary.file = host_platform::create_new_file(temporary.path);
    if (temporary.file == nullptr)
        temporary.cause = errno;
    return temporary;
}

void discard(Temporary& temporary)
{
    if (temporary.file == nullptr)
        return;
    std::fclose(temporary.file);
    temporary.file = nullptr;
    host_platform::remove_file(temporary.path);
}

std::string creation_error(const Temporary& temporary)
{
    const std::string folder = host_platform::folder_of(temporary.path);
    const PathKind kind = host_platform::path_kind(folder);
    if (kind == PathKind::none)
        return "there is no folder " + folder;
    if (kind != PathKind::folder)
        return folder + " is not a folder";
    if (temporary.cause == EEXIST)
        return temporary.path + " is in the way (left by an earlier run; remove it)";
    return "cannot create a file in " + folder + " (" + std::strerror(temporary.cause) + ")";
}

struct Plan
{
    Way way = Way::refuse;
    std::string target;  // the file written: the destination, or the one a link there names
    std::string reason;  // for Way::refuse
    Temporary temporary; // for Way::replace: created, with the old file's owner
};

// The one place that chooses how the picture reaches `path`. A new file moved
// over the old one keeps the old picture whole until the new one is complete,
// but it is a new file: it is used only where that changes nothing else. A
// file with a second name (which would keep the old picture), with what a new
// file does not take on, or whose owner and group a new file cannot be given,
// is written in place, as is a file in a folder where no new file can be made.
// A file the user has made read-only is refused, as cp refuses it.
Plan plan_output(const std::string& path)
{
    const OutputTarget target = host_platform::find_output_target(path);
    Plan plan;
    plan.target = target.path;
    switch (target.kind)
    {
    case PathKind::other:
        plan.way = Way::direct;
        return plan;
    case PathKind::folder:
        plan.reason = "it is a folder";
        return plan;
    case PathKind::file:
        if (target.read_only)
        {
            plan.reason = "it is read-only";
            return plan;
        }
        if (target.several_names || target.extras)
        {
            plan.way = Way::in_place;
            return plan;
        }
        break;
    case PathKind::none:
        break;
    }

    plan.temporary = create_temporary(target.path);
    const bool exists = target.kind == PathKind::file;
    if (plan.temporary.file != nullptr &&
        (!exists || host_platform::take_on_ownership(plan.temporary.file, target.path)))
    {
        plan.way = Way::replace;
        return plan;
    }
    discard(plan.temporary);
    if (exists)
        plan.way = Way::in_place;
    else
        plan.reason = creation_error(plan.temporary);
    return plan;
}

// Writes everything and closes `file`; false with errno set. `durable`: on
// the disk itself before it is closed.
bool write_all(FILE* file, const void* data, size_t size, bool durable)
{
    bool written = std::fwrite(data, 1, size, file) == size;
    if (written && durable)
        written = host_platform::flush_to_disk(file);
    int cause = written ? 0 : errno;
    const bool closed = std::fclose(file) == 0;
    if (!closed && cause == 0)
        cause = errno;
    if (written && closed)
        return true;
    errno = cause != 0 ? cause : EIO;
    return false;
}

bool write_directly(const std::string& path, const void* data, size_t size, std::string& cause)
{
    FILE* file = host_platform::open_file(path, "wb");
    if (file != nullptr && write_all(file, data, size, false))
        return true;
    cause = std::strerror(errno);
    return false;
}

bool write_replacement(Temporary& temporary, const std::string& target, const void* data, size_t size,
                       std::string& cause)
{
    FILE* file = temporary.file;
    temporary.file = nullptr; // closed by write_all, whatever happens
    if (!write_all(file, data, size, true))
        cause = std::strerror(errno);
    else if (host_platform::replace_file(temporary.path, target, cause))
        return true;
    host_platform::remove_file(temporary.path);
    return false;
}

} // namespace

bool check_output_path(const std::string& path, std::string& error)
{
    Plan plan = plan_output(path);
    discard(plan.temporary);
    if (plan.way != Way::refuse)
        return true;
    error = "cannot write " + path + ": " + plan.reason;
    return false;
}

bool write_output_file(const std::string& path, const void* data, size_t size, std::string& error)
{
    Plan plan = plan_output(path);
    std::string cause = plan.reason;
    bool written = false;
    switch (plan.way)
    {
    case Way::refuse:
        break;
    case Way::direct:
        written = write_directly(plan.target, data, size, cause);
        break;
    case Way::replace:
        written = write_replacement(plan.temporary, plan.target, data, size, cause);
        break;
    case Way::in_place:
        written = host_platform::write_in_place(plan.target, data, size, cause);
        break;
    }
    if (!written)
        error = "cannot write " + path + ": " + cause;
    return written;
}
