/*
 * Supplies the plug-in loaded once per process and the path it is loaded from.
 */
#include "test_host.h"

#include <cstdlib>

TestHost& TestHost::built()
{
    static TestHost host(built_plugin_path());
    return host;
}

std::string built_plugin_path()
{
    const char* from_environment = std::getenv("SR_PLUGIN_PATH");
    // An empty value counts as unset.
    if (from_environment != nullptr && from_environment[0] != 0)
        return from_environment;
    return SR_PLUGIN_PATH;
}
