// One side of the cross-process check: builds a small network's pipelines
// through a cache, after loading the cache file ("load") or before saving it
// ("save"), and prints what it compiled.
#include "support.h"

#include <cstdlib>
#include <string>

using namespace pctest;

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    const std::string narrow = argv[2];
    const std::wstring path(narrow.begin(), narrow.end());

    if (ncnn::create_gpu_instance() != 0)
        return 3;
    int status = 0;
    {
        PipelineCache cache(device());
        if (mode == "load")
            printf("loaded=%d\n", cache.load(path.c_str()));

        CompileCounter counter;
        {
            ncnn::Net net;
            if (load_conv_net(net, &cache) != 0)
                status = 4;
        }
        printf("compiled=%d pipelines=%zu entries=%zu\n", counter.compiled(), cache.get_pipeline_count(),
               priv(cache).spirv_entries.size());

        if (mode == "save")
            printf("saved=%d\n", cache.save(path.c_str()));
    }
    ncnn::destroy_gpu_instance();
    return status;
}
