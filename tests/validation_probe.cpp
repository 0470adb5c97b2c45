// One deliberately invalid Vulkan call: a buffer created without any usage.
// The test command runs this under the Khronos validation layer, with the
// settings its real pass uses, to show that the layer loads and that what it
// finds reaches that pass's log; no test runs it otherwise.
#include <gpu.h>

#include <cstdio>

int main()
{
    if (ncnn::create_gpu_instance() != 0 || ncnn::get_gpu_count() == 0)
    {
        std::fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    const VkDevice device = ncnn::get_gpu_device(0)->vkdevice();

    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 16;
    info.usage = 0;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = 0;
    if (ncnn::vkCreateBuffer(device, &info, nullptr, &buffer) == VK_SUCCESS)
        ncnn::vkDestroyBuffer(device, buffer, nullptr);

    ncnn::destroy_gpu_instance();
    return 0;
}
