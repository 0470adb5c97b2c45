// What the stand-in's translation units share with each other and nobody else.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

// Not part of the library's interface.
#pragma GCC visibility push(hidden)

namespace sr_platform
{
namespace detail
{

// A wide Windows path as this file system spells it: UTF-16 code units to
// UTF-8 (a lone surrogate gets the three bytes of its value, so every wide
// name maps to exactly one byte name), every backslash turned into '/'.
std::string file_system_path(const wchar_t* path);

// UTF-16 code units in wchar_t elements to UTF-8, without touching separators.
std::string to_utf8(const wchar_t* text);

// UTF-8 bytes to UTF-16 code units, one per wchar_t; a byte that does not
// start or continue a valid sequence becomes U+FFFD.
std::wstring to_utf16(const std::string& text);

void set_last_error(DWORD error);

// getenv under the lock that SetEnvironmentVariableW takes, so a read never
// races a write from another thread. Empty when the variable is missing.
bool read_environment(const char* name, std::string* value);

// Uses up one of the failures a test asked for; true when there was one left.
// Several threads may take from the same count.
inline bool take_injected_failure(std::atomic<int>& remaining)
{
    int count = remaining.load();
    while (count > 0)
    {
        if (remaining.compare_exchange_weak(count, count - 1))
            return true;
    }
    return false;
}

void log_environment_read(const wchar_t* name);
void log_attribute_query(const wchar_t* path);

} // namespace detail
} // namespace sr_platform

#pragma GCC visibility pop
