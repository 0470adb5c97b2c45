#include "test_host.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace
{

// The only part that knows the operating system's loader.
void* load_library(const std::string& path, std::string& error)
{
#if defined(_WIN32)
    std::wstring wide(path.begin(), path.end());
    HMODULE module = LoadLibraryW(wide.c_str());
    if (module == nullptr)
        error = "LoadLibraryW failed for " + path;
    return module;
#else
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        error = dlerror();
    return handle;
#endif
}

void* find_export(void* library, const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

} // namespace

TestHost::TestHost(const std::string& path)
{
    void* library = load_library(path, error_);
    if (library == nullptr)
        return;
    pmk_init = reinterpret_cast<PmkInitFn>(find_export(library, "pmk_init"));
    pmk_shutdown = reinterpret_cast<PmkShutdownFn>(find_export(library, "pmk_shutdown"));
    if (pmk_init == nullptr || pmk_shutdown == nullptr)
    {
        error_ = "pmk_init or pmk_shutdown is not exported by " + path;
        return;
    }
    if (!pmk_init(&descriptor) || descriptor == nullptr)
    {
        error_ = "pmk_init refused";
        return;
    }
    sr = static_cast<const SrInterface*>(descriptor->query_interface(1, 0x20000));
    if (sr == nullptr)
        error_ = "query_interface gave no table for interface 1, version 0x20000";
}

TestHost& TestHost::built()
{
    static TestHost host(built_plugin_path());
    return host;
}

std::string built_plugin_path()
{
    const char* from_environment = std::getenv("SR_PLUGIN_PATH");
    if (from_environment != nullptr && from_environment[0] != 0)
        return from_environment;
    return SR_PLUGIN_PATH;
}
