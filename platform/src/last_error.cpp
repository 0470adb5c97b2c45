// Win32's per-thread last error, set by the calls of this stand-in that fail.
#include "internal.h"

namespace
{
thread_local DWORD t_last_error = 0;
}

namespace sr_platform
{
namespace detail
{

void set_last_error(DWORD error)
{
    t_last_error = error;
}

} // namespace detail
} // namespace sr_platform

extern "C" DWORD GetLastError(void)
{
    return t_last_error;
}
