// The five folders in which the plug-in looks for model files, observed
// through the file-attribute queries it makes on behalf of get_model_info.
#include "test_files.h"
#include "test_host.h"

#include <sr_platform_test.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using test_files::backslashed;
using test_files::TempDir;
using test_files::widen;

// Index handed to get_model_info; every expectation in this file ties it to the files named by
// kX4Plus.
constexpr uint32_t kX4PlusIndex = 6;
const std::wstring kX4Plus = L"realesrgan-x4plus";

// Turns a path into the widened, backslash-separated form in which the query log records folders,
// so expected and logged strings compare equal.
std::wstring folder_of(const fs::path& path)
{
    return backslashed(widen(path.string()));
}

std::wstring user_folder(const fs::path& local)
{
    // The per-user models folder the search is expected to derive from LOCALAPPDATA.
    return folder_of(local) + L"\\Pixelmere\\plugins\\sr\\sr_lumaforge\\models";
}

std::wstring plugin_folder(const fs::path& plugin)
{
    // canonical makes the plug-in path absolute before taking its folder, so the expected string
    // matches the full path that appears in the query log.
    return folder_of(fs::canonical(plugin).parent_path()) + L"\\models";
}

// The three folders under the host executable's folder, in the order they are expected to be
// probed.
std::vector<std::wstring> executable_folders(const std::wstring& executable_folder)
{
    return {executable_folder + L"\\plugins\\sr\\sr_lumaforge\\models", executable_folder + L"\\plugins\\models",
            executable_folder + L"\\models"};
}

std::wstring this_executable_folder()
{
    // GetModuleFileNameW with a null module gives this test program's own path; the text after the
    // last backslash is cut to leave its folder.
    std::vector<wchar_t> buffer(4096, L'\0');
    GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    const std::wstring name = backslashed(buffer.data());
    return name.substr(0, name.rfind(L'\\'));
}

// The queries a search for `id` makes when it probes `folders` in turn.
std::vector<std::wstring> probes_of(const std::vector<std::wstring>& folders, const std::wstring& id)
{
    std::vector<std::wstring> out;
    for (const std::wstring& folder : folders)
    {
        // Within each folder the .bin is expected to be queried before the .param.
        out.push_back(folder + L"\\" + id + L".bin");
        out.push_back(folder + L"\\" + id + L".param");
    }
    return out;
}

std::vector<std::string> narrowed(const std::vector<std::wstring>& lines)
{
    std::vector<std::string> out;
    for (const std::wstring& line : lines)
        out.push_back(test_files::narrow(line));
    return out;
}

// Installed flag and the probes of one get_model_info through `host`.
struct Search
{
    bool installed = false;
    std::vector<std::string> probes;
};

// Clears the log first so the probes returned are only those of this one get_model_info call; the
// returned ModelInfo is read without a null check.
Search search(TestHost& host, uint32_t index)
{
    sr_platform::clear_query_log();
    const ModelInfo* info = host.sr->get_model_info(index);
    Search result;
    result.installed = info->installed;
    result.probes = narrowed(test_files::probes());
    return result;
}

// A folder path of exactly `length` characters that begins with `base`.
std::string path_of_length(const fs::path& base, size_t length)
{
    // length must be at least base.string().size() + 1; the rest is padded with 'a' so the result
    // has exactly length characters. Example: base "/t" (2 chars) and length 6 gives "/t/aaa".
    std::string path = base.string() + "/";
    path.append(length - path.size(), 'a');
    return path;
}

// A copy of `file` at `target`, with its folders created.
void copy_to(const fs::path& file, const fs::path& target)
{
    fs::create_directories(target.parent_path());
    // overwrite_existing lets the same target be written again by a later case without failing.
    fs::copy_file(file, target, fs::copy_options::overwrite_existing);
}

class ModelSearch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test needs a loaded plug-in, so a host that failed to build stops the test before
        // it runs, with the host's error shown.
        ASSERT_TRUE(host.ok()) << host.error();
    }
    void TearDown() override
    {
        // Unsets LOCALAPPDATA after each test so no test sees a value set by another.
        test_files::set_environment("LOCALAPPDATA", nullptr);
    }

    TestHost& host = TestHost::built();
    TempDir temp;
};

