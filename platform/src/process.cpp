// Process and thread identifiers.
#include <windows.h>
#include <process.h>

#include <unistd.h>

extern "C" DWORD GetCurrentProcessId(void)
{
    return static_cast<DWORD>(getpid());
}

extern "C" DWORD GetCurrentThreadId(void)
{
    // The kernel thread id: unique among live threads, and equal to GetCurrentProcessId on the
    // main thread.
    return static_cast<DWORD>(gettid());
}

extern "C" int _getpid(void)
{
    return static_cast<int>(getpid());
}
