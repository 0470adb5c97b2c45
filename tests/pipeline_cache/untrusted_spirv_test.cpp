// SPIR-V that arrives in a cache file has passed only checksums, yet the
// library's resource reader and local-size rewrite walk it without bounds
// checks of their own. Every structural test that keeps such a module away
// from them has a row here: a small module that only this test refuses,
// brought in as a real image's entry, beside the same module with the fault
// mended, which loads.
#include "support.h"

using namespace pctest;

namespace
{

using Words = std::vector<uint32_t>;

// Opcodes, decorations and execution modes as SPIR-V numbers them.
constexpr uint32_t kMagic = 0x07230203u;
constexpr uint32_t OpNop = 0, OpName = 5, OpMemberName = 6, OpExecutionMode = 16, OpTypeImage = 25,
                   OpTypeSampledImage = 27, OpTypePointer = 32, OpSpecConstant = 50, OpSpecConstantComposite = 51,
                   OpVariable = 59, OpDecorate = 71;
constexpr uint32_t SpecId = 1, Block = 2, BufferBlock = 3, BuiltIn = 11, Binding = 33;
constexpr uint32_t LocalSize = 17, ContractionOff = 31;
constexpr uint32_t Function = 7;

constexpr uint32_t head(uint32_t word_count, uint32_t op)
{
    return word_count << 16 | op;
}

constexpr uint32_t kNop = head(1, OpNop);

// The bound of the small modules: ids 1 to 4 exist, 5 is the first past it.
constexpr uint32_t kBound = 5;

// A header with the given id bound, then the body.
Words module(uint32_t bound, const Words& body)
{
    Words w = {kMagic, 0x00010000u, 0, bound, 0};
    w.insert(w.end(), body.begin(), body.end());
    return w;
}

// An instruction head is at least 0x10000, so an operand that is really the
// next instruction's head passes every id test only in a module whose bound
// lies above that; then the word-count test alone stands in the way.
Words wide_module(const Words& body)
{
    Words w = module(0x10001u, body);
    w.insert(w.end(), 0x10000u, kNop);
    return w;
}

struct Row
{
    const char* check;
    Words refused;
    Words accepted;
};

std::vector<Row> rows()
{
    Words short_header = module(1, {});
    short_header.pop_back();
    Words swapped_magic = module(kBound, {});
    swapped_magic[0] = 0x03022307u;

    // A fault that is not meant to be one at the end of the module is
    // followed by an OpNop, so that no other test refuses it.
    return {
        {"header of four words", short_header, module(1, {})},
        {"magic", swapped_magic, module(kBound, {})},
        {"bound 0", module(0, {}), module(kBound, {})},
        {"bound above the word count", module(6, {}), module(kBound, {})},
        {"word count 0", module(kBound, {head(0, OpNop)}), module(kBound, {head(1, OpNop)})},
        {"instruction past the end", module(kBound, {head(2, OpNop)}), module(kBound, {head(2, OpNop), 0})},
        // the name of the control is the empty text at the OpNop's low byte
        {"OpName of one word", module(kBound, {head(1, OpName), kNop, kNop}),
         module(kBound, {head(3, OpName), kNop, kNop})},
        {"OpName without its terminating zero", module(kBound, {head(3, OpName), 1, 0x64636261u /* abcd */}),
         module(kBound, {head(3, OpName), 1, 0x00636261u /* abc */})},
        {"OpMemberName of one word", module(kBound, {head(1, OpMemberName), kNop}),
         module(kBound, {head(2, OpMemberName), 1})},
        {"OpExecutionMode of two words", module(kBound, {head(2, OpExecutionMode), 1, kNop}),
         module(kBound, {head(3, OpExecutionMode), 1, ContractionOff})},
        // the rewrite would put the three sizes past the module's end
        {"LocalSize with two sizes", module(kBound, {head(5, OpExecutionMode), 1, LocalSize, 8, 8}),
         module(kBound, {head(6, OpExecutionMode), 1, LocalSize, 8, 8, 1})},
        {"OpTypeImage of one word", wide_module({head(1, OpTypeImage)}), wide_module({head(2, OpTypeImage), 1})},
        {"OpTypeImage id at the bound", module(kBound, {head(2, OpTypeImage), kBound}),
         module(kBound, {head(2, OpTypeImage), kBound - 1})},
        {"OpTypeSampledImage of one word", wide_module({head(1, OpTypeSampledImage)}),
         wide_module({head(2, OpTypeSampledImage), 1})},
        {"OpTypeSampledImage id at the bound", module(kBound, {head(2, OpTypeSampledImage), kBound}),
         module(kBound, {head(2, OpTypeSampledImage), kBound - 1})},
        {"OpTypePointer of three words", wide_module({head(3, OpTypePointer), 1, Function}),
         wide_module({head(4, OpTypePointer), 1, Function, 2})},
        {"OpTypePointer id at the bound", module(kBound, {head(4, OpTypePointer), kBound, Function, 1}),
         module(kBound, {head(4, OpTypePointer), kBound - 1, Function, 1})},
        {"OpTypePointer type at the bound", module(kBound, {head(4, OpTypePointer), 1, Function, kBound}),
         module(kBound, {head(4, OpTypePointer), 1, Function, kBound - 1})},
        {"OpSpecConstant of two words", module(kBound, {head(2, OpSpecConstant), 1, kNop}),
         module(kBound, {head(4, OpSpecConstant), 1, 2, 0})},
        {"OpSpecConstantComposite of two words", module(kBound, {head(2, OpSpecConstantComposite), 1, kNop}),
         module(kBound, {head(3, OpSpecConstantComposite), 1, 2})},
        {"OpVariable of three words", module(kBound, {head(3, OpVariable), 1, 2, kNop}),
         module(kBound, {head(4, OpVariable), 1, 2, Function})},
        {"OpVariable type at the bound", module(kBound, {head(4, OpVariable), kBound, 2, Function}),
         module(kBound, {head(4, OpVariable), kBound - 1, 2, Function})},
        {"OpVariable id at the bound", module(kBound, {head(4, OpVariable), 1, kBound, Function}),
         module(kBound, {head(4, OpVariable), 1, kBound - 1, Function})},
        {"OpDecorate of two words", module(kBound, {head(2, OpDecorate), 1, kNop, kNop}),
         module(kBound, {head(3, OpDecorate), 1, Block, kNop})},
        // the reader takes a fourth word of every decoration
        {"OpDecorate of three words at the end", module(kBound, {head(3, OpDecorate), 1, Block}),
         module(kBound, {head(3, OpDecorate), 1, Block, kNop})},
        {"SpecId of three words", module(kBound, {head(3, OpDecorate), 1, SpecId, kNop}),
         module(kBound, {head(4, OpDecorate), 1, SpecId, 0})},
        {"BuiltIn of three words", module(kBound, {head(3, OpDecorate), 1, BuiltIn, kNop}),
         module(kBound, {head(4, OpDecorate), 1, BuiltIn, 0})},
        {"BufferBlock id at the bound", module(kBound, {head(3, OpDecorate), kBound, BufferBlock, kNop}),
         module(kBound, {head(3, OpDecorate), kBound - 1, BufferBlock, kNop})},
        {"Binding id at the bound", module(kBound, {head(4, OpDecorate), kBound, Binding, 0}),
         module(kBound, {head(4, OpDecorate), kBound - 1, Binding, 0})},
        {"Binding number above 0xffff", module(kBound, {head(4, OpDecorate), 1, Binding, 0x10000u}),
         module(kBound, {head(4, OpDecorate), 1, Binding, 0})},
    };
}

class UntrustedSpirv : public ::testing::Test
{
protected:
    // A real image of one kept shader, its SPIR-V replaced by the given
    // words with every size and hash made to fit.
    static Bytes image_with(const Words& words)
    {
        static Image real;
        if (real.header.empty())
        {
            PipelineCache source(device());
            EXPECT_EQ(relu_pipeline(source, plain_option()), 0);
            Bytes image;
            EXPECT_EQ(source.serialize(image), 0);
            real = Image::parse(image);
        }
        Image im = real;
        EXPECT_EQ(im.entries.size(), 1u);
        im.entries[0].words = words;
        return im.build();
    }
};

TEST_F(UntrustedSpirv, EachStructuralFaultRefusesTheImageAndItsMendedModuleLoads)
{
    const std::string refusal = "resolve_shader_info failed for spirv cache entry\n";
    for (const Row& row : rows())
    {
        SCOPED_TRACE(row.check);
        {
            PipelineCache cache(device());
            const CacheState before = CacheState::of(cache);
            const Bytes image = image_with(row.refused);
            int ret = 0;
            const std::string err = capture_stderr([&] { ret = cache.deserialize(image.data(), image.size()); });
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(err, refusal);
            EXPECT_TRUE(CacheState::of(cache) == before);
        }
        {
            PipelineCache cache(device());
            const Bytes image = image_with(row.accepted);
            int ret = -1;
            const std::string err = capture_stderr([&] { ret = cache.deserialize(image.data(), image.size()); });
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(err, "");
            ASSERT_EQ(priv(cache).spirv_entries.size(), 1u);
            EXPECT_EQ(priv(cache).spirv_entries[0].spirv, row.accepted);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GpuEnvironment);
    return RUN_ALL_TESTS();
}
