// Saving a cache to a file through a temporary name and a replacing move,
// and loading files back, on disk.
#include "support.h"

#include <sr_platform_test.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

using namespace pctest;

namespace
{

std::wstring wide(const std::string& s)
{
    // Widens byte by byte, so only paths of ASCII characters convert to the same text.
    return std::wstring(s.begin(), s.end());
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a file that cannot be opened gives an empty result.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    // dir is expected to exist; the entries "." and ".." are left out of the names returned.
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
    {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    return names;
}

class CacheFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, giving each test a fresh folder of its own.
        char tmpl[] = "/tmp/pctest_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        target = dir + "/vk_pipeline_cache_20261020_gpu0.bin";
        // The cache starts with one pipeline so that its image is not the bare header.
        ASSERT_EQ(relu_pipeline(cache, plain_option()), 0);
    }
    void TearDown() override
    {
        // Removes the folder and whatever the saves left behind, including blocking folders and
        // temporary files.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    Bytes image_of(const PipelineCache& c)
    {
        Bytes b;
        EXPECT_EQ(c.serialize(b), 0);
        return b;
    }
    std::string pid_suffix(uint32_t counter)
    {
        // The temporary name a save is expected to use: target + ".tmp." + process id + "." + save
        // number.
        return ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter);
    }

    std::string dir;
    std::string target;
    PipelineCache cache{device()};
};

TEST_F(CacheFile, SaveWithoutPathDoesNothing)
{
    // A null path is refused before a save number is taken, so the counter stays put.
    const uint32_t counter = ncnn::g_pipeline_cache_save_counter;
    EXPECT_EQ(cache.save(nullptr), -1);
    EXPECT_EQ(ncnn::g_pipeline_cache_save_counter, counter);
}

TEST_F(CacheFile, EachSaveGetsATemporaryNameOfItsOwn)
{
    const uint32_t counter = ncnn::g_pipeline_cache_save_counter;
    // a folder where the next save's temporary file would go makes it fail
    const std::string blocked = target + pid_suffix(counter + 1);
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    EXPECT_EQ(cache.save(wide(target).c_str()), -1);
    // The counter advances even when the save fails, so a retry never reuses the blocked name.
    EXPECT_EQ(ncnn::g_pipeline_cache_save_counter, counter + 1);
    EXPECT_FALSE(exists(target));

    // the next one takes the next number
    EXPECT_EQ(cache.save(wide(target).c_str()), 0);
    EXPECT_EQ(ncnn::g_pipeline_cache_save_counter, counter + 2);
    EXPECT_EQ(read_file(target), image_of(cache));
    std::vector<std::string> names = list_dir(dir);
    std::sort(names.begin(), names.end());
    // The blocking folder remains; the successful save used counter + 2 and its temporary file was
    // moved onto the target, so nothing else is left.
    const std::vector<std::string> expected = {"vk_pipeline_cache_20261020_gpu0.bin",
                                               "vk_pipeline_cache_20261020_gpu0.bin" + pid_suffix(counter + 1)};
    EXPECT_EQ(names, expected);
}

