// A fresh folder per test, removed afterwards, with its path in both spellings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TestFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sr_platform_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = std::filesystem::canonical(pattern);
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The folder as the plug-in would name it: wide, with backslashes.
    std::wstring windows_root() const
    {
        std::wstring name;
        for (char c : root_.string())
            name += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
        return name;
    }

    std::filesystem::path root_;
};
