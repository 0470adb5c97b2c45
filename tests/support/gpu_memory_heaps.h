// Memory heaps of our choosing for a GPU of the library's instance, so tests
// can plan tiles against devices that lavapipe cannot imitate.
//
// The library reads a device's memory properties once, inside
// create_gpu_instance, right after it has loaded every Vulkan entry point
// afresh; a swapped entry point cannot reach that read, before the instance
// exists or after. So the heaps are put where the library keeps them, in the
// GpuInfo that get_gpu_info hands out (the object itself is not const), and
// put back when the override ends. The instance must outlive the override.
#pragma once

#include <gpu.h>

#include <vector>

class MemoryHeapsOverride
{
public:
    // GPU `gpu` reports exactly `heaps` (at most VK_MAX_MEMORY_HEAPS); its
    // memory types are left as the driver gave them.
    MemoryHeapsOverride(int gpu, const std::vector<VkMemoryHeap>& heaps)
        : properties_(
              const_cast<VkPhysicalDeviceMemoryProperties&>(ncnn::get_gpu_info(gpu).physicalDeviceMemoryProperties())),
          saved_(properties_)
    {
        properties_.memoryHeapCount = static_cast<uint32_t>(heaps.size());
        for (size_t i = 0; i < heaps.size(); i++)
            properties_.memoryHeaps[i] = heaps[i];
    }
    ~MemoryHeapsOverride()
    {
        properties_ = saved_;
    }
    MemoryHeapsOverride(const MemoryHeapsOverride&) = delete;
    MemoryHeapsOverride& operator=(const MemoryHeapsOverride&) = delete;

private:
    VkPhysicalDeviceMemoryProperties& properties_;
    VkPhysicalDeviceMemoryProperties saved_;
};
