// The host's operating-system layer on Windows: a hardware Direct3D 11
// device, read-back through a staging texture, and the plug-in's
// OutputDebugStringA lines read through the system's DBWIN_BUFFER protocol
// (the one debug-output viewers use) while no debugger and no other viewer
// has them.
#include "host_platform.h"

#include <windows.h>
#include <d3d11.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{

std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    // The first one asks the plug-in to stop between tiles; a second one
    // falls through to the default handler, which ends the process.
    return g_interrupted.exchange(true) ? FALSE : TRUE;
}

std::wstring widen(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string narrow(const std::wstring& text)
{
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr, nullptr);
    return utf8;
}

// The system's own text for an error code, without its line break.
std::string system_message(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    if (message.empty())
        return "error " + std::to_string(code);
    return narrow(message);
}

std::string hresult_text(const char* what, HRESULT hr)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%s failed (HRESULT 0x%08lX)", what, static_cast<unsigned long>(hr));
    return text;
}

// The shared buffer of the DBWIN protocol: the writer's process id, then the text.
struct DbwinBuffer
{
    DWORD process_id;
    char text[4096 - sizeof(DWORD)];
};

// A line that the host writes itself after the plug-in's, so that it knows
// when the reader has seen everything written before it.
const char kFence[] = "lumaforge_host: end of plug-in output\n";

class DebugCapture
{
public:
    bool start()
    {
        if (IsDebuggerPresent())
            return false; // the debugger receives the lines instead
        mapping_ =
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DbwinBuffer), L"DBWIN_BUFFER");
        if (mapping_ == nullptr || GetLastError() == ERROR_ALREADY_EXISTS)
            return stop(); // another viewer has the output; leave it to that one
        buffer_ready_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
        data_ready_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
        if (buffer_ready_ == nullptr || data_ready_ == nullptr)
            return stop();
        view_ = static_cast<const DbwinBuffer*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
        if (view_ == nullptr)
            return stop();
        // Lives until the process ends: the writer side is every thread of it.
        std::thread(&DebugCapture::read_loop, this).detach();
        running_ = true;
        return true;
    }

    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        if (!running_)
            return taken;
        uint64_t expected;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            expected = ++fences_sent_;
        }
        OutputDebugStringA(kFence);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(2), [&] { return fences_seen_ >= expected; });
        taken.swap(lines_);
        return taken;
    }

private:
    bool stop()
    {
        if (view_ != nullptr)
            UnmapViewOfFile(view_);
        for (HANDLE handle : {mapping_, buffer_ready_, data_ready_})
            if (handle != nullptr)
                CloseHandle(handle);
        view_ = nullptr;
        mapping_ = buffer_ready_ = data_ready_ = nullptr;
        return false;
    }

    void read_loop()
    {
        const DWORD self = GetCurrentProcessId();
        for (;;)
        {
            SetEvent(buffer_ready_);
            if (WaitForSingleObject(data_ready_, INFINITE) != WAIT_OBJECT_0)
                return;
            if (view_->process_id != self)
                continue;
            const std::string text(view_->text, strnlen(view_->text, sizeof(view_->text)));
            std::lock_guard<std::mutex> lock(mutex_);
            if (text == kFence)
                ++fences_seen_;
            else
                lines_.push_back(text);
            changed_.notify_all();
        }
    }

    HANDLE mapping_ = nullptr;
    HANDLE buffer_ready_ = nullptr;
    HANDLE data_ready_ = nullptr;
    const DbwinBuffer* view_ = nullptr;
    bool running_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    uint64_t fences_sent_ = 0;
    uint64_t fences_seen_ = 0;
};

DebugCapture g_capture;

} // namespace

namespace host_platform
{

ID3D11Device* create_device(std::string& error)
{
    ID3D11Device* device = nullptr;
    const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                         &device, nullptr, nullptr);
    if (FAILED(hr))
    {
        error = hresult_text("D3D11CreateDevice", hr);
        return nullptr;
    }
    return device;
}

ID3D11Texture2D* create_texture(ID3D11Device* device, uint32_t width, uint32_t height, DXGI_FORMAT format,
                                const void* pixels, std::string& error)
{
    const D3D11_TEXTURE2D_DESC desc = texture_desc(width, height, format);
    // A default texture's first contents are not defined: give zeros.
    std::vector<uint8_t> zeros;
    if (pixels == nullptr)
    {
        zeros.assign(static_cast<size_t>(width) * height * 4, 0);
        pixels = zeros.data();
    }
    D3D11_SUBRESOURCE_DATA initial{};
    initial.pSysMem = pixels;
    initial.SysMemPitch = width * 4;
    ID3D11Texture2D* texture = nullptr;
    const HRESULT hr = device->CreateTexture2D(&desc, &initial, &texture);
    if (FAILED(hr))
    {
        error = hresult_text("CreateTexture2D", hr);
        return nullptr;
    }
    return texture;
}

bool read_texture(ID3D11Device* device, ID3D11Texture2D* texture, std::vector<uint8_t>& pixels, std::string& error)
{
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    HRESULT hr = device->CreateTexture2D(&desc, nullptr, &staging);
    if (FAILED(hr))
    {
        error = hresult_text("CreateTexture2D (staging)", hr);
        return false;
    }
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    context->CopyResource(staging, texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped);
    if (SUCCEEDED(hr))
    {
        const size_t row = static_cast<size_t>(desc.Width) * 4;
        pixels.resize(row * desc.Height);
        for (UINT y = 0; y < desc.Height; ++y)
            std::memcpy(pixels.data() + y * row, static_cast<const uint8_t*>(mapped.pData) + y * mapped.RowPitch, row);
        context->Unmap(staging, 0);
    }
    else
    {
        error = hresult_text("Map", hr);
    }
    context->Release();
    staging->Release();
    return SUCCEEDED(hr);
}

