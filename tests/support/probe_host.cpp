// A host program for searches that depend on the executable's own folder:
// tests copy it to a folder of their choosing, run it, and read back what it
// saw. Usage:
//   probe_host <plug-in path> <model index> <LOCALAPPDATA value, or - to unset> <report file>
// The report holds "installed=<0|1>" and then every file-attribute query the
// plug-in made, one per line, separators as backslashes.
#include "test_files.h"
#include "test_host.h"

#include <sr_platform_test.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: probe_host <plug-in> <model index> <LOCALAPPDATA|-> <report>\n");
        return 2;
    }
    const std::string local = argv[3];
    test_files::set_environment("LOCALAPPDATA", local == "-" ? nullptr : local.c_str());

    TestHost host(argv[1]);
    if (!host.ok())
    {
        std::fprintf(stderr, "%s\n", host.error().c_str());
        return 1;
    }
    sr_platform::clear_query_log();
    const ModelInfo* info = host.sr->get_model_info(static_cast<uint32_t>(std::atoi(argv[2])));
    std::ofstream report(argv[4], std::ios::binary | std::ios::trunc);
    report << "installed=" << (info != nullptr && info->installed ? 1 : 0) << '\n';
    for (const std::wstring& probe : test_files::probes())
        report << test_files::narrow(probe) << '\n';
    return report ? 0 : 1;
}
