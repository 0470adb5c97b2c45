// Wide paths on this file system, and the Win32 results of the file calls.
#include "test_folder.h"

#include <sr_platform_test.h>
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

using Files = TestFolder;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string content_of(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::filesystem::path& file, const std::string& bytes)
{
    // A temporary stream that truncates any existing file. Binary mode keeps the bytes exactly as
    // given.
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST_F(Files, WideNamesMapToUtf8WithSlashes)
{
    struct Case
    {
        std::wstring wide;   // below the test folder, backslashes as separators
        std::string on_disk; // the same name as this file system holds it
    };
    const std::vector<Case> cases = {
        {L"plain.bin", "plain.bin"},
        {L"sub\\inner.param", "sub/inner.param"},
        // A byte 0xE9 of a model name widened by sign extension.
        {L"model-\xFFE9.bin", "model-\xEF\xBF\xA9.bin"},
        {L"caf\u00E9.bin", "caf\xC3\xA9.bin"},
        // A surrogate pair is one character: U+1F600.
        {L"smile-\xD83D\xDE00.bin", "smile-\xF0\x9F\x98\x80.bin"},
    };
    // The sub folder must exist before sub\inner.param can be created in it.
    ASSERT_TRUE(CreateDirectoryW((windows_root() + L"\\sub").c_str(), nullptr));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.on_disk);
        const std::wstring wide = windows_root() + L"\\" + c.wide;
        FILE* stream = nullptr;
        ASSERT_EQ(_wfopen_s(&stream, wide.c_str(), L"wb"), 0);
        ASSERT_NE(stream, nullptr);
        fputs("x", stream);
        fclose(stream);
        // Reading through the UTF-8, slash-separated name shows the wide name was converted when
        // the file was created.
        EXPECT_EQ(content_of(root_ / c.on_disk), "x");

        // The log is cleared so that only the following attribute query is recorded.
        sr_platform::clear_query_log();
        EXPECT_EQ(GetFileAttributesW(wide.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
        // The query log keeps the wide path exactly as passed, backslashes included.
        EXPECT_EQ(sr_platform::attribute_queries(), std::vector<std::wstring>{wide});

        EXPECT_EQ(_wremove(wide.c_str()), 0);
        EXPECT_FALSE(std::filesystem::exists(root_ / c.on_disk));
        EXPECT_EQ(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(GetFileAttributesW((windows_root() + L"\\sub").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(Files, OpeningRefusesFoldersAndMissingFiles)
{
    const std::wstring folder = windows_root();
    EXPECT_EQ(_wfopen(folder.c_str(), L"rb"), nullptr);
    // The stream is preset to non-null so the test can see _wfopen_s clear it on failure.
    FILE* stream = reinterpret_cast<FILE*>(1);
    EXPECT_NE(_wfopen_s(&stream, folder.c_str(), L"rb"), 0);
    EXPECT_EQ(stream, nullptr);
    stream = reinterpret_cast<FILE*>(1);
    // A missing file must give ENOENT exactly, while a folder only needs to give some nonzero
    // error.
    EXPECT_EQ(_wfopen_s(&stream, (folder + L"\\missing.bin").c_str(), L"rb"), ENOENT);
    EXPECT_EQ(stream, nullptr);
    // Removing a folder through _wremove fails and leaves the folder in place.
    EXPECT_NE(_wremove(folder.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root_));
}

TEST_F(Files, CreateDirectoryReportsWin32Errors)
{
    const std::wstring folder = windows_root() + L"\\Pixelmere";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "Pixelmere"));

    struct Case
    {
        std::wstring path;
        DWORD error;
    };
    write_file(root_ / "file", "x");
    // An existing folder or file both give ERROR_ALREADY_EXISTS. A missing parent, or a parent
    // that is a file, gives ERROR_PATH_NOT_FOUND.
    const std::vector<Case> cases = {
        {folder, ERROR_ALREADY_EXISTS},
        {windows_root() + L"\\file", ERROR_ALREADY_EXISTS},
        {windows_root() + L"\\missing\\child", ERROR_PATH_NOT_FOUND},
        {windows_root() + L"\\file\\child", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.path));
        EXPECT_FALSE(CreateDirectoryW(c.path.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }

    // The last error belongs to the thread that failed.
    DWORD other_thread_error = 0;
    std::thread(
        [&]
        {
            CreateDirectoryW((windows_root() + L"\\missing\\child").c_str(), nullptr);
            other_thread_error = GetLastError();
        })
        .join();
    EXPECT_EQ(other_thread_error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The main thread's value here is the one left by the last loop case, which has the same code.
    // The next call then sets a different code on this thread.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CreateDirectoryW(folder.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST_F(Files, MoveFileExReplacesOnlyWhenAsked)
{
    struct Case
    {
        const char* what;
        bool target_exists;
        bool target_is_folder;
        DWORD flags;
        BOOL moved;
        DWORD error;
    };
    const Case cases[] = {
        {"new name", false, false, 0, TRUE, 0},
        {"replace", true, false, MOVEFILE_REPLACE_EXISTING, TRUE, 0},
        {"replace and write through", true, false, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, TRUE, 0},
        {"existing target without replace", true, false, 0, FALSE, ERROR_ALREADY_EXISTS},
        {"folder target", true, true, MOVEFILE_REPLACE_EXISTING, FALSE, ERROR_ACCESS_DENIED},
    };
    // A temporary name next to the target, the shape of a write-then-rename save.
    const std::filesystem::path source = root_ / "cache.bin.tmp.1.1";
    const std::filesystem::path target = root_ / "cache.bin";
    const std::wstring wide_source = windows_root() + L"\\cache.bin.tmp.1.1";
    const std::wstring wide_target = windows_root() + L"\\cache.bin";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // remove_all clears whatever the previous case left as the target, whether a file or a
        // folder.
        std::filesystem::remove_all(target);
        write_file(source, "new");
        if (c.target_is_folder)
            std::filesystem::create_directory(target);
        else if (c.target_exists)
            write_file(target, "old");

        EXPECT_EQ(MoveFileExW(wide_source.c_str(), wide_target.c_str(), c.flags), c.moved);
        if (c.moved)
        {
            EXPECT_EQ(content_of(target), "new");
            EXPECT_FALSE(std::filesystem::exists(source));
        }
        else
        {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(content_of(source), "new");
            if (!c.target_is_folder)
            {
                EXPECT_EQ(content_of(target), "old");
            }
            else
            {
                // A failed move onto a folder must leave the folder empty and the source unmoved.
                EXPECT_TRUE(std::filesystem::is_empty(target));
            }
        }
        // The source is removed so that the next case writes it afresh.
        std::filesystem::remove(source);
    }

    // The source was removed by the last case, so even with replace allowed the move reports
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(MoveFileExW(wide_source.c_str(), wide_target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, InjectedMoveFailuresLeaveBothFiles)
{
    const std::filesystem::path source = root_ / "a.tmp";
    const std::filesystem::path target = root_ / "a.bin";
    write_file(source, "new");
    write_file(target, "old");
    const std::wstring from = windows_root() + L"\\a.tmp";
    const std::wstring to = windows_root() + L"\\a.bin";

    // The next two moves fail with ERROR_ACCESS_DENIED, and both files keep their contents. The
    // third move succeeds.
    sr_platform::fail_next_move(2);
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(content_of(source), "new");
        EXPECT_EQ(content_of(target), "old");
    }
    EXPECT_TRUE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(content_of(target), "new");

    EXPECT_TRUE(DeleteFileW(to.c_str()));
    EXPECT_FALSE(std::filesystem::exists(target));
    // A second delete of the same file fails and reports ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(DeleteFileW(to.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

} // namespace
