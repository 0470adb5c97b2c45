/*
 * Loads the plug-in library with the operating system's loader and then walks the plug-in's own
 * entry chain: it resolves pmk_init and pmk_shutdown, calls pmk_init for the descriptor, checks
 * the descriptor, and asks its query function for the interface. Each step runs only when the one
 * before it succeeded. The first failure writes error_ and stops, so ok() turns false while the
 * members filled by earlier steps keep their values. The library handle is not stored anywhere, so
 * nothing here ever unloads it.
 */
#include "plugin_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace
{

// The only part that knows the operating system's loader.
#if defined(_WIN32)
std::wstring widen(const std::string& text)
{
    // The first call passes no buffer and only measures the UTF-16 length. It returns 0 for empty
    // or invalid UTF-8, and then an empty string is returned.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

void* load_library(const std::string& path, std::string& error)
{
    // Going through the wide API lets a UTF-8 path with non-ASCII characters reach the loader
    // intact.
    HMODULE module = LoadLibraryW(widen(path).c_str());
    if (module == nullptr)
        error = "cannot load " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
}

void* find_export(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
void* load_library(const std::string& path, std::string& error)
{
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // the first call. RTLD_LOCAL keeps the plug-in's symbols out of later loads.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        // dlerror may return null, hence the fallback text.
        const char* reason = dlerror();
        error = "cannot load " + path + ": " + (reason ? reason : "unknown error");
    }
    return handle;
}

void* find_export(void* library, const char* name)
{
    return dlsym(library, name);
}
#endif

} // namespace

PluginLibrary::PluginLibrary(const std::string& path)
{
    void* library = load_library(path, error_);
    if (library == nullptr)
        return;
    pmk_init = reinterpret_cast<PmkInitFn>(find_export(library, "pmk_init"));
    pmk_shutdown = reinterpret_cast<PmkShutdownFn>(find_export(library, "pmk_shutdown"));
    if (pmk_init == nullptr || pmk_shutdown == nullptr)
    {
        error_ = path + " does not export pmk_init and pmk_shutdown";
        return;
    }
    // A pmk_init that reports success but leaves the descriptor null is refused as well.
    if (!pmk_init(&descriptor) || descriptor == nullptr)
    {
        error_ = "pmk_init of " + path + " refused";
        return;
    }
    // A descriptor shorter than this build's PluginDescriptor would have its later fields read
    // past its end, so it is rejected before any of them is used.
    if (descriptor->struct_size < sizeof(PluginDescriptor) || descriptor->query_interface == nullptr)
    {
        error_ = "the descriptor of " + path + " is too short or has no query function";
        return;
    }
    sr = static_cast<const SrInterface*>(descriptor->query_interface(SR_INTERFACE_ID, SR_INTERFACE_VERSION));
    if (sr == nullptr)
    {
        error_ = path + " offers no interface 1, version 0x20000";
        return;
    }
    // Here sr is already set, but ok() is false, so callers must not use it.
    if (sr->struct_size < sizeof(SrInterface))
        error_ = "the interface table of " + path + " is too short";
}
