// The host's operating-system layer off Windows: Direct3D 11 comes from the
// in-memory stand-in that the plug-in links too, and the debugger output is
// the stand-in's capture of OutputDebugStringA.
#include "host_platform.h"

#include <sr_platform_test.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

namespace
{

// The name that `path` leads to through every symbolic link in turn, whether
// a file is there or not.
std::string link_end(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) // the kernel's own limit
    {
        char next[PATH_MAX];
        const ssize_t length = readlink(current.c_str(), next, sizeof(next));
        if (length <= 0 || static_cast<size_t>(length) == sizeof(next))
            break;
        const std::string named(next, static_cast<size_t>(length));
        current = named[0] == '/' ? named : in_folder(folder_of(current), named);
    }
    return current;
}

// Extended attributes that a new file in the same folder does not take on.
// The security label is left out: the system gives the new file its own.
bool has_extras(const std::string& path)
{
    std::vector<char> names(static_cast<size_t>(std::max<ssize_t>(listxattr(path.c_str(), nullptr, 0), 0)));
    const ssize_t length = names.empty() ? 0 : listxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1)
        if (std::strcmp(names.data() + at, "security.selinux") != 0)
            return true;
    return false;
}

} // namespace

OutputTarget find_output_target(const std::string& path)
{
    OutputTarget target;
    target.path = link_end(path);
    struct stat status;
    if (stat(target.path.c_str(), &status) != 0)
        return target;
    if (!S_ISREG(status.st_mode))
    {
        target.kind = S_ISDIR(status.st_mode) ? PathKind::folder : PathKind::other;
        return target;
    }
    target.kind = PathKind::file;
    target.read_only = (status.st_mode & 0222) == 0 || faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0;
    target.several_names = status.st_nlink > 1;
    target.extras = has_extras(target.path);
    return target;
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

bool take_on_ownership(FILE* file, const std::string& model)
{
    struct stat old;
    struct stat now;
    const int descriptor = fileno(file);
    if (stat(model.c_str(), &old) != 0 || fstat(descriptor, &now) != 0)
        return false;
    // Only root, or the owner giving a group of their own, may change them.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(descriptor, old.st_uid, old.st_gid) != 0)
        return false;
    // After the owner: a change of owner clears the set-id bits.
    return fchmod(descriptor, old.st_mode & 07777) == 0;
}

bool flush_to_disk(FILE* file)
{
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool replace_file(const std::string& from, const std::string& to, std::string& error)
{
    if (rename(from.c_str(), to.c_str()) != 0)
    {
        error = std::strerror(errno);
        return false;
    }
    // The rename is an entry of the folder, on the disk once the folder is.
    // It has happened either way, so a folder that cannot be flushed fails
    // nothing.
    const int folder = open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0)
    {
        fsync(folder);
        close(folder);
    }
    return true;
}

bool write_in_place(const std::string& path, const void* data, size_t size, std::string& error)
{
    // Not truncated on opening: the old picture stays whole until there is
    // room for the new one.
    const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat status;
    if (descriptor < 0 || fstat(descriptor, &status) != 0)
    {
        error = std::strerror(errno);
        if (descriptor >= 0)
            close(descriptor);
        return false;
    }
    const off_t length = static_cast<off_t>(size);
    int cause = posix_fallocate(descriptor, 0, length);
    if (cause != 0 && length > status.st_size)
    {
        // The old size back, should the failed reservation have grown the
        // file (the old bytes it never touches); the reservation's error is
        // the one the user needs.
        const int restored = ftruncate(descriptor, status.st_size);
        static_cast<void>(restored);
    }
    const char* bytes = static_cast<const char*>(data);
    for (size_t done = 0; cause == 0 && done < size;)
    {
        const ssize_t written = pwrite(descriptor, bytes + done, size - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            cause = written < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(written);
    }
    if (cause == 0 && (ftruncate(descriptor, length) != 0 || fsync(descriptor) != 0))
        cause = errno;
    if (close(descriptor) != 0 && cause == 0)
        cause = errno;
    if (cause != 0)
        error = std::strerror(cause);
    return cause == 0;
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
