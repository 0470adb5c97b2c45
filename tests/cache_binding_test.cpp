// The per-GPU pipeline-cache file: where it lies, when it is read and
// written, and what stands after failures and concurrent saves. The plug-in
// is reached through its interface table, in this process (the built
// library) and in helper processes (cache_binding_helper, which also counts
// shader compilations and can load a file into a fresh cache).
#include "test_files.h"
#include "test_host.h"
#include "test_textures.h"
#include "tiny_net.h"

#include <sr_platform_test.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

namespace fs = std::filesystem;
using test_files::TempDir;

const char* const kFileName = "vk_pipeline_cache_20261020_gpu0.bin";
const char* const kNet = "realesr-animevideov3-x2";

fs::path plugin_folder(const fs::path& local)
{
    return local / "Pixelmere" / "plugins" / "sr" / "sr_lumaforge";
}

// The file's path as the plug-in forms it from LOCALAPPDATA.
std::string expected_path(const std::string& local)
{
    return local + "\\Pixelmere\\plugins\\sr\\sr_lumaforge\\" + kFileName;
}

std::string read_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

uint32_t rd32(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

void wr32(std::string& bytes, size_t offset, uint32_t value)
{
    std::memcpy(&bytes[offset], &value, 4);
}

// A whole cache image with some SPIR-V in it: the magic, and exactly the
// length that its header announces (124-byte header, chunk, Vulkan data).
bool complete_image(const std::string& bytes)
{
    return bytes.size() >= 124 && bytes.compare(0, 4, "FUTZ") == 0 && rd32(bytes, 72) > 0 &&
           bytes.size() == 124 + uint64_t(rd32(bytes, 76)) + rd32(bytes, 84);
}

std::vector<std::string> temporary_files(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos)
            found.push_back(entry.path().filename().string());
    return found;
}

// Every path below `root`, relative to it, except those under `skip`.
std::set<std::string> tree(const fs::path& root, const std::string& skip = "")
{
    std::set<std::string> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (skip.empty() || relative.compare(0, skip.size(), skip) != 0)
            paths.insert(relative);
    }
    return paths;
}

// Puts the file's time an hour back, so a rewrite shows as a newer time.
fs::file_time_type age(const fs::path& file)
{
    const fs::file_time_type old = fs::last_write_time(file) - std::chrono::hours(1);
    fs::last_write_time(file, old);
    return old;
}

// A tiny network of the given scale: a convolution and a pixel shuffle.
void write_net(const fs::path& folder, const std::string& id, int scale)
{
    tiny_net::Spec spec;
    spec.scale = scale;
    tiny_net::write(folder, id, spec);
}

// --- Helper processes -----------------------------------------------------

class Helper
{
public:
    // Starts the helper with `args`, its standard output going to a file.
    explicit Helper(const std::vector<std::string>& args, const std::string& program = SR_CACHE_HELPER_PATH)
    {
        out_path_ = fs::temp_directory_path() /
                    ("sr_cache_helper_" + std::to_string(counter()++) + "_" + std::to_string(getpid()) + ".txt");
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Helper()
    {
        wait();
        std::error_code ignored;
        fs::remove(out_path_, ignored);
    }

    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        finish(status);
        return false;
    }

    // Waits for the end; the exit code, or -1 when it did not exit normally.
    int wait()
    {
        if (pid_ > 0)
        {
            int status = 0;
            waitpid(pid_, &status, 0);
            finish(status);
        }
        return exit_code_;
    }

    std::vector<std::string> lines()
    {
        wait();
        std::vector<std::string> result;
        std::ifstream in(out_path_);
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    void finish(int status)
    {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = 0;
    }

    pid_t pid_ = -1;
    int exit_code_ = -1;
    fs::path out_path_;
};

// One round of "cache_binding_helper run".
struct Round
{
    int compiled = -1;
    size_t pipelines = 0;
    int bound = -1;
    std::string path;
};

std::vector<Round> rounds_of(Helper& helper)
{
    std::vector<Round> rounds;
    for (const std::string& line : helper.lines())
    {
        Round r;
        if (std::sscanf(line.c_str(), "compiled=%d pipelines=%zu bound=%d", &r.compiled, &r.pipelines, &r.bound) != 3)
            continue;
        const size_t at = line.find(" path=");
        r.path = at == std::string::npos ? "?" : line.substr(at + 6);
        rounds.push_back(r);
    }
    return rounds;
}

// What "load" gives for each file in a fresh cache of another process.
std::vector<std::string> load_results(const std::vector<fs::path>& files)
{
    std::vector<std::string> args{"check"};
    for (const fs::path& f : files)
        args.push_back(f.string());
    Helper helper(args);
    EXPECT_EQ(helper.wait(), 0);
    return helper.lines();
}

// Copies of the file taken while others save it, each checked whole at once
// and later loaded in another process.
class Snapshots
{
public:
    Snapshots(const fs::path& file, const fs::path& folder) : file_(file), folder_(folder) {}

