// Module handles and file names. A module handle is the load address of an
// ELF object, which, like a Win32 HMODULE, stays the same for as long as the
// object is loaded and names it uniquely.
#include "internal.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>

namespace
{

using namespace sr_platform::detail;

// Load address of the executable: the object that holds its program headers.
void* executable_base()
{
    Dl_info info{};
    void* headers = reinterpret_cast<void*>(getauxval(AT_PHDR));
    if (!headers || !dladdr(headers, &info))
        return nullptr;
    return info.dli_fbase;
}

std::string real_path(const char* path)
{
    char resolved[PATH_MAX];
    if (!path || !realpath(path, resolved))
        return std::string();
    return resolved;
}

// Absolute file name of a module, or empty when the handle names no object.
std::string module_file_name(HMODULE module)
{
    void* executable = executable_base();
    if (!module || module == executable)
        return real_path("/proc/self/exe");
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(module), &info) || info.dli_fbase != reinterpret_cast<void*>(module))
        return std::string();
    return real_path(info.dli_fname);
}

} // namespace

extern "C" BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module)
{
    if (!module)
    {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    // Lookup by name is not needed by our code; only lookup by address is offered.
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS))
    {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info{};
    if (!module_name || !dladdr(reinterpret_cast<const void*>(module_name), &info) || !info.dli_fbase)
    {
        set_last_error(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // Objects are not reference counted through this handle, so with or
    // without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT nothing needs releasing.
    *module = reinterpret_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

extern "C" DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size)
{
    const std::string narrow = module_file_name(module);
    if (narrow.empty())
    {
        set_last_error(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::wstring name = to_utf16(narrow);
    for (wchar_t& c : name)
    {
        if (c == L'/')
            c = L'\\';
    }
    if (!buffer || size == 0)
    {
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const DWORD length = static_cast<DWORD>(name.size());
    if (length < size)
    {
        name.copy(buffer, length);
        buffer[length] = L'\0';
        return length;
    }
    // Cut to fit with the terminator, and say so by returning the full size.
    name.copy(buffer, size - 1);
    buffer[size - 1] = L'\0';
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return size;
}
