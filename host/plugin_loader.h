// Loads a sr_lumaforge.pmk at run time and reaches it the way the Pixelmere
// host does: the two exports, pmk_init for the descriptor, and the
// descriptor's query function for interface 1, version 0x20000. Nothing else
// of the library is looked up, so whatever uses this sees the plug-in exactly
// as the host sees it.
#pragma once

#include <abi.h>

#include <string>

class PluginLibrary
{
public:
    // Loads the library at `path` (UTF-8) and fills the members; on failure
    // ok() is false and error() says why. A library once loaded stays loaded
    // for the rest of the process: the inference library inside it does not
    // expect to be unloaded while its GPU instance may exist.
    explicit PluginLibrary(const std::string& path);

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
