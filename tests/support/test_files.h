// Temporary folders, model files and the path forms the plug-in uses, for
// tests that set up the folders it searches.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_files
{

// A fresh, empty folder below the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const
    {
        return path_;
    }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `file`, creating its folders.
void write_file(const std::filesystem::path& file, const std::string& bytes);

// Empty "<id>.param" and "<id>.bin" in `folder` (created when missing): the
// search only asks whether they exist.
void touch_model_files(const std::filesystem::path& folder, const std::string& id);

// Links (or, where links fail, copies) the real network `id` from the folder
// the build provides (SR_MODELS_DIR) into `folder`.
void provide_real_model(const std::filesystem::path& folder, const std::string& id);

// The folder the plug-in searches first, for LOCALAPPDATA set to `local`.
std::filesystem::path user_models_folder(const std::filesystem::path& local);

// Sets (or, with null, removes) an environment variable through the
// platform's SetEnvironmentVariableW, as a host process would.
void set_environment(const char* name, const char* value);

// ASCII/UTF-8 to UTF-16 code units and back, one code point per unit (the
// tests' paths and identifiers stay in the basic plane).
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

// `path` with every '/' turned into '\', as the plug-in writes its paths.
std::wstring backslashed(const std::wstring& path);

#if !defined(_WIN32)
// Every attribute query since the last clear, separators as backslashes (the
// platform stand-in keeps the log; Windows has none).
std::vector<std::wstring> probes();
#endif

} // namespace test_files
