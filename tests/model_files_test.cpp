// find_model_files itself: what the host cannot hand it through the catalogue.
#include "test_files.h"

#include <model_search.h>
#include <sr_platform_test.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace
{

using test_files::TempDir;

// Runs the same checks for a null and an empty identifier: the call returns false, both outputs
// keep their prior text, and no environment variable is read and no file attribute is queried. The
// log is cleared inside the loop so each identifier is judged on its own queries.
TEST(FindModelFiles, NullOrEmptyIdentifierAsksNothing)
{
    // The cast makes the braced list deduce as const char*; nullptr alone has type std::nullptr_t
    // and would not combine with the string literal.
    for (const char* id : {static_cast<const char*>(nullptr), ""})
    {
        std::wstring param = L"kept.param";
        std::wstring bin = L"kept.bin";
        sr_platform::clear_query_log();
        EXPECT_FALSE(find_model_files(id, param, bin));
        EXPECT_EQ(param, L"kept.param");
        EXPECT_EQ(bin, L"kept.bin");
        EXPECT_TRUE(sr_platform::environment_reads().empty());
        EXPECT_TRUE(sr_platform::attribute_queries().empty());
    }
}

TEST(FindModelFiles, OutputsUntouchedWhenNothingIsFound)
{
    TempDir local;
    // LOCALAPPDATA points at an empty temporary folder, so the per-user search has a root but
    // finds no files for "nowhere-x2".
    test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
    std::wstring param = L"kept.param";
    std::wstring bin = L"kept.bin";
    EXPECT_FALSE(find_model_files("nowhere-x2", param, bin));
    EXPECT_EQ(param, L"kept.param");
    EXPECT_EQ(bin, L"kept.bin");
    // Unsets the variable again so later tests do not inherit this temporary path.
    test_files::set_environment("LOCALAPPDATA", nullptr);
}

// Bytes above 0x7F become U+FF80..U+FFFF, one code unit per byte.
TEST(FindModelFiles, HighBytesAreSignExtended)
{
    TempDir local;
    test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
    const std::wstring folder =
        test_files::backslashed(test_files::widen(test_files::user_models_folder(local.path()).string()));
    std::filesystem::create_directories(test_files::user_models_folder(local.path()));
    // 0xFFE9 is the byte 0xE9 read as a signed char (-23) and widened to 16 bits, the mapping the
    // comment above describes.
    const std::wstring base = folder + L"\\caf" + wchar_t(0xFFE9);
    for (const wchar_t* extension : {L".param", L".bin"})
    {
        FILE* file = _wfopen((base + extension).c_str(), L"wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }

    std::wstring param;
    std::wstring bin;
    sr_platform::clear_query_log();
    // The narrow id "caf" plus byte 0xE9 must reach the two files created above under their
    // sign-extended name.
    EXPECT_TRUE(find_model_files("caf\xE9", param, bin));
    EXPECT_EQ(test_files::backslashed(param), base + L".param");
    EXPECT_EQ(test_files::backslashed(bin), base + L".bin");
    // Only the per-user folder is probed, .bin before .param, because both files are found there.
    const std::vector<std::wstring> expected = {base + L".bin", base + L".param"};
    EXPECT_EQ(test_files::probes(), expected);
    test_files::set_environment("LOCALAPPDATA", nullptr);
}

} // namespace
