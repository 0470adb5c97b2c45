// No exception crosses the host's C interface: an allocation that fails in
// pmk_init, set_language or get_model_info, and a lock that is refused in
// get_param, set_param or upscale, each end in that entry's failure value;
// an allocation that fails while an upscaler is destroyed ends nothing.
#include <catalogue.h>
#include <entries.h>

#include <gtest/gtest.h>
#include <sr_platform_test.h>

#include "test_files.h"
#include "test_textures.h"
#include "tiny_net.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <string>

namespace
{

// While set, every operator new and new[] on this thread throws; with
// t_only_the_next set as well, only the next one does.
thread_local bool t_allocations_fail = false;
thread_local bool t_only_the_next = false;

using AllocateFn = void* (*)(std::size_t);

// The definition this program replaces: the C++ runtime's, or
// AddressSanitizer's in that build. Every block still comes from it, so each
// delete, which is not replaced, pairs with the allocator that made the block.
AllocateFn replaced(const char* symbol)
{
    return reinterpret_cast<AllocateFn>(dlsym(RTLD_NEXT, symbol));
}

// Allocations on this thread fail for the life of the object (or only the
// next one), also when an exception leaves the call under test, so the test
// can still report it.
class FailingAllocations
{
public:
    explicit FailingAllocations(bool only_the_next = false)
    {
        t_allocations_fail = true;
        t_only_the_next = only_the_next;
    }
    ~FailingAllocations()
    {
        t_allocations_fail = false;
        t_only_the_next = false;
    }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// For the life of the object, `mutex` checks for errors and is held by this
// thread, so locking it again on this thread is refused (EDEADLK) and
// std::mutex::lock throws std::system_error. Afterwards it is a plain mutex
// again, unlocked.
class RefusingLock
{
public:
    explicit RefusingLock(std::mutex& mutex) : handle_(mutex.native_handle())
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_destroy(handle_);
        pthread_mutex_init(handle_, &attributes);
        pthread_mutexattr_destroy(&attributes);
        pthread_mutex_lock(handle_);
    }
    ~RefusingLock()
    {
        pthread_mutex_unlock(handle_);
        pthread_mutex_destroy(handle_);
        pthread_mutex_init(handle_, nullptr);
    }
    RefusingLock(const RefusingLock&) = delete;
    RefusingLock& operator=(const RefusingLock&) = delete;

private:
    pthread_mutex_t* handle_;
};

const SrInterface* interface_table()
{
    const PluginDescriptor* descriptor = nullptr;
    if (!pmk_init(&descriptor))
        return nullptr;
    return static_cast<const SrInterface*>(descriptor->query_interface(1, 0x20000));
}

TEST(ExceptionsStayInside, FailedAllocationsInTheCatalogueEntries)
{
    const SrInterface* sr = interface_table();
    ASSERT_NE(sr, nullptr);
    ASSERT_EQ(sr->set_language("ja"), 0);
    const ModelInfo* model = sr->get_model_info(1);
    ASSERT_NE(model, nullptr);
    const std::string name = model->name;

    const PluginDescriptor* descriptor = nullptr;
    bool initialised = true;
    int32_t language_result = -1;
    const ModelInfo* info = model;
    {
        FailingAllocations failing;
        initialised = pmk_init(&descriptor);
        language_result = sr->set_language("en");
        info = sr->get_model_info(1);
    }
    EXPECT_FALSE(initialised);
    EXPECT_EQ(language_result, 0);
    EXPECT_EQ(info, nullptr);

    // The language that could not be stored left tag and texts as they were.
    EXPECT_STREQ(current_language_tag(), "ja");
    EXPECT_EQ(model->name, name);
    sr->set_language("zh-CN");
}

TEST(ExceptionsStayInside, RefusedLockInTheUpscalerEntries)
{
    Upscaler upscaler;
    ASSERT_EQ(set_param(&upscaler, "denoise", 0.5f), S_OK);

    ID3D11Device* device = sr_platform::create_device();
    Texture source = make_texture(device, 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM, nullptr);
    Texture destination = make_texture(device, 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM, nullptr);
    ASSERT_TRUE(source && destination);
    const UpscaleRequest request = {4, 4, 8, 8, nullptr, nullptr, {}, nullptr, nullptr};

    float value = 42.0f;
    HRESULT read = S_OK;
    HRESULT written = S_OK;
    HRESULT enlarged = S_OK;
    {
        RefusingLock refusing(upscaler.mutex);
        read = get_param(&upscaler, "denoise", &value);
        written = set_param(&upscaler, "denoise", 0.25f);
        enlarged = upscale(&upscaler, source.get(), destination.get(), &request);
    }
    source.reset();
    destination.reset();
    device->Release();
    EXPECT_EQ(read, E_FAIL);
    EXPECT_EQ(written, E_FAIL);
    EXPECT_EQ(enlarged, E_FAIL);
    EXPECT_EQ(value, 42.0f);
    ASSERT_EQ(get_param(&upscaler, "denoise", &value), S_OK);
    EXPECT_EQ(value, 0.5f);
}

// The destructor saves a cache that holds more than its file. When that save
// cannot even be prepared, the upscaler is still destroyed whole. Only the
// save's first allocation fails: the Vulkan layers that a run may have (the
// validation layer is C++) allocate while the networks and the cache are
// destroyed, and an exception there could never be ours to catch.
TEST(ExceptionsStayInside, FailedAllocationsWhileAnUpscalerWithAnUnsavedCacheIsDestroyed)
{
    test_files::TempDir local;
    test_files::set_environment("LOCALAPPDATA", local.path().string().c_str());
    tiny_net::write(test_files::user_models_folder(local.path()), "tiny-x2");
    ID3D11Device* device = sr_platform::create_device();
    const ULONG device_references = sr_platform::ref_count(device);

    Upscaler* upscaler = create_upscaler(device, "tiny-x2");
    ASSERT_NE(upscaler, nullptr);
    ASSERT_NE(upscaler->gpu_cache, nullptr) << "no Vulkan device";
    ASSERT_GT(upscaler->gpu_cache->get_pipeline_count(), 0u);
    // As after a save that failed: the file lacks what the cache has. The
    // networks go first, so that the next allocation is the save's.
    upscaler->gpu_cache_saved_count = 0;
    upscaler->models.clear();
    {
        FailingAllocations failing(true);
        destroy_upscaler(upscaler);
    }
    EXPECT_EQ(sr_platform::ref_count(device), device_references);
    device->Release();
    test_files::set_environment("LOCALAPPDATA", nullptr);
}

} // namespace

// Only the two throwing forms are replaced; see replaced().
void* operator new(std::size_t size)
{
    static const AllocateFn next = replaced("_Znwm");
    if (t_allocations_fail)
    {
        t_allocations_fail = !t_only_the_next;
        throw std::bad_alloc();
    }
    return next(size);
}

void* operator new[](std::size_t size)
{
    static const AllocateFn next = replaced("_Znam");
    if (t_allocations_fail)
    {
        t_allocations_fail = !t_only_the_next;
        throw std::bad_alloc();
    }
    return next(size);
}
