// Which environment variables and paths the plug-in asked about, so tests can
// see the order of a model search without a real file system layout.
#include "internal.h"

#include <sr_platform_test.h>

#include <mutex>

namespace
{

std::mutex g_log_mutex;
std::vector<std::wstring> g_environment_reads;
std::vector<std::wstring> g_attribute_queries;

std::wstring copy_of(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

} // namespace

namespace sr_platform
{
namespace detail
{

void log_environment_read(const wchar_t* name)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_environment_reads.push_back(copy_of(name));
}

void log_attribute_query(const wchar_t* path)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_attribute_queries.push_back(copy_of(path));
}

} // namespace detail

std::vector<std::wstring> environment_reads()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_environment_reads;
}

std::vector<std::wstring> attribute_queries()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_attribute_queries;
}

void clear_query_log()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_environment_reads.clear();
    g_attribute_queries.clear();
}

} // namespace sr_platform
