// File-system calls with the Win32 results and last-error codes our code
// tests for.
#include "internal.h"

#include <sr_platform_test.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace sr_platform::detail;

// How many of the coming MoveFileExW calls fail with ERROR_ACCESS_DENIED before touching the file
// system; fail_next_move sets it and take_injected_failure counts it down.
std::atomic<int> g_moves_to_fail{0};

// The error a failed call on `path` reports, given the errno it failed with.
DWORD error_for(int error, const std::string& path)
{
    // Any errno not listed, such as EACCES, EPERM, EROFS or the one unlink gives for a folder,
    // ends in ERROR_ACCESS_DENIED.
    switch (error)
    {
    case ENOENT:
    {
        // Windows tells a missing file from a missing folder on the way to it.
        struct stat info;
        // For "a/b/c.txt", ERROR_FILE_NOT_FOUND if "a/b" exists, else ERROR_PATH_NOT_FOUND; a bare
        // name or "/c.txt" always gives a missing file.
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return ERROR_FILE_NOT_FOUND;
        const std::string parent = path.substr(0, slash);
        return stat(parent.c_str(), &info) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY:
        return ERROR_ALREADY_EXISTS;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

bool sync_parent_folder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // No slash means the current folder, a slash at 0 means the root, and "a/b" syncs "a".
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

} // namespace

extern "C" DWORD GetFileAttributesW(LPCWSTR path)
{
    // Logged before any check, so a null path also shows up in the query log.
    log_attribute_query(path);
    if (!path)
    {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string narrow = file_system_path(path);
    struct stat info;
    // stat follows symbolic links, and only the directory bit is kept; everything else reads as
    // FILE_ATTRIBUTE_NORMAL.
    if (stat(narrow.c_str(), &info) != 0)
    {
        set_last_error(error_for(errno, narrow));
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

extern "C" BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES /*attributes*/)
{
    if (!path)
    {
        set_last_error(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const std::string narrow = file_system_path(path);
    if (mkdir(narrow.c_str(), 0777) != 0)
    {
        const int error = errno;
        // Mapped here rather than by error_for: when mkdir reports ENOENT the missing piece is a
        // folder on the way, never the new folder itself.
        set_last_error(error == EEXIST                       ? ERROR_ALREADY_EXISTS
                       : error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                             : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags)
{
    // Checked before the arguments, so an injected failure is used up even by a call with null
    // paths.
    if (take_injected_failure(g_moves_to_fail))
    {
        set_last_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!existing || !replacement)
    {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string from = file_system_path(existing);
    const std::string to = file_system_path(replacement);
    struct stat source_info;
    // lstat, so a symbolic link is moved as itself and a link to a folder at the target is not
    // taken for a folder.
    if (lstat(from.c_str(), &source_info) != 0)
    {
        set_last_error(error_for(errno, from));
        return FALSE;
    }
    struct stat target_info;
    if (lstat(to.c_str(), &target_info) == 0)
    {
        // Win32 never replaces a folder; rename(2) would replace an empty one.
        if (S_ISDIR(target_info.st_mode))
        {
            set_last_error(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (!(flags & MOVEFILE_REPLACE_EXISTING))
        {
            set_last_error(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
    }
    // Without replacement, a target that appeared since the check must not be
    // overwritten; RENAME_NOREPLACE makes that atomic where the file system can.
    int result;
    if (flags & MOVEFILE_REPLACE_EXISTING)
    {
        result = rename(from.c_str(), to.c_str());
    }
    else
    {
        result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        // EINVAL or ENOSYS means RENAME_NOREPLACE is not offered here; plain rename follows, with
        // only the earlier lstat check keeping an existing target.
        if (result != 0 && (errno == EINVAL || errno == ENOSYS))
            result = rename(from.c_str(), to.c_str());
    }
    if (result != 0)
    {
        const int error = errno;
        // The source passed lstat, so ENOENT points at the target's side: "x/y/z" with no "x/y"
        // gives ERROR_PATH_NOT_FOUND. EEXIST from RENAME_NOREPLACE becomes ERROR_ALREADY_EXISTS.
        set_last_error(error == ENOENT ? error_for(error, to) : error_for(error, from));
        return FALSE;
    }
    // The rename is only durable once the folder that holds the new name is.
    if ((flags & MOVEFILE_WRITE_THROUGH) && !sync_parent_folder(to))
    {
        // The file has already moved when this failure is reported.
        set_last_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL DeleteFileW(LPCWSTR path)
{
    if (!path)
    {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string narrow = file_system_path(path);
    if (unlink(narrow.c_str()) != 0)
    {
        set_last_error(error_for(errno, narrow));
        return FALSE;
    }
    return TRUE;
}

namespace sr_platform
{

void fail_next_move(int count)
{
    // Replaces any count still left rather than adding to it; zero or a negative count stops
    // injected failures.
    g_moves_to_fail.store(count > 0 ? count : 0);
}

} // namespace sr_platform
