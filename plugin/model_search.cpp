#include "model_search.h"

#include "process_state.h"

#include <shlwapi.h>
#include <windows.h>

#include <gpu.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <mutex>

namespace
{

// Environment values and module names are read into buffers of this many
// UTF-16 code units; a value that needs all of them did not fit.
constexpr DWORD kQueryBufferSize = 520;

// Byte by byte, without a code page: each byte is sign-extended to 16 bits, so
// 0x80..0xFF become U+FF80..U+FFFF. wchar_t is wider than 16 bits outside
// Windows, hence the detour through the 16-bit types.
std::wstring widen_identifier(const char* id)
{
    std::wstring wide;
    for (const char* p = id; *p != 0; p++)
        wide.push_back(static_cast<wchar_t>(static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(*p)))));
    return wide;
}

bool is_regular_file(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace

std::wstring per_user_folder()
{
    wchar_t value[kQueryBufferSize];
    std::fill(value, value + kQueryBufferSize, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, kQueryBufferSize);
    if (length == 0 || length >= kQueryBufferSize)
        return std::wstring();
    return std::wstring(value, length) + L"\\Pixelmere\\plugins\\sr\\sr_lumaforge";
}

bool find_model_files(const char* id, std::wstring& param_path, std::wstring& bin_path)
{
    if (id == nullptr || id[0] == 0)
        return false;

    // Formed completely before the first probe.
    std::vector<std::wstring> folders;
    folders.reserve(5);
    wchar_t buffer[kQueryBufferSize];

    const std::wstring user_folder = per_user_folder();
    if (!user_folder.empty())
        folders.push_back(user_folder + L"\\models");

    // The plug-in's own module, found by the address of one of its functions.
    // A name cut to fit the buffer is still used: its folder is the best guess
    // there is.
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&select_gpu), &self) &&
        self != nullptr)
    {
        std::fill(buffer, buffer + kQueryBufferSize, L'\0');
        if (GetModuleFileNameW(self, buffer, kQueryBufferSize) != 0)
        {
            PathRemoveFileSpecW(buffer);
            if (std::wcslen(buffer) != 0)
                folders.push_back(std::wstring(buffer) + L"\\models");
        }
    }

    // The host executable's folder, only when its name fitted.
    std::fill(buffer, buffer + kQueryBufferSize, L'\0');
    const DWORD exe_length = GetModuleFileNameW(nullptr, buffer, kQueryBufferSize);
    if (exe_length >= 1 && exe_length < kQueryBufferSize)
    {
        PathRemoveFileSpecW(buffer);
        const std::wstring exe_folder(buffer);
        folders.push_back(exe_folder + L"\\plugins\\sr\\sr_lumaforge\\models");
        folders.push_back(exe_folder + L"\\plugins\\models");
        folders.push_back(exe_folder + L"\\models");
    }

    const std::wstring wide_id = widen_identifier(id);
    for (const std::wstring& folder : folders)
    {
        std::wstring bin = folder + L"\\" + wide_id + L".bin";
        std::wstring param = folder + L"\\" + wide_id + L".param";
        // Both queries are made, whatever the first one says.
        const DWORD bin_attributes = GetFileAttributesW(bin.c_str());
        const DWORD param_attributes = GetFileAttributesW(param.c_str());
        if (is_regular_file(bin_attributes) && is_regular_file(param_attributes))
        {
            param_path = std::move(param);
            bin_path = std::move(bin);
            return true;
        }
    }
    return false;
}

int choose_gpu(int gpu_count, int default_index, const std::vector<int>& types)
{
    if (gpu_count <= 0)
        return -1;
    for (size_t i = 0; i < types.size() && i < static_cast<size_t>(gpu_count); i++)
    {
        if (types[i] == 0)
            return static_cast<int>(i);
    }
    return default_index;
}

int select_gpu()
{
    ensure_gpu_instance();

    std::lock_guard<std::mutex> lock(g_process_mutex);
    const int count = ncnn::get_gpu_count();
    if (count <= 0)
        return -1;

    const int default_index = ncnn::get_default_gpu_index();
    std::vector<int> types;
    for (int i = 0; i < count; i++)
    {
        types.push_back(ncnn::get_gpu_info(i).type());
        if (types.back() == 0)
            break;
    }
    return choose_gpu(count, default_index, types);
}
