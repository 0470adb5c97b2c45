// The host's operating-system layer off Windows: Direct3D 11 comes from the
// in-memory stand-in that the plug-in links too, and the debugger output is
// the stand-in's capture of OutputDebugStringA.
#include "host_platform.h"

#include <sr_platform_test.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void on_interrupt(int)
{
    if (g_interrupted.exchange(true))
    {
        // A second Ctrl-C: the user does not want to wait for the current tile.
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
    }
}

} // namespace

namespace host_platform
{

ID3D11Device* create_device(std::string& error)
{
    ID3D11Device* device = sr_platform::create_device();
    if (device == nullptr)
        error = "cannot create the Direct3D device";
    return device;
}

ID3D11Texture2D* create_texture(ID3D11Device* device, uint32_t width, uint32_t height, DXGI_FORMAT format,
                                const void* pixels, std::string& error)
{
    const D3D11_TEXTURE2D_DESC desc = texture_desc(width, height, format);
    ID3D11Texture2D* texture = sr_platform::create_texture(device, desc, pixels);
    if (texture == nullptr)
        error = "cannot create a " + std::to_string(width) + "x" + std::to_string(height) + " texture";
    return texture;
}

bool read_texture(ID3D11Device*, ID3D11Texture2D* texture, std::vector<uint8_t>& pixels, std::string&)
{
    pixels = sr_platform::read_texture(texture);
    return true;
}

bool start_debug_capture()
{
    sr_platform::clear_debug_output();
    return true;
}

std::vector<std::string> take_debug_lines()
{
    std::vector<std::string> lines = sr_platform::debug_output();
    sr_platform::clear_debug_output();
    return lines;
}

void install_interrupt_handler()
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool interrupted()
{
    return g_interrupted.load();
}

FILE* open_file(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

bool remove_file(const std::string& path)
{
    return std::remove(path.c_str()) == 0;
}

PathKind path_kind(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return PathKind::none;
    if (S_ISREG(status.st_mode))
        return PathKind::file;
    return S_ISDIR(status.st_mode) ? PathKind::folder : PathKind::other;
}

FILE* create_new_file(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return nullptr;
    FILE* file = fdopen(descriptor, "wb");
    if (file == nullptr)
    {
        const int cause = errno;
        close(descriptor);
        unlink(path.c_str());
        errno = cause;
    }
    return file;
}

bool replace_file(const std::string& from, const std::string& to, std::string& error)
{
    // The new file would otherwise get the default permissions, which may
    // show a private picture to others.
    struct stat status;
    if (stat(to.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        chmod(from.c_str(), status.st_mode & 07777);
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    error = std::strerror(errno);
    return false;
}

unsigned long process_id()
{
    return static_cast<unsigned long>(getpid());
}

std::string environment_variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string absolute_path(const std::string& path)
{
    // The stand-in loader names modules by their resolved path, links undone.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return path;
    return resolved;
}

std::string executable_path()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return std::string();
    return std::string(path, static_cast<size_t>(length));
}

void prepare_console() {}

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

} // namespace host_platform
