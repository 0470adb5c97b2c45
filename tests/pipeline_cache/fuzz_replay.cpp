// Runs the fuzz target once on each file named on the command line, the way
// libFuzzer replays inputs. Every build links the target into this program,
// so it keeps compiling against the library between fuzz runs, and a finding
// can be replayed without clang.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The target's mutator calls libFuzzer's; a replay never mutates.
extern "C" size_t LLVMFuzzerMutate(uint8_t*, size_t size, size_t)
{
    return size;
}

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize(&argc, &argv) != 0)
        return 1;
    for (int i = 1; i < argc; i++)
    {
        FILE* fp = fopen(argv[i], "rb");
        if (!fp)
        {
            fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
        std::vector<uint8_t> input;
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
            input.insert(input.end(), buf, buf + n);
        fclose(fp);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        fprintf(stderr, "ran %s (%zu bytes)\n", argv[i], input.size());
    }
    return 0;
}