TEST_F(CacheFile, SaveIntoAMissingFolderCreatesNothing)
{
    const uint32_t counter = ncnn::g_pipeline_cache_save_counter;
    const std::string missing = dir + "/no/such/folder/cache.bin";
    EXPECT_EQ(cache.save(wide(missing).c_str()), -1);
    // The counter advances and the save fails, but no folders are created along the missing path.
    EXPECT_EQ(ncnn::g_pipeline_cache_save_counter, counter + 1);
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(CacheFile, SaveReplacesTheTargetWhole)
{
    // The old 5000-byte file is longer than the image, so a byte-for-byte match after saving shows
    // no leftover tail.
    write_file(target, Bytes(5000, 0xab));
    ASSERT_EQ(cache.save(wide(target).c_str()), 0);
    EXPECT_EQ(read_file(target), image_of(cache));
    EXPECT_EQ(list_dir(dir).size(), 1u);
}

TEST_F(CacheFile, FailedRenameLeavesTheOldFileAsItWas)
{
    ASSERT_EQ(cache.save(wide(target).c_str()), 0);
    const Bytes old = read_file(target);
    ncnn::Option fp16 = plain_option();
    fp16.use_fp16_packed = true;
    ASSERT_EQ(relu_pipeline(cache, fp16), 0);
    ASSERT_NE(image_of(cache), old);

    // Makes the next replacing move fail once; the target keeps its old bytes and the temporary
    // file does not remain in the folder.
    sr_platform::fail_next_move(1);
    EXPECT_EQ(cache.save(wide(target).c_str()), -1);
    EXPECT_EQ(read_file(target), old);
    EXPECT_EQ(list_dir(dir).size(), 1u);
}

TEST_F(CacheFile, LoadRefusesWhatIsNotAFile)
{
    // None of the four refused loads may change the cache's state.
    const CacheState before = CacheState::of(cache);
    EXPECT_EQ(cache.load(static_cast<const wchar_t*>(nullptr)), -1);
    EXPECT_EQ(cache.load(static_cast<FILE*>(nullptr)), -1);
    EXPECT_EQ(cache.load(wide(dir + "/absent.bin").c_str()), -1);
    EXPECT_EQ(cache.load(wide(dir).c_str()), -1);
    EXPECT_TRUE(CacheState::of(cache) == before);
}

TEST_F(CacheFile, OnlyFilesOfOneByteTo256MiBAreRead)
{
    auto sized = [&](const std::string& name, off_t size, const Bytes& head)
    {
        const std::string path = dir + "/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        // ftruncate extends the file to size after the head, so large sizes cost little disk
        // space.
        EXPECT_EQ(ftruncate(fd, size), 0); // sparse past the head
        close(fd);
        return wide(path);
    };
    const Bytes image = image_of(cache);
    const CacheState before = CacheState::of(cache);

    // refused before anything is read: the load does not even reach the lock
    {
        ncnn::MutexLockGuard held(priv(cache).cache_lock);
        std::string err = capture_stderr(
            [&]
            {
                EXPECT_EQ(cache.load(sized("empty.bin", 0, {}).c_str()), -1);
                // 268435457 is 256 MiB (268435456 bytes) plus one, just over the limit.
                EXPECT_EQ(cache.load(sized("over.bin", 268435457, image).c_str()), -1);
            });
        EXPECT_EQ(err, "");
    }
    // read and handed over, then refused by the image test
    std::string err = capture_stderr(
        [&]
        {
            EXPECT_EQ(cache.load(sized("short.bin", 100, Bytes(image.begin(), image.begin() + 100)).c_str()), -1);
            // Both files are read: the 100-byte one is shorter than the 124-byte header and is
            // refused silently, while the 256 MiB file of zeros fails the header check and prints
            // the one message expected below.
            EXPECT_EQ(cache.load(sized("limit.bin", 268435456, {}).c_str()), -1);
        });
    EXPECT_EQ(err, "pipeline cache header validation failed\n");
    EXPECT_TRUE(CacheState::of(cache) == before);
}

TEST_F(CacheFile, LoadReadsAStreamFromItsStartAndLeavesItOpen)
{
    ASSERT_EQ(cache.save(wide(target).c_str()), 0);
    const size_t size = read_file(target).size();
    FILE* fp = fopen(target.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // The stream starts at offset 50; the load still reads from the start and leaves the position
    // at the end of the file.
    ASSERT_EQ(fseek(fp, 50, SEEK_SET), 0);

    PipelineCache other(device());
    EXPECT_EQ(other.load(fp), 0);
    EXPECT_EQ(ftell(fp), static_cast<long>(size));
    EXPECT_EQ(fseek(fp, 0, SEEK_SET), 0);
    // The stream is still open and usable; its first byte is the 'F' that begins the image.
    EXPECT_EQ(fgetc(fp), 'F');
    EXPECT_EQ(fclose(fp), 0);
    EXPECT_EQ(priv(other).spirv_entries.size(), 1u);
}

TEST_F(CacheFile, SavedFileLoadsIntoANewCacheOfTheSameDevice)
{
    ASSERT_EQ(cache.save(wide(target).c_str()), 0);
    PipelineCache other(device());
    EXPECT_EQ(other.load(wide(target).c_str()), 0);
    // Loading brings the SPIR-V entries but builds no pipelines, yet serializes to the same image
    // as the source cache.
    EXPECT_EQ(other.get_pipeline_count(), 0u);
    EXPECT_EQ(image_of(other), image_of(cache));
    EXPECT_EQ(cache.get_pipeline_count(), 1u);
}

// Runs the child program and gives what it printed.
std::string run_child(const std::string& mode, const std::string& path)
{
    // The path is single-quoted for the shell; mode selects what the child program does.
    const std::string cmd = std::string(PC_CHILD_PATH) + " " + mode + " '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    const int status = pclose(p);
    // A child that exits abnormally or with a nonzero status fails the test and shows everything
    // it printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

TEST_F(CacheFile, ASecondProcessBuildsTheSamePipelinesWithoutCompiling)
{
    const std::string saved = run_child("save", target);
    unsigned compiled = 0, pipelines = 0, entries = 0;
    int result = -1;
    ASSERT_EQ(sscanf(saved.c_str(), "compiled=%u pipelines=%u entries=%u\nsaved=%d", &compiled, &pipelines, &entries,
                     &result),
              4)
        << saved;
    EXPECT_EQ(result, 0);
    EXPECT_GT(compiled, 0u);
    // In the saving child every compiled shader became one cache entry.
    EXPECT_EQ(compiled, entries);

    const std::string loaded = run_child("load", target);
    // compiled2 starts nonzero so the check of 0 reflects what the child printed.
    unsigned compiled2 = 99, pipelines2 = 0, entries2 = 0;
    ASSERT_EQ(sscanf(loaded.c_str(), "loaded=%d\ncompiled=%u pipelines=%u entries=%u", &result, &compiled2, &pipelines2,
                     &entries2),
              4)
        << loaded;
    EXPECT_EQ(result, 0);
    // The loading child compiles nothing: every shader it needs comes from the saved file, and it
    // ends with the same pipeline and entry counts.
    EXPECT_EQ(compiled2, 0u);
    EXPECT_EQ(pipelines2, pipelines);
    EXPECT_EQ(entries2, entries);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GpuEnvironment);
    return RUN_ALL_TESTS();
}
