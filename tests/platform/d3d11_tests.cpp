// The in-memory Direct3D 11 device: reference counts, padded rows, the copy,
// map and upload paths the plug-in takes, and injected failures.
#include <gtest/gtest.h>

#include <sr_platform_test.h>

#include <numeric>

namespace
{

// Builds a 2D description with one mip level, one array slice and one sample. The defaults give a
// BGRA8 texture with default usage and no CPU access, which Map refuses, as the first case of
// MapOnlyReadsStagingCopies shows.
D3D11_TEXTURE2D_DESC texture_desc(UINT width, UINT height, D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu_access = 0,
                                  DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM)
{
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = usage;
    desc.CPUAccessFlags = cpu_access;
    return desc;
}

// Staging usage with CPU read access is the texture that Map accepts for D3D11_MAP_READ of
// subresource 0, as the tests below show.
D3D11_TEXTURE2D_DESC staging_desc(UINT width, UINT height)
{
    return texture_desc(width, height, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
}

// Distinct bytes, so a misplaced row or pixel shows.
std::vector<uint8_t> pattern(UINT width, UINT height)
{
    // Four bytes per pixel, counting up from 1. The uint8_t values wrap after 255, so bytes stay
    // distinct only up to 256 bytes, which is 64 pixels. For example, 5x3 uses 1..60 and 4x4 uses
    // 1..64.
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    std::iota(pixels.begin(), pixels.end(), uint8_t(1));
    return pixels;
}

class D3D11 : public ::testing::Test
{
protected:
    // Padding, injected failures and call counts are set through free functions rather than
    // through the device. Each test clears them first so that nothing left over from an earlier
    // test changes its results.
    void SetUp() override
    {
        sr_platform::set_row_padding(0);
        sr_platform::fail_next_create_texture(0);
        sr_platform::fail_next_map(0);
        sr_platform::reset_d3d_counts();
        device_ = sr_platform::create_device();
        device_->GetImmediateContext(&context_);
    }

    // Padding is cleared again so it cannot reach a test that skips this fixture. Each pointer
    // holds exactly one reference, so each Release here should drop its object to zero.
    void TearDown() override
    {
        sr_platform::set_row_padding(0);
        context_->Release();
        device_->Release();
    }

    // Owned references, one each, taken in SetUp and released in TearDown.
    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
};

TEST_F(D3D11, ReferenceCountsAreReal)
{
    EXPECT_EQ(sr_platform::ref_count(device_), 1u);
    EXPECT_EQ(sr_platform::ref_count(context_), 1u);
    // AddRef and Release return the new count, so the count can be checked without a separate
    // query.
    EXPECT_EQ(device_->AddRef(), 2u);
    ID3D11DeviceContext* again = nullptr;
    // GetImmediateContext hands back the same context object and adds a reference to it, so that
    // reference must be released.
    device_->GetImmediateContext(&again);
    EXPECT_EQ(again, context_);
    EXPECT_EQ(sr_platform::ref_count(context_), 2u);
    EXPECT_EQ(again->Release(), 1u);
    EXPECT_EQ(device_->Release(), 1u);
    EXPECT_EQ(sr_platform::ref_count(device_), 1u);

    // A baseline rather than zero, so the check only counts textures made here.
    const int live = sr_platform::live_textures();
    ID3D11Texture2D* texture = nullptr;
    const D3D11_TEXTURE2D_DESC desc = texture_desc(2, 2);
    ASSERT_EQ(device_->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    // The helper's textures are counted as live just like those made by CreateTexture2D.
    ID3D11Texture2D* made_here = sr_platform::create_texture(device_, desc, nullptr);
    EXPECT_EQ(sr_platform::live_textures(), live + 2);
    EXPECT_EQ(sr_platform::ref_count(texture), 1u);
    EXPECT_EQ(texture->AddRef(), 2u);
    EXPECT_EQ(texture->Release(), 1u);
    // Dropping from two references to one must not free the texture.
    EXPECT_EQ(sr_platform::live_textures(), live + 2);
    EXPECT_EQ(texture->Release(), 0u);
    EXPECT_EQ(made_here->Release(), 0u);
    EXPECT_EQ(sr_platform::live_textures(), live);
    EXPECT_EQ(sr_platform::ref_count(device_), 1u) << "textures hold no public reference on their device";
}

TEST(D3D11Lifetime, ContextOutlivesTheDeviceReference)
{
    ID3D11Device* device = sr_platform::create_device();
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    // Releasing the device's only public reference returns 0 while the context is still held.
    EXPECT_EQ(device->Release(), 0u);
    // The context still works while it is held; the pair goes with its last reference.
    ID3D11Texture2D* texture = sr_platform::create_texture(nullptr, texture_desc(1, 1), nullptr);
    // A null box writes the whole 1x1 texture, and a row pitch of 4 is exactly one pixel.
    context->UpdateSubresource(texture, 0, nullptr, "\x01\x02\x03\x04", 4, 0);
    EXPECT_EQ(sr_platform::read_texture(texture), (std::vector<uint8_t>{1, 2, 3, 4}));
    texture->Release();
    EXPECT_EQ(context->Release(), 0u);
}

TEST_F(D3D11, StagingReadBackThroughPaddedRows)
{
    constexpr UINT width = 5;
    constexpr UINT height = 3;
    constexpr UINT padding = 12;
    const std::vector<uint8_t> pixels = pattern(width, height);
    // Every row the platform hands out carries 12 extra bytes from here on, until SetUp or
    // TearDown clears it.
    sr_platform::set_row_padding(padding);
    ID3D11Texture2D* source = sr_platform::create_texture(device_, texture_desc(width, height), pixels.data());
    // read_texture returns tightly packed pixels, so the padding is invisible here and shows only
    // through Map.
    EXPECT_EQ(sr_platform::read_texture(source), pixels);

    ID3D11Texture2D* staging = nullptr;
    const D3D11_TEXTURE2D_DESC desc = staging_desc(width, height);
    ASSERT_EQ(device_->CreateTexture2D(&desc, nullptr, &staging), S_OK);
    context_->CopyResource(staging, source);

    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    // 5 pixels x 4 bytes + 12 = 32 bytes, so row y starts at byte y*32 of the mapped data.
    ASSERT_EQ(mapped.RowPitch, width * 4 + padding);
    const uint8_t* bytes = static_cast<const uint8_t*>(mapped.pData);
    for (UINT y = 0; y < height; ++y)
    {
        EXPECT_TRUE(std::equal(pixels.begin() + y * width * 4, pixels.begin() + (y + 1) * width * 4,
                               bytes + y * mapped.RowPitch))
            << "row " << y;
        // The padding bytes must read 0xCD, so pixels written into them would show.
        for (UINT k = 0; k < padding; ++k)
            EXPECT_EQ(bytes[y * mapped.RowPitch + width * 4 + k], 0xCD) << "padding of row " << y;
    }
    // A second map of a mapped texture is refused; after Unmap it works again.
    D3D11_MAPPED_SUBRESOURCE twice{};
    EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &twice), E_INVALIDARG);
    context_->Unmap(staging, 0);
    ASSERT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &twice), S_OK);
    context_->Unmap(staging, 0);

    staging->Release();
    source->Release();
}