    void take()
    {
        std::error_code missing;
        if (!fs::exists(file_, missing))
            return;
        // Once there, the file is only ever replaced whole, never absent.
        const std::string bytes = read_bytes(file_);
        taken_++;
        EXPECT_TRUE(complete_image(bytes)) << "a snapshot of " << bytes.size() << " bytes is not a whole image";
        if (kept_.size() < 8)
        {
            kept_.push_back(folder_ / ("snapshot" + std::to_string(kept_.size()) + ".bin"));
            test_files::write_file(kept_.back(), bytes);
        }
    }
    int taken() const
    {
        return taken_;
    }
    const std::vector<fs::path>& kept() const
    {
        return kept_;
    }

private:
    fs::path file_;
    fs::path folder_;
    int taken_ = 0;
    std::vector<fs::path> kept_;
};

// --- In this process, through the built library ----------------------------

class CacheFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ok()) << host.error();
        sr = host.sr;
        test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
        folder = plugin_folder(local.path());
        file = folder / kFileName;
        write_net(folder / "models", "realesr-animevideov3-x2", 2);
        write_net(folder / "models", "realesr-animevideov3-x3", 3);
        device = sr_platform::create_device();
    }
    void TearDown() override
    {
        device->Release();
        sr_platform::fail_next_move(0);
        test_files::set_environment("LOCALAPPDATA", nullptr);
    }

    Texture texture(uint32_t w, uint32_t h)
    {
        return make_texture(device, w, h, DXGI_FORMAT_B8G8R8A8_UNORM, nullptr);
    }

    HRESULT enlarge(Upscaler* u, uint32_t w, uint32_t h, uint32_t dst_w, uint32_t dst_h)
    {
        Texture src = texture(w, h);
        Texture dst = texture(dst_w, dst_h);
        UpscaleRequest request;
        std::memset(&request, 0, sizeof(request));
        request.src_w = w;
        request.src_h = h;
        request.dst_w = dst_w;
        request.dst_h = dst_h;
        return sr->upscale(u, src.get(), dst.get(), &request);
    }

    // Whether the plug-in asked for the file's attributes since the last clear.
    bool file_probed() const
    {
        const std::wstring wanted = test_files::backslashed(test_files::widen(file.string()));
        for (const std::wstring& probe : test_files::probes())
            if (probe == wanted)
                return true;
        return false;
    }

    TestHost& host = TestHost::built();
    const SrInterface* sr = nullptr;
    TempDir local;
    fs::path folder;
    fs::path file;
    ID3D11Device* device = nullptr;
};

TEST_F(CacheFile, WrittenWhenThePipelineCountGrowsAndOnlyThen)
{
    Upscaler* u = sr->create_upscaler(device, "realesr-animevideov3-auto");
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(complete_image(read_bytes(file)));
    EXPECT_TRUE(temporary_files(folder).empty());

    // A request on the loaded network makes no pipeline of the cache's.
    fs::file_time_type old = age(file);
    ASSERT_EQ(enlarge(u, 8, 8, 16, 16), S_OK);
    EXPECT_EQ(fs::last_write_time(file), old);

    // Loading the 3x network adds pipelines; the binding stands, so the file
    // is not looked at again, only written.
    sr_platform::clear_query_log();
    ASSERT_EQ(enlarge(u, 8, 8, 24, 24), S_OK);
    EXPECT_NE(fs::last_write_time(file), old);
    EXPECT_FALSE(file_probed());
    const std::string both = read_bytes(file);
    EXPECT_TRUE(complete_image(both));

    // Nothing new since that save: destruction leaves the file alone.
    old = age(file);
    sr->destroy_upscaler(u);
    EXPECT_EQ(fs::last_write_time(file), old);

    // A new upscaler loads the file, yet its first model load rewrites it.
    sr_platform::clear_query_log();
    Upscaler* second = sr->create_upscaler(device, "realesr-animevideov3-auto");
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(file_probed());
    EXPECT_NE(fs::last_write_time(file), old);
    EXPECT_TRUE(complete_image(read_bytes(file)));
    sr->destroy_upscaler(second);
    EXPECT_TRUE(temporary_files(folder).empty());
}