bool start_debug_capture()
{
    return g_capture.start();
}

std::vector<std::string> take_debug_lines()
{
    return g_capture.take();
}

void install_interrupt_handler()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted()
{
    return g_interrupted.load();
}

FILE* open_file(const std::string& path, const char* mode)
{
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

bool remove_file(const std::string& path)
{
    return DeleteFileW(widen(path).c_str()) != 0;
}

PathKind path_kind(const std::string& path)
{
    const std::wstring wide = widen(path);
    // Devices such as NUL and pipes are told apart only by an open handle.
    const HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
    {
        const DWORD type = GetFileType(handle);
        CloseHandle(handle);
        if (type != FILE_TYPE_DISK)
            return PathKind::other;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::none;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::folder : PathKind::file;
}

namespace
{

// The name of the file that `handle` is open on, links undone.
std::string final_path(HANDLE handle, const std::string& otherwise)
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= path.size())
        return otherwise;
    path.resize(length);
    return narrow(path);
}

// What a write to `path` creates, links followed: a link may name a file
// that is not there yet. The file is made to learn its name and removed again
// at once; `path` itself when it cannot be made. Called only when nothing
// opened at `path` a moment ago, so an empty file there is the one made here
// (Wine says a link's name is there already even when it made the file).
std::string name_to_create(const std::string& path)
{
    const HANDLE handle = CreateFileW(widen(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return path;
    const std::string name = final_path(handle, path);
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size) && size.QuadPart == 0)
    {
        FILE_DISPOSITION_INFO remove{};
        remove.DeleteFile = TRUE;
        SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof(remove));
    }
    CloseHandle(handle);
    return name;
}

} // namespace

OutputTarget find_output_target(const std::string& path)
{
    OutputTarget target;
    target.path = path;
    target.kind = path_kind(path);
    if (target.kind == PathKind::folder || target.kind == PathKind::other)
        return target;
    const HANDLE handle = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        const DWORD code = GetLastError();
        // Nothing there, or a link to a file not made yet.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        {
            target.kind = PathKind::none;
            target.path = name_to_create(path);
        }
        return target;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info))
    {
        target.path = final_path(handle, path);
        target.read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        target.several_names = info.nNumberOfLinks > 1;
    }
    CloseHandle(handle);
    return target;
}

FILE* create_new_file(const std::string& path)
{
    // _O_EXCL with _O_CREAT opens with CREATE_NEW.
    const int descriptor =
        _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (descriptor < 0)
        return nullptr;
    FILE* file = _fdopen(descriptor, "wb");
    if (file == nullptr)
    {
        const int cause = errno;
        _close(descriptor);
        DeleteFileW(widen(path).c_str());
        errno = cause;
    }
    return file;
}

bool take_on_ownership(FILE* file, const std::string& model)
{
    // ReplaceFileW keeps the replaced file's security and, where the file
    // system does, its attributes; they are given to the new file here as
    // well, so that they are kept where ReplaceFileW does not (Wine).
    const DWORD attributes = GetFileAttributesW(widen(model).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic)) != 0;
}

bool flush_to_disk(FILE* file)
{
    // _commit is FlushFileBuffers on the file's handle.
    return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

bool replace_file(const std::string& from, const std::string& to, std::string& error)
{
    const std::wstring wide_from = widen(from);
    const std::wstring wide_to = widen(to);
    const bool replacing = GetFileAttributesW(wide_to.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (replacing ? ReplaceFileW(wide_to.c_str(), wide_from.c_str(), nullptr, 0, nullptr, nullptr) != 0
                  : MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH) != 0)
        return true;
    DWORD code = GetLastError();
    // The old file is then gone and the new one still under its own name:
    // it is moved into place, as nothing is left to keep.
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
    {
        if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH))
            return true;
        code = GetLastError();
    }
    error = system_message(code);
    return false;
}

bool write_in_place(const std::string& path, const void* data, size_t size, std::string& error)
{
    // Opened as it is: the old picture stays whole until there is room for
    // the new one.
    const HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER old_end{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &old_end))
    {
        error = system_message(GetLastError());
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        return false;
    }
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    const auto set_end = [handle](LARGE_INTEGER at)
    { return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle); };
    // Growing the file allocates its room (the file systems of Windows make
    // no holes unless asked to): a full disk refuses it here, and the old
    // end is put back.
    bool ok = end.QuadPart <= old_end.QuadPart || set_end(end);
    DWORD code = ok ? 0 : GetLastError();
    if (!ok)
        set_end(old_end);
    ok = ok && SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
    const char* bytes = static_cast<const char*>(data);
    for (size_t done = 0; ok && done < size;)
    {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
        DWORD written = 0;
        ok = WriteFile(handle, bytes + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && set_end(end) && FlushFileBuffers(handle);
    if (!ok && code == 0)
        code = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    CloseHandle(handle);
    if (!ok)
        error = system_message(code);
    return ok;
}

unsigned long process_id()
{
    return GetCurrentProcessId();
}

std::string environment_variable(const char* name)
{
    const std::wstring wide_name = widen(name);
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), &value[0], static_cast<DWORD>(value.size()));
    if (length == 0 || length >= value.size())
        return std::string();
    value.resize(length);
    return narrow(value);
}

std::string absolute_path(const std::string& path)
{
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(widen(path).c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (length == 0 || length >= full.size())
        return path;
    full.resize(length);
    return narrow(full);
}

std::string executable_path()
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size())
        return std::string();
    path.resize(length);
    return narrow(path);
}

void prepare_console()
{
    SetConsoleOutputCP(CP_UTF8);
}

bool stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

} // namespace host_platform