TEST_F(D3D11, MapOnlyReadsStagingCopies)
{
    struct Case
    {
        const char* what;
        D3D11_TEXTURE2D_DESC desc;
        UINT subresource;
        D3D11_MAP type;
    };
    const Case cases[] = {
        {"default usage", texture_desc(2, 2, D3D11_USAGE_DEFAULT, D3D11_CPU_ACCESS_READ), 0, D3D11_MAP_READ},
        {"staging without read access", texture_desc(2, 2, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_WRITE), 0,
         D3D11_MAP_READ},
        {"write map", staging_desc(2, 2), 0, D3D11_MAP_WRITE},
        {"subresource 1", staging_desc(2, 2), 1, D3D11_MAP_READ},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ID3D11Texture2D* texture = sr_platform::create_texture(device_, c.desc, nullptr);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        // Each refusal must leave the output untouched, so pData stays at the null value it was
        // zeroed to.
        EXPECT_EQ(context_->Map(texture, c.subresource, c.type, 0, &mapped), E_INVALIDARG);
        EXPECT_EQ(mapped.pData, nullptr);
        texture->Release();
    }
}

TEST_F(D3D11, CopyResourceIgnoresUnlikeTextures)
{
    const std::vector<uint8_t> pixels = pattern(2, 2);
    ID3D11Texture2D* source = sr_platform::create_texture(device_, texture_desc(2, 2), pixels.data());
    const std::vector<uint8_t> zeros(16, 0);
    // The targets differ from the 2x2 BGRA source in width, height and format respectively. The
    // copy must leave them all zero.
    for (const D3D11_TEXTURE2D_DESC& desc :
         {staging_desc(3, 2), staging_desc(2, 1),
          texture_desc(2, 2, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, DXGI_FORMAT_R8G8B8A8_UNORM)})
    {
        ID3D11Texture2D* target = sr_platform::create_texture(device_, desc, nullptr);
        context_->CopyResource(target, source);
        // The expected size follows each target, for example 3x2 gives 24 zero bytes.
        EXPECT_EQ(sr_platform::read_texture(target), std::vector<uint8_t>(size_t(desc.Width) * desc.Height * 4, 0));
        target->Release();
    }
    source->Release();
}

