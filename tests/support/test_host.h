// The tests' view of the plug-in: the host's own loader, so that tests reach
// sr_lumaforge.pmk exactly as the Pixelmere host does (pmk_init, the
// descriptor's query function and the interface table), plus this build's
// plug-in loaded once per process.
#pragma once

#include <plugin_loader.h>

#include <string>

class TestHost : public PluginLibrary
{
public:
    using PluginLibrary::PluginLibrary;

    // The plug-in of this build, loaded once per process.
    static TestHost& built();
};

// Path of this build's sr_lumaforge.pmk: the environment variable
// SR_PLUGIN_PATH when set, else the path the build compiled in.
std::string built_plugin_path();
