// A stand-in for the Pixelmere host: loads a sr_lumaforge.pmk at run time and
// reaches it only as the host does, through pmk_init, the descriptor's query
// function and the interface table.
#pragma once

#include <abi.h>

#include <string>

class TestHost
{
public:
    // Loads the plug-in at `path` and fills descriptor and table; on failure
    // ok() is false and error() says why. A library once loaded stays loaded
    // for the rest of the process: the inference library inside it does not
    // expect to be unloaded while its GPU instance may exist.
    explicit TestHost(const std::string& path);

    // The plug-in of this build, loaded once per process.
    static TestHost& built();

    bool ok() const
    {
        return error_.empty();
    }
    const std::string& error() const
    {
        return error_;
    }

    PmkInitFn pmk_init = nullptr;
    PmkShutdownFn pmk_shutdown = nullptr;
    const PluginDescriptor* descriptor = nullptr; // from pmk_init
    const SrInterface* sr = nullptr;              // interface 1, version 0x20000

private:
    std::string error_;
};

// Path of this build's sr_lumaforge.pmk: the environment variable
// SR_PLUGIN_PATH when set, else the path the build compiled in.
std::string built_plugin_path();