TEST_F(D3D11, InjectedFailuresAndCounts)
{
    const D3D11_TEXTURE2D_DESC desc = staging_desc(4, 4);
    // The out pointer is preset to a non-null value so that the test can see a failing call write
    // nullptr into it.
    ID3D11Texture2D* texture = reinterpret_cast<ID3D11Texture2D*>(1);
    EXPECT_EQ(device_->CreateTexture2D(nullptr, nullptr, &texture), E_INVALIDARG);
    EXPECT_EQ(texture, nullptr);
    EXPECT_EQ(device_->CreateTexture2D(&desc, nullptr, nullptr), E_INVALIDARG);

    // Only the next one CreateTexture2D call fails. The call after it succeeds.
    sr_platform::fail_next_create_texture(1);
    texture = reinterpret_cast<ID3D11Texture2D*>(1);
    EXPECT_EQ(device_->CreateTexture2D(&desc, nullptr, &texture), E_FAIL);
    EXPECT_EQ(texture, nullptr);
    ASSERT_EQ(device_->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    ASSERT_NE(texture, nullptr);

    // The next two Map calls fail, and the third maps normally.
    sr_platform::fail_next_map(2);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(context_->Map(texture, 0, D3D11_MAP_READ, 0, &mapped), E_FAIL);
    EXPECT_EQ(context_->Map(texture, 0, D3D11_MAP_READ, 0, &mapped), E_FAIL);
    EXPECT_EQ(context_->Map(texture, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    context_->Unmap(texture, 0);
    // A pitch of 16 bytes is one row of 4 pixels.
    context_->UpdateSubresource(texture, 0, nullptr, pattern(4, 4).data(), 16, 0);

    const sr_platform::D3DCounts counts = sr_platform::d3d_counts();
    // Four calls are counted, including failed ones: the two invalid-argument calls, the injected
    // failure and the success. Likewise, map counts both injected failures.
    EXPECT_EQ(counts.create_texture, 4);
    EXPECT_EQ(counts.map, 3);
    EXPECT_EQ(counts.update_subresource, 1);
    sr_platform::reset_d3d_counts();
    EXPECT_EQ(sr_platform::d3d_counts().create_texture, 0);
    texture->Release();
}

TEST_F(D3D11, InitialDataFollowsItsPitch)
{
    // Rows of 2 pixels stored 12 bytes apart; the last 4 bytes of each are not pixels.
    const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99, 9, 10, 11, 12, 13, 14, 15, 16};
    const D3D11_TEXTURE2D_DESC desc = texture_desc(2, 2);
    // The fields are pSysMem, SysMemPitch and SysMemSlicePitch. Row 1 starts 12 bytes in, so the
    // four 99s at bytes 8..11 are skipped.
    D3D11_SUBRESOURCE_DATA data{rows.data(), 12, 0};
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(device_->CreateTexture2D(&desc, &data, &texture), S_OK);
    EXPECT_EQ(sr_platform::read_texture(texture),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    D3D11_TEXTURE2D_DESC read_back{};
    texture->GetDesc(&read_back);
    EXPECT_EQ(read_back.Width, 2u);
    EXPECT_EQ(read_back.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    texture->Release();
}

TEST_F(D3D11, UpdateSubresourceWritesOnlyItsBox)
{
    constexpr UINT width = 4;
    constexpr UINT height = 3;
    // Destination rows carry 8 padding bytes, so neither the source pitch nor the texture width
    // equals the destination pitch.
    sr_platform::set_row_padding(8);
    struct Case
    {
        const char* what;
        bool whole;
        D3D11_BOX box;
        bool changes;
    };
    // Box fields are left, top, front, right, bottom, back. The inner box covers columns 1..2 of
    // rows 1..2. A right edge of 5 or a bottom edge of 4 lies outside the 4x3 texture and must
    // write nothing. left equal to right is empty.
    const Case cases[] = {
        {"inner box", false, {1, 1, 0, 3, 3, 1}, true},
        {"whole texture", true, {}, true},
        {"right edge outside", false, {2, 0, 0, 5, 1, 1}, false},
        {"bottom edge outside", false, {0, 2, 0, 1, 4, 1}, false},
        {"empty box", false, {1, 1, 0, 1, 2, 1}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ID3D11Texture2D* texture = sr_platform::create_texture(device_, texture_desc(width, height), nullptr);
        const D3D11_BOX box = c.whole ? D3D11_BOX{0, 0, 0, width, height, 1} : c.box;
        // The width and height clamp to 0 when the edge does not exceed the start, so the empty
        // box gives a width of 0.
        const UINT box_width = box.right > box.left ? box.right - box.left : 0;
        const UINT box_height = box.bottom > box.top ? box.bottom - box.top : 0;
        // Source rows carry 4 spare bytes, so the copy must honour row_pitch.
        const UINT pitch = box_width * 4 + 4;
        // At least one row is allocated, so data() points at real bytes even for a box with no
        // height.
        std::vector<uint8_t> data(size_t(pitch) * (box_height ? box_height : 1), 0);
        std::iota(data.begin(), data.end(), uint8_t(1));
        context_->UpdateSubresource(texture, 0, c.whole ? nullptr : &box, data.data(), pitch, 0);

        std::vector<uint8_t> expected(size_t(width) * height * 4, 0);
        if (c.changes)
        {
            for (UINT y = 0; y < box_height; ++y)
                std::copy_n(data.begin() + y * pitch, box_width * 4,
                            expected.begin() + ((box.top + y) * width + box.left) * 4);
        }
        EXPECT_EQ(sr_platform::read_texture(texture), expected);
        texture->Release();
    }
}

} // namespace
