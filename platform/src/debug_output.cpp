// The debugger output: kept in memory for tests, and echoed to standard error
// when SR_DEBUG_OUTPUT_TO_STDERR is 1, since no debugger listens here.
#include "internal.h"

#include <sr_platform_test.h>

#include <cstdio>
#include <mutex>

namespace
{

std::mutex g_output_mutex;
std::vector<std::string> g_output;

bool echo_to_stderr()
{
    std::string value;
    return sr_platform::detail::read_environment("SR_DEBUG_OUTPUT_TO_STDERR", &value) && value == "1";
}

} // namespace

extern "C" void OutputDebugStringA(LPCSTR text)
{
    if (!text)
        return;
    const bool echo = echo_to_stderr();
    std::lock_guard<std::mutex> lock(g_output_mutex);
    g_output.emplace_back(text);
    if (echo)
    {
        fputs(text, stderr);
        fflush(stderr);
    }
}

namespace sr_platform
{

std::vector<std::string> debug_output()
{
    std::lock_guard<std::mutex> lock(g_output_mutex);
    return g_output;
}

void clear_debug_output()
{
    std::lock_guard<std::mutex> lock(g_output_mutex);
    g_output.clear();
}

} // namespace sr_platform
