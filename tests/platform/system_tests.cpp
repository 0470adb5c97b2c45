// Environment, module names, path trimming, ids and the debugger output.
#include "test_folder.h"

#include <process.h>
#include <shlwapi.h>
#include <sr_platform_test.h>
#include <windows.h>

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace
{

// The one variable every environment case sets, reads back and finally removes.
const wchar_t kVariable[] = L"SR_PLATFORM_TEST_VALUE";
// Buffer size in characters for both Win32 calls below, so the longest value or name that fits
// with its terminator is 519 characters.
constexpr DWORD kBufferSize = 520;
// Filler for each buffer, so a test can tell which characters a call wrote and which it left
// alone.
constexpr wchar_t kUntouched = L'#';

// One environment case; expected_result is the length without the terminator when the value fits,
// and otherwise the size needed including the terminator.
struct EnvironmentCase
{
    const char* what;
    bool present;
    std::wstring value;
    DWORD expected_result;
    bool expect_copy;
};

TEST(Environment, LengthsFollowWin32)
{
    // Worked case: 519 characters plus terminator fill the 520 exactly and return 519, while 520
    // characters need 521 and are not copied.
    const std::vector<EnvironmentCase> cases = {
        {"fits with its terminator", true, std::wstring(519, L'v'), 519, true},
        {"one too long", true, std::wstring(520, L'v'), 521, false},
        {"far too long", true, std::wstring(700, L'v'), 701, false},
        {"short", true, L"C:\\Users\\me\\AppData\\Local", 25, true},
        // Lengths count UTF-16 code units: U+00E9 is one, U+1F600 two.
        {"non-ASCII", true, L"caf\u00E9\xD83D\xDE00", 6, true},
        {"empty", true, L"", 0, true},
        {"missing", false, L"", 0, false},
    };
    for (const EnvironmentCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Passing nullptr removes the variable, which is how the missing case is made.
        ASSERT_TRUE(SetEnvironmentVariableW(kVariable, c.present ? c.value.c_str() : nullptr));
        std::wstring buffer(kBufferSize, kUntouched);
        // Cleared on each pass so that environment_reads afterwards holds only this iteration's
        // lookup.
        sr_platform::clear_query_log();
        const DWORD result = GetEnvironmentVariableW(kVariable, buffer.data(), kBufferSize);
        EXPECT_EQ(result, c.expected_result);
        if (c.expect_copy)
        {
            EXPECT_EQ(buffer.substr(0, c.value.size()), c.value);
            EXPECT_EQ(buffer[c.value.size()], L'\0');
        }
        else
        {
            EXPECT_EQ(buffer, std::wstring(kBufferSize, kUntouched)) << "a value that does not fit is not written";
        }
        if (!c.present)
        {
            // The error code is checked only when the variable is absent, not for the cases that
            // fail because the value is too long.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
        }
        // Every case, found or not, must be logged as exactly one read of the variable.
        EXPECT_EQ(sr_platform::environment_reads(), std::vector<std::wstring>{kVariable});
    }
    // Removed so that later tests start without it.
    SetEnvironmentVariableW(kVariable, nullptr);
}

// The name a module path gets from GetModuleFileNameW: wide, with backslashes.
std::wstring windows_name(const std::string& path)
{
    // Each byte becomes one wide character, going through unsigned char so that bytes above 0x7F
    // are not sign-extended.
    std::wstring name;
    for (char c : path)
        name += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return name;
}

// Its address lies inside the test executable and is used to look up that module's handle.
int function_in_this_program()
{
    return 7;
}

TEST(Modules, AddressesOfOneObjectGiveOneHandleAndItsName)
{
    HMODULE by_function = nullptr;
    HMODULE by_data = nullptr;
    static const int data_in_this_program = 1;
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&function_in_this_program), &by_function));
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&data_in_this_program), &by_data));
    EXPECT_NE(by_function, nullptr);
    // A function and a static object from the same executable must resolve to one handle.
    EXPECT_EQ(by_function, by_data);

    // Canonical form resolves links, so this is the same absolute name the module lookup should
    // report.
    const std::wstring program = windows_name(std::filesystem::canonical("/proc/self/exe").string());
    // A null handle also asks for the executable's own name, so both handles must give the same
    // result.
    for (HMODULE module : {by_function, static_cast<HMODULE>(nullptr)})
    {
        std::wstring buffer(kBufferSize, L'\0');
        const DWORD length = GetModuleFileNameW(module, buffer.data(), kBufferSize);
        // The returned length excludes the terminator.
        ASSERT_EQ(length, program.size());
        EXPECT_EQ(buffer.c_str(), program);
    }

    // The platform library is an object of its own.
    HMODULE platform = nullptr;
    // The address of the library's own function lies in a different object from the executable, so
    // it must give a different handle.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   static_cast<LPCWSTR>(dlsym(RTLD_DEFAULT, "GetModuleFileNameW")), &platform));
    EXPECT_NE(platform, by_function);

    // A non-null sentinel proves that a failed lookup writes nullptr into the output.
    HMODULE by_name = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(GetModuleHandleExW(0, L"sr_platform", &by_name));
    EXPECT_EQ(by_name, nullptr);
}

