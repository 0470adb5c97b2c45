// Binding an upscaler to the pipeline cache of its GPU, and the cache's file
// in the per-user folder. Every failure here only narrows what the cache
// does (in memory only, not loaded, not saved yet); none is reported, since
// the upscaler works the same without the file, only slower to start.
#include "model_search.h"
#include "upscaler.h"

#include <gpu.h>

#include <string>

namespace
{

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Makes sure `folder` exists as a folder, creating its missing parents
// outermost first. A file standing where the folder should be is never
// touched. Only the last creation is judged: a parent that cannot be made
// shows as its child's failure.
bool make_folder(const std::wstring& folder)
{
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;

    // Pass over a drive's root ("C:\") or a leading separator: neither is a
    // folder that could be created.
    const size_t start = folder.size() >= 2 && folder[1] == L':' ? 3 : 1;
    for (size_t p = start; p < folder.size(); p++)
    {
        if (!is_separator(folder[p]))
            continue;
        const std::wstring prefix = folder.substr(0, p);
        if (GetFileAttributesW(prefix.c_str()) == INVALID_FILE_ATTRIBUTES)
            CreateDirectoryW(prefix.c_str(), nullptr);
    }
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

} // namespace

void Upscaler::attach_pipeline_cache(int gpu)
{
    if (gpu < 0)
        return;
    if (gpu_cache != nullptr && gpu_cache_gpu_index == gpu)
        return;

    if (gpu_cache != nullptr)
    {
        // The networks were built for the old GPU and its cache; they go
        // first, and the old file gets what its cache gained.
        models.clear();
        save_pipeline_cache();
        delete gpu_cache;
        gpu_cache = nullptr;
        gpu_cache_path.clear();
        gpu_cache_saved_count = 0;
        gpu_cache_gpu_index = -1;
    }

    ncnn::VulkanDevice* vkdev = ncnn::get_gpu_device(gpu);
    if (vkdev == nullptr)
        return;

    gpu_cache = new ncnn::PipelineCache(vkdev);
    gpu_cache_gpu_index = gpu;

    std::wstring path;
    const std::wstring folder = per_user_folder();
    if (!folder.empty() && make_folder(folder))
        path = folder + L"\\vk_pipeline_cache_20261020_gpu" + std::to_wstring(gpu) + L".bin";
    gpu_cache_path = path;

    // A missing file is no failure: the first save creates it. A refused one
    // leaves the cache empty, and the next save replaces it.
    if (!gpu_cache_path.empty() && GetFileAttributesW(gpu_cache_path.c_str()) != INVALID_FILE_ATTRIBUTES &&
        gpu_cache->load(gpu_cache_path.c_str()) == 0)
        gpu_cache_saved_count = gpu_cache->get_pipeline_count();
}

void Upscaler::save_pipeline_cache()
{
    if (gpu_cache == nullptr || gpu_cache_path.empty())
        return;

    const uint64_t count = gpu_cache->get_pipeline_count();
    if (count <= gpu_cache_saved_count)
        return;

    // Upscalers of one GPU share the file, in this process and in others;
    // the process and thread ids keep their temporary files apart, and the
    // move replaces the file whole, so readers only ever see complete images.
    const std::wstring temporary = gpu_cache_path + L".tmp." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                   std::to_wstring(GetCurrentThreadId());
    if (gpu_cache->save(temporary.c_str()) != 0)
        return;

    if (MoveFileExW(temporary.c_str(), gpu_cache_path.c_str(), MOVEFILE_REPLACE_EXISTING))
        gpu_cache_saved_count = count;
    else
        DeleteFileW(temporary.c_str());
}