// The local folder is never created and no model files exist, so all five folders are probed in
// order, per-user, plug-in, then the executable's three, and the model is reported as not
// installed.
TEST_F(ModelSearch, FiveFoldersInOrder)
{
    const fs::path local = temp.path() / "local";
    test_files::set_environment("LOCALAPPDATA", local.string().c_str());

    std::vector<std::wstring> folders = {user_folder(local), plugin_folder(built_plugin_path())};
    for (const std::wstring& folder : executable_folders(this_executable_folder()))
        folders.push_back(folder);

    const Search result = search(host, kX4PlusIndex);
    EXPECT_FALSE(result.installed);
    EXPECT_EQ(result.probes, narrowed(probes_of(folders, kX4Plus)));
}

TEST_F(ModelSearch, LocalAppDataThatIsMissingEmptyOrTooLong)
{
    struct Case
    {
        const char* what;
        bool set;
        size_t length; // 0 with set: the empty value
        bool used;
    };
    // Missing and empty values skip the per-user folder; 518 and 519 characters are used, 520 and
    // 600 are not, which places the limit at 519 characters of value.
    const Case cases[] = {
        {"missing", false, 0, false},         {"empty", true, 0, false},
        {"518 characters", true, 518, true},  {"519 characters", true, 519, true},
        {"520 characters", true, 520, false}, {"600 characters", true, 600, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A length of 0 yields the empty string; combined with set false it is passed as nullptr
        // to unset the variable.
        const std::string value = c.length != 0 ? path_of_length(temp.path(), c.length) : std::string();
        ASSERT_EQ(value.size(), c.length);
        test_files::set_environment("LOCALAPPDATA", c.set ? value.c_str() : nullptr);

        const Search result = search(host, kX4PlusIndex);
        ASSERT_FALSE(result.probes.empty());
        // When the value is not used the search starts at the plug-in folder, so its .bin is the
        // first query.
        const std::wstring first_folder = c.used ? user_folder(value) : plugin_folder(built_plugin_path());
        EXPECT_EQ(result.probes.front(), test_files::narrow(first_folder + L"\\" + kX4Plus + L".bin"));
    }
}

// A copy of the plug-in in a folder of the test's own, with model files
// arranged around it.
TEST_F(ModelSearch, PluginFolderWhenThePerUserFolderDoesNotQualify)
{
    struct Case
    {
        const char* what;
        bool user_bin_is_file;
        bool user_param_is_file;
        bool user_param_is_folder;
    };
    // The per-user folder qualifies only with both files present as regular files: a lone .bin, a
    // lone .param, or a folder bearing the .param name all send the search on to the plug-in
    // folder.
    const Case cases[] = {
        {"only the .bin", true, false, false},
        {"only the .param", false, true, false},
        {"a folder named like the .param", true, false, true},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets its own numbered root so files arranged by one case cannot satisfy the
        // next.
        const fs::path root = temp.path() / std::to_string(n++);
        const fs::path local = root / "local";
        const fs::path plugin = root / "plug" / "sr_lumaforge.pmk";
        copy_to(built_plugin_path(), plugin);
        test_files::touch_model_files(root / "plug" / "models", "realesrgan-x4plus");
        const fs::path user = test_files::user_models_folder(local);
        fs::create_directories(user);
        if (c.user_bin_is_file)
            test_files::write_file(user / "realesrgan-x4plus.bin", "");
        if (c.user_param_is_file)
            test_files::write_file(user / "realesrgan-x4plus.param", "");
        if (c.user_param_is_folder)
            fs::create_directories(user / "realesrgan-x4plus.param");
        test_files::set_environment("LOCALAPPDATA", local.string().c_str());

        // A separate host loads the copied plug-in, so its plug-in folder is root/plug/models,
        // where both model files were placed.
        TestHost copy(plugin.string());
        ASSERT_TRUE(copy.ok()) << copy.error();
        const Search result = search(copy, kX4PlusIndex);
        EXPECT_TRUE(result.installed);
        // The search ends at the plug-in folder because it holds both files, so none of the
        // executable's folders is queried.
        EXPECT_EQ(result.probes, narrowed(probes_of({user_folder(local), plugin_folder(plugin)}, kX4Plus)));
    }
}

TEST_F(ModelSearch, PluginNameCutTo519Characters)
{
    // The cut falls inside the last folder's name, so the folder searched is
    // its parent.
    const fs::path parent = temp.path() / std::string(200, 'd') / std::string(200, 'e');
    const fs::path plugin = parent / std::string(150, 'f') / "sr_lumaforge.pmk";
    // Example: with a 30-character temp path, parent is 432 characters and the 'f' folder ends at
    // 583, so character 519 falls inside the 'f' run and the truncated path's folder is parent.
    ASSERT_GE(plugin.string().size(), 520u);
    // Keeps parent plus its trailing separator inside the first 519 characters, so the cut path
    // still ends in a separator after parent.
    ASSERT_LT(parent.string().size() + 1, 519u);
    copy_to(built_plugin_path(), plugin);
    test_files::touch_model_files(parent / "models", "realesrgan-x4plus");

    TestHost copy(plugin.string());
    ASSERT_TRUE(copy.ok()) << copy.error();
    const Search result = search(copy, kX4PlusIndex);
    EXPECT_TRUE(result.installed);
    // Only parent\models is probed, and it holds both files, so the model is installed.
    EXPECT_EQ(result.probes, narrowed(probes_of({folder_of(parent) + L"\\models"}, kX4Plus)));
}

// The host executable's three folders, through a small host program copied
// to where each case needs it.
class ExecutableFolders : public ModelSearch
{
protected:
    // Copies the probe host program to executable, runs it with the built plug-in, the model
    // index, the local value and a report path, then reads the report: a first line "installed=1"
    // or not, and one probe per later line. A nonzero exit records a failure and returns an empty
    // result.
    Search run_probe_host(const fs::path& executable, const std::string& local)
    {
        copy_to(SR_PROBE_HOST_PATH, executable);
        const fs::path report = temp.path() / "report.txt";
        // Each path is wrapped in double quotes so spaces in temporary paths survive the shell.
        const std::string command = "\"" + executable.string() + "\" \"" + built_plugin_path() + "\" " +
                                    std::to_string(kX4PlusIndex) + " \"" + local + "\" \"" + report.string() + "\"";
        Search result;
        if (std::system(command.c_str()) != 0)
        {
            ADD_FAILURE() << "failed: " << command;
            return result;
        }
        std::ifstream in(report);
        std::string line;
        std::getline(in, line);
        result.installed = line == "installed=1";
        while (std::getline(in, line))
            result.probes.push_back(line);
        return result;
    }
};

TEST_F(ExecutableFolders, ProbedAfterThePluginFolder)
{
    const fs::path app = temp.path() / "app";
    test_files::touch_model_files(app / "models", "realesrgan-x4plus");

    // "-" is passed as the local value; the expected probes then start at the plug-in folder with
    // no per-user folder.
    const Search result = run_probe_host(app / "host", "-");
    EXPECT_TRUE(result.installed);
    std::vector<std::wstring> folders = {plugin_folder(built_plugin_path())};
    for (const std::wstring& folder : executable_folders(folder_of(app)))
        folders.push_back(folder);
    // The model sits only in app\models, the last executable folder, so all four folders are
    // probed before it is found.
    EXPECT_EQ(result.probes, narrowed(probes_of(folders, kX4Plus)));
}

TEST_F(ExecutableFolders, PerUserFolderWinsOverTheExecutables)
{
    const fs::path app = temp.path() / "app";
    const fs::path local = temp.path() / "local";
    test_files::touch_model_files(app / "models", "realesrgan-x4plus");
    test_files::touch_model_files(test_files::user_models_folder(local), "realesrgan-x4plus");

    const Search result = run_probe_host(app / "host", local.string());
    EXPECT_TRUE(result.installed);
    // The per-user folder holds both files, so it is the only folder probed even though app\models
    // also has them.
    EXPECT_EQ(result.probes, narrowed(probes_of({user_folder(local)}, kX4Plus)));
}

TEST_F(ExecutableFolders, UsedUpTo519Characters)
{
    const fs::path app = temp.path() / std::string(200, 'a') / std::string(200, 'b');
    const fs::path local = temp.path() / "local";
    test_files::touch_model_files(app / "models", "realesrgan-x4plus");

    // At 519 characters the executable path still yields its three folders and the model is found
    // in app\models; at 520 and 600 those folders are skipped and the model is not installed.
    for (size_t length : {519u, 520u, 600u})
    {
        SCOPED_TRACE(length);
        const std::string prefix = app.string() + "/";
        // The file name is padded with 'h' so the whole executable path has exactly length
        // characters.
        const fs::path executable = prefix + std::string(length - prefix.size(), 'h');
        ASSERT_EQ(executable.string().size(), length);

        const Search result = run_probe_host(executable, local.string());
        std::vector<std::wstring> folders = {user_folder(local), plugin_folder(built_plugin_path())};
        if (length < 520)
        {
            for (const std::wstring& folder : executable_folders(folder_of(app)))
                folders.push_back(folder);
        }
        EXPECT_EQ(result.installed, length < 520);
        EXPECT_EQ(result.probes, narrowed(probes_of(folders, kX4Plus)));
    }
}

} // namespace