using ModuleNames = TestFolder;

// A copy of the probe module whose absolute name has exactly `length` characters.
std::filesystem::path place_probe(const std::filesystem::path& root, size_t length)
{
    // Two 200-character folders make the path long enough to reach names of 519 to 521 characters.
    const std::filesystem::path folder = root / std::string(200, 'd') / std::string(200, 'e');
    std::filesystem::create_directories(folder);
    // Worked: with a 430-character folder, used is 430 + 1 separator + 3 for ".so" = 434, so a
    // 520-character name needs 86 'p's.
    const size_t used = folder.string().size() + 1 + std::string(".so").size();
    // Requires at least one 'p', since length - used would otherwise wrap around as size_t.
    EXPECT_LT(used, length);
    const std::filesystem::path file = folder / (std::string(length - used, 'p') + ".so");
    std::filesystem::copy_file(SR_PLATFORM_PROBE, file);
    EXPECT_EQ(file.string().size(), length);
    return file;
}

TEST_F(ModuleNames, CutAt520LikeWin32)
{
    struct Case
    {
        size_t name_length;
        DWORD expected_result;
    };
    // A 519-character name fits whole; 520 and 521 are both cut to 519 characters and return 520,
    // the buffer size.
    for (const Case& c : {Case{519, 519}, Case{520, 520}, Case{521, 520}})
    {
        SCOPED_TRACE(c.name_length);
        const std::filesystem::path file = place_probe(root_, c.name_length);
        // Each copy is loaded from its own path, so the name reported belongs to that copy.
        void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        void* probe = dlsym(library, "sr_platform_probe");
        ASSERT_NE(probe, nullptr);

        HMODULE module = nullptr;
        ASSERT_TRUE(
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(probe), &module));
        std::wstring buffer(kBufferSize, kUntouched);
        const DWORD result = GetModuleFileNameW(module, buffer.data(), kBufferSize);
        EXPECT_EQ(result, c.expected_result);
        // Expected name: the full name cut to 519 characters, which c_str() compares up to the
        // first terminator.
        const std::wstring expected = windows_name(file.string()).substr(0, kBufferSize - 1);
        EXPECT_EQ(buffer.c_str(), expected);
        // A truncated name is signalled by a result equal to the buffer size together with
        // ERROR_INSUFFICIENT_BUFFER.
        if (c.expected_result == kBufferSize)
        {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        }

        // Unloaded and deleted before the next case places a copy with a different name length.
        dlclose(library);
        std::filesystem::remove(file);
    }
}