TEST_F(CacheFile, RefusedFileIsReplacedByTheNextSave)
{
    sr->destroy_upscaler(sr->create_upscaler(device, kNet));
    const std::string good = read_bytes(file);
    ASSERT_TRUE(complete_image(good));

    std::string other_device = good;
    wr32(other_device, 28, rd32(good, 28) + 1);
    std::string damaged_spirv = good;
    damaged_spirv[124 + 32 + 8] ^= 0x01;
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"another device", other_device},
        {"damaged SPIR-V", damaged_spirv},
        {"cut short", good.substr(0, good.size() - 4)},
        {"not an image", std::string(300, 'x')},
        {"empty", std::string()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        test_files::write_file(file, c.bytes);
        sr->destroy_upscaler(sr->create_upscaler(device, kNet));
        // The same network from an empty cache: the same image again.
        EXPECT_EQ(read_bytes(file), good);
        EXPECT_TRUE(temporary_files(folder).empty());
    }
}

TEST_F(CacheFile, FailedMoveLeavesNoTemporaryFileAndIsRetried)
{
    const struct
    {
        const char* name;
        bool folder_at_path; // else the cache's own move onto the save's name fails
    } cases[] = {
        {"a folder stands where the file goes", true},
        {"the move inside the cache's save fails", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        if (c.folder_at_path)
            fs::create_directory(file);
        else
            sr_platform::fail_next_move(1);

        Upscaler* u = sr->create_upscaler(device, kNet);
        ASSERT_NE(u, nullptr);
        EXPECT_TRUE(temporary_files(folder).empty());
        EXPECT_EQ(fs::is_directory(file), c.folder_at_path);
        EXPECT_EQ(fs::exists(file), c.folder_at_path);

        // The count stayed where it was, so the next call point tries again.
        fs::remove_all(file);
        sr->destroy_upscaler(u);
        EXPECT_TRUE(complete_image(read_bytes(file)));
        EXPECT_TRUE(temporary_files(folder).empty());
    }
}

TEST_F(CacheFile, UpscalersOfOneProcessSavingTogetherLeaveOneWholeImage)
{
    std::atomic<int> running{3};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
    {
        threads.emplace_back(
            [this, &running]
            {
                ID3D11Device* own = sr_platform::create_device();
                for (int round = 0; round < 4; round++)
                    sr->destroy_upscaler(sr->create_upscaler(own, kNet));
                own->Release();
                running--;
            });
    }
    TempDir copies;
    Snapshots snapshots(file, copies.path());
    while (running > 0)
    {
        snapshots.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& t : threads)
        t.join();
    snapshots.take();

    EXPECT_TRUE(temporary_files(folder).empty());
    std::vector<fs::path> files = snapshots.kept();
    files.push_back(file);
    const std::vector<std::string> loads = load_results(files);
    EXPECT_EQ(loads, std::vector<std::string>(files.size(), "load=0"));
}

// --- In other processes ----------------------------------------------------

TEST(CacheFileAcrossProcesses, SecondProcessCompilesNoShader)
{
    TempDir local;
    write_net(test_files::user_models_folder(local.path()), kNet, 2);
    const fs::path file = plugin_folder(local.path()) / kFileName;

    Helper first({"run", local.path().string(), kNet, "1"});
    ASSERT_EQ(first.wait(), 0);
    const std::vector<Round> cold = rounds_of(first);
    ASSERT_EQ(cold.size(), 1u);
    EXPECT_GT(cold[0].compiled, 0);
    EXPECT_GT(cold[0].pipelines, 0u);
    EXPECT_EQ(cold[0].path, expected_path(local.path().string()));
    const std::string written = read_bytes(file);
    ASSERT_TRUE(complete_image(written));

    Helper second({"run", local.path().string(), kNet, "1"});
    ASSERT_EQ(second.wait(), 0);
    const std::vector<Round> warm = rounds_of(second);
    ASSERT_EQ(warm.size(), 1u);
    EXPECT_EQ(warm[0].compiled, 0);
    EXPECT_EQ(warm[0].pipelines, cold[0].pipelines);
    // It rewrote the file (a loaded file counts no pipelines) with the same image.
    EXPECT_EQ(read_bytes(file), written);
}

TEST(CacheFileAcrossProcesses, ProcessesSavingTogetherLeaveOneWholeImage)
{
    TempDir local;
    write_net(test_files::user_models_folder(local.path()), kNet, 2);
    const fs::path folder = plugin_folder(local.path());
    const fs::path file = folder / kFileName;

    TempDir copies;
    Snapshots snapshots(file, copies.path());
    Helper a({"run", local.path().string(), kNet, "4"});
    Helper b({"run", local.path().string(), kNet, "4"});
    while (a.running() || b.running())
    {
        snapshots.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(rounds_of(a).size(), 4u);
    EXPECT_EQ(rounds_of(b).size(), 4u);
    snapshots.take();
    EXPECT_GT(snapshots.taken(), 0);

    EXPECT_TRUE(temporary_files(folder).empty());
    std::vector<fs::path> files = snapshots.kept();
    files.push_back(file);
    EXPECT_EQ(load_results(files), std::vector<std::string>(files.size(), "load=0"));
}

// LOCALAPPDATA of exactly `length` characters below `root` (folders that do
// not exist yet).
std::string path_of_length(const fs::path& root, size_t length)
{
    std::string path = root.string();
    char letter = 'a';
    while (path.size() < length)
    {
        size_t part = std::min<size_t>(200, length - path.size() - 1);
        if (length - path.size() - 1 - part == 1)
            part--; // leave room for one more "/x"
        path += "/" + std::string(part, letter++);
    }
    return path;
}

// The helper runs from a folder of its own with the network beside it (its
// "models" subfolder), so the model loads whatever LOCALAPPDATA says, and
// the cache always has something to save.
TEST(CacheFilePlace, FolderMadeWhenPossibleElseInMemoryOnly)
{
    enum Setup
    {
        kNothing,
        kFileAsFolder, // a regular file where the plug-in's folder goes
        kFileAsParent, // a regular file where one of its parents goes
    };
    const struct
    {
        const char* name;
        // LOCALAPPDATA: "-" unset, "" empty, "<n>" that many characters,
        // anything else a folder below the test's root
        std::string local;
        Setup setup;
        bool file_expected;
    } cases[] = {
        {"missing parents are made", "made/by/the/plugin", kNothing, true},
        {"519 characters", "<519>", kNothing, true},
        {"520 characters", "<520>", kNothing, false},
        {"unset", "-", kNothing, false},
        {"empty", "", kNothing, false},
        {"a file stands at the folder", "local", kFileAsFolder, false},
        {"a file stands at a parent", "local", kFileAsParent, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path host = root.path() / "host";
        fs::create_directories(host);
        fs::copy_file(SR_CACHE_HELPER_PATH, host / "helper");
        write_net(host / "models", kNet, 2);

        std::string local = c.local;
        if (local == "<519>" || local == "<520>")
        {
            local = path_of_length(root.path(), local == "<519>" ? 519 : 520);
            ASSERT_EQ(local.size(), c.local == "<519>" ? 519u : 520u);
        }
        else if (local != "-" && !local.empty())
            local = (root.path() / local).string();
        if (c.setup == kFileAsFolder)
            test_files::write_file(plugin_folder(local), "not a folder");
        if (c.setup == kFileAsParent)
            test_files::write_file(fs::path(local) / "Pixelmere" / "plugins", "not a folder");
        const std::set<std::string> before = tree(root.path(), "host");

        Helper helper({"run", local, kNet, "1"}, (host / "helper").string());
        ASSERT_EQ(helper.wait(), 0);
        const std::vector<Round> rounds = rounds_of(helper);
        ASSERT_EQ(rounds.size(), 1u);
        EXPECT_EQ(rounds[0].bound, 1);
        EXPECT_GT(rounds[0].pipelines, 0u);
        if (c.file_expected)
        {
            EXPECT_EQ(rounds[0].path, expected_path(local));
            EXPECT_TRUE(complete_image(read_bytes(plugin_folder(local) / kFileName)));
        }
        else
        {
            EXPECT_EQ(rounds[0].path, "");
            EXPECT_EQ(tree(root.path(), "host"), before);
        }
        if (c.setup != kNothing)
        {
            const fs::path blocker =
                c.setup == kFileAsFolder ? plugin_folder(local) : fs::path(local) / "Pixelmere" / "plugins";
            EXPECT_EQ(read_bytes(blocker), "not a folder");
        }
    }
}

} // namespace
