// Environment variables with Win32's length rules. Lengths count UTF-16 code
// units, as the plug-in's buffers do.
#include "internal.h"

#include <cstdlib>
#include <mutex>

namespace
{

// getenv and setenv are not safe against each other across threads.
std::mutex g_environment_mutex;

} // namespace

namespace sr_platform
{
namespace detail
{

bool read_environment(const char* name, std::string* value)
{
    std::lock_guard<std::mutex> lock(g_environment_mutex);
    const char* found = getenv(name);
    if (!found)
        return false;
    *value = found;
    return true;
}

} // namespace detail
} // namespace sr_platform

using namespace sr_platform::detail;

extern "C" DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    log_environment_read(name);
    if (!name || !*name)
    {
        set_last_error(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::string narrow;
    if (!read_environment(to_utf8(name).c_str(), &narrow))
    {
        set_last_error(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::wstring value = to_utf16(narrow);
    const DWORD length = static_cast<DWORD>(value.size());
    if (length < size && buffer)
    {
        value.copy(buffer, length);
        buffer[length] = L'\0';
        if (length == 0)
            set_last_error(0);
        return length;
    }
    // Too small: the size needed, terminator included, and nothing written.
    return length + 1;
}

extern "C" BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value)
{
    if (!name || !*name || wcschr(name, L'='))
    {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string narrow_name = to_utf8(name);
    std::lock_guard<std::mutex> lock(g_environment_mutex);
    const int result = value ? setenv(narrow_name.c_str(), to_utf8(value).c_str(), 1) : unsetenv(narrow_name.c_str());
    if (result != 0)
    {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