TEST(PathRemoveFileSpec, TrimsTheLastComponentAsTheShellDoes)
{
    struct Case
    {
        const wchar_t* path;
        const wchar_t* expected;
        BOOL removed;
    };
    // Roots such as "C:\\", "C:", "\\" and the empty string stay unchanged and return FALSE, and
    // forward slashes count as separators just as backslashes do.
    const Case cases[] = {
        {L"C:\\Program Files\\Pixelmere\\sr_lumaforge.pmk", L"C:\\Program Files\\Pixelmere", TRUE},
        {L"C:\\host.exe", L"C:\\", TRUE},
        {L"C:\\", L"C:\\", FALSE},
        {L"C:", L"C:", FALSE},
        {L"C:file", L"C:", TRUE},
        {L"\\foo", L"\\", TRUE},
        {L"\\", L"\\", FALSE},
        {L"\\\\server\\share", L"\\\\server", TRUE},
        {L"\\\\server", L"\\\\", TRUE},
        {L"foo", L"", TRUE},
        {L"", L"", FALSE},
        {L"dir\\", L"dir", TRUE},
        {L"/usr/lib/sr_lumaforge.pmk", L"/usr/lib", TRUE},
        {L"/mixed\\and/slash", L"/mixed\\and", TRUE},
        {L"/top", L"/", TRUE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
        std::wstring buffer = c.path;
        // Makes the terminator part of the string's own size, so a write at the old end stays
        // inside the buffer.
        buffer.push_back(L'\0');
        EXPECT_EQ(PathRemoveFileSpecW(buffer.data()), c.removed);
        // c_str() stops at the terminator the call writes, because the string itself keeps its old
        // size.
        EXPECT_EQ(std::wstring(buffer.c_str()), c.expected);
    }
    EXPECT_FALSE(PathRemoveFileSpecW(nullptr));
}

TEST(Identifiers, ProcessAndThread)
{
    // The Win32 and CRT process ids must both equal the POSIX pid.
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    EXPECT_EQ(_getpid(), getpid());
    const DWORD main_thread = GetCurrentThreadId();
    DWORD other_thread = main_thread;
    // The join comes before the read, so other_thread is never read while the thread can still
    // write it.
    std::thread([&] { other_thread = GetCurrentThreadId(); }).join();
    EXPECT_NE(other_thread, main_thread);
}

TEST(StringCompare, IgnoresAsciiCaseOnly)
{
    EXPECT_EQ(_stricmp("zh-CN", "ZH-cn"), 0);
    EXPECT_EQ(_stricmp("", ""), 0);
    // 'j' sorts before 'z' once case is ignored, and a string that is a prefix of another sorts
    // first.
    EXPECT_LT(_stricmp("ja-JP", "zh-CN"), 0);
    EXPECT_GT(_stricmp("zh-TW", "ZH-CN"), 0);
    EXPECT_LT(_stricmp("zh", "zh-CN"), 0);
    // Lower-cased before comparing: '_' (0x5F) sorts before 'a', though after 'A'.
    EXPECT_LT(_stricmp("_", "A"), 0);
    // Bytes above ASCII are compared as they are, unsigned.
    EXPECT_NE(_stricmp("\xC3\xA9", "\xC3\x89"), 0);
    // Only as an unsigned byte does 0xE9 compare above 'a' (0x61).
    EXPECT_GT(_stricmp("\xE9", "a"), 0);
}

TEST(DebugOutput, KeepsEveryCallFromEveryThread)
{
    // Cleared first, so the count below sees only this test's output.
    sr_platform::clear_debug_output();
    OutputDebugStringA("[PMK-SR] first\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        // Four threads of 100 lines each, plus the first line, give the 401 entries checked below.
        threads.emplace_back(
            []
            {
                for (int i = 0; i < 100; ++i)
                    OutputDebugStringA("line\n");
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<std::string> output = sr_platform::debug_output();
    // ASSERT stops the test before output[0] is indexed on a short list.
    ASSERT_EQ(output.size(), 401u);
    // This line is written before any thread starts, so it must be the first entry.
    EXPECT_EQ(output[0], "[PMK-SR] first\n");
    EXPECT_EQ(std::count(output.begin(), output.end(), std::string("line\n")), 400);
    sr_platform::clear_debug_output();
    EXPECT_TRUE(sr_platform::debug_output().empty());
}

} // namespace
