// The wide-character file calls and the case-blind compare of the Microsoft
// C runtime.
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace sr_platform::detail;

namespace
{

// Opens like fopen, except that a folder is refused as the Microsoft runtime
// refuses it (here fopen would open it for reading and fail at the first read).
FILE* open_file(const wchar_t* path, const wchar_t* mode)
{
    if (!path || !mode || !*mode)
    {
        errno = EINVAL;
        return nullptr;
    }
    FILE* stream = fopen(file_system_path(path).c_str(), to_utf8(mode).c_str());
    if (!stream)
        return nullptr;
    struct stat info;
    if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode))
    {
        fclose(stream);
        errno = EACCES;
        return nullptr;
    }
    return stream;
}

} // namespace

extern "C" FILE* _wfopen(const wchar_t* path, const wchar_t* mode)
{
    return open_file(path, mode);
}

extern "C" errno_t _wfopen_s(FILE** stream, const wchar_t* path, const wchar_t* mode)
{
    if (!stream)
        return EINVAL;
    *stream = open_file(path, mode);
    if (*stream)
        return 0;
    return errno != 0 ? errno : EINVAL;
}

extern "C" int _wremove(const wchar_t* path)
{
    if (!path)
    {
        errno = EINVAL;
        return -1;
    }
    // Like the Microsoft runtime, this removes files only, never folders.
    if (unlink(file_system_path(path).c_str()) != 0)
    {
        if (errno == EISDIR || errno == EPERM)
            errno = EACCES;
        return -1;
    }
    return 0;
}

extern "C" int _stricmp(const char* a, const char* b)
{
    if (!a || !b)
    {
        errno = EINVAL;
        return INT_MAX;
    }
    for (;; ++a, ++b)
    {
        int ca = static_cast<unsigned char>(*a);
        int cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}
