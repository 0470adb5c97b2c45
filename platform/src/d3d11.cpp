// Direct3D 11 in memory: a device with its immediate context, and 2D textures
// that keep subresource 0 as rows of 4-byte pixels. The row pitch may carry
// padding filled with a poison value, so code that assumes tight rows reads
// wrong pixels here as it would on some drivers.
#include "internal.h"

#include <sr_platform_test.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace
{

using namespace sr_platform::detail;

// Padding bytes hold this value, never zero, so reading past the tight part of a row gives visibly
// wrong pixels.
constexpr uint8_t kPaddingPoison = 0xCD;
constexpr size_t kBytesPerPixel = 4;
// Direct3D 11's largest 2D texture edge.
constexpr UINT kMaxTextureEdge = 16384;

// These globals are atomics because tests and the code under test may touch them from different
// threads.
std::atomic<UINT> g_row_padding{0};
std::atomic<int> g_creates_to_fail{0};
std::atomic<int> g_maps_to_fail{0};
// These count calls, including failed ones, until reset_d3d_counts.
std::atomic<int> g_create_calls{0};
std::atomic<int> g_map_calls{0};
std::atomic<int> g_update_calls{0};
// The Texture constructor raises this and its destructor lowers it.
std::atomic<int> g_live_textures{0};

// Lets ref_count read any of our objects without touching its count.
struct Counted
{
    virtual ULONG current_refs() const = 0;

protected:
    // The destructor is not virtual but protected, so nothing is ever deleted through Counted.
    ~Counted() = default;
};

// A texture starts with one reference, which belongs to its creator.
class Texture final : public ID3D11Texture2D, public Counted
{
public:
    // The whole buffer starts as poison, and then each row's Width × 4 bytes are zeroed. With
    // Width 3 and padding 4 the pitch is 16, bytes 0..11 of each row are 0 and bytes 12..15 are
    // 0xCD.
    Texture(const D3D11_TEXTURE2D_DESC& desc, size_t row_pitch)
        : desc_(desc), row_pitch_(row_pitch), pixels_(row_pitch * desc.Height, kPaddingPoison)
    {
        for (UINT y = 0; y < desc_.Height; ++y)
            std::memset(row(y), 0, tight_row_bytes());
        ++g_live_textures;
    }

    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return ++refs_;
    }

    // The count is read before delete, because once the object is freed refs_ no longer exists.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) override
    {
        if (desc)
            *desc = desc_;
    }

    ULONG current_refs() const override
    {
        return refs_.load();
    }

    const D3D11_TEXTURE2D_DESC& desc() const
    {
        return desc_;
    }
    size_t row_pitch() const
    {
        return row_pitch_;
    }
    size_t tight_row_bytes() const
    {
        return size_t(desc_.Width) * kBytesPerPixel;
    }
    uint8_t* row(UINT y)
    {
        return pixels_.data() + size_t(y) * row_pitch_;
    }

    // The mutex guards both the pixels and mapped against concurrent Map, Unmap, copies and
    // updates.
    std::mutex mutex;
    bool mapped = false;

private:
    // The destructor is private, so only Release can free a texture.
    ~Texture()
    {
        --g_live_textures;
    }

    D3D11_TEXTURE2D_DESC desc_;
    size_t row_pitch_;
    std::vector<uint8_t> pixels_;
    std::atomic<ULONG> refs_{1};
};

// The result is null for a null pointer or for any resource that is not a Texture.
Texture* as_texture(ID3D11Resource* resource)
{
    return dynamic_cast<Texture*>(resource);
}

// A texture for `desc` with the current row padding, or null when its size
// cannot be represented.
Texture* make_texture(const D3D11_TEXTURE2D_DESC& desc)
{
    const UINT padding = g_row_padding.load();
    const size_t row_pitch = size_t(desc.Width) * kBytesPerPixel + padding;
    // The pitch has to fit the UINT RowPitch that Map reports; Width 16384 gives 65536 plus the
    // padding.
    if (row_pitch > UINT32_MAX)
        return nullptr;
    // An allocation failure becomes null, which CreateTexture2D reports as E_FAIL.
    try
    {
        return new Texture(desc, row_pitch);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

// Only the tight bytes of each row are copied, stepping through the source by its own pitch, so
// the padding keeps its poison.
void copy_rows_in(Texture& texture, const uint8_t* source, size_t source_pitch)
{
    for (UINT y = 0; y < texture.desc().Height; ++y)
        std::memcpy(texture.row(y), source + size_t(y) * source_pitch, texture.tight_row_bytes());
}

class DeviceBlock;

class Context final : public ID3D11DeviceContext, public Counted
{
public:
    // The context starts with no references; GetImmediateContext gives it its first.
    explicit Context(DeviceBlock& block) : block_(block) {}
    ~Context() override = default;

    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    ULONG current_refs() const override
    {
        return refs_.load();
    }

    void STDMETHODCALLTYPE CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override
    {
        Texture* to = as_texture(destination);
        Texture* from = as_texture(source);
        // Copying a texture onto itself returns before any lock, since locking the same std::mutex
        // twice is not allowed.
        if (!to || !from || to == from)
            return;
        // scoped_lock takes both mutexes without deadlock, whatever order two threads name them
        // in.
        std::scoped_lock lock(to->mutex, from->mutex);
        // Direct3D drops a copy between unlike resources without a word.
        const D3D11_TEXTURE2D_DESC& a = to->desc();
        const D3D11_TEXTURE2D_DESC& b = from->desc();
        if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format)
            return;
        // Only the tight part of each row is copied; the destination's padding stays as it was.
        for (UINT y = 0; y < a.Height; ++y)
            std::memcpy(to->row(y), from->row(y), to->tight_row_bytes());
    }

    HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type, UINT /*map_flags*/,
                                  D3D11_MAPPED_SUBRESOURCE* mapped) override
    {
        // The call is counted before any check, so rejected calls show in d3d_counts too.
        ++g_map_calls;
        Texture* texture = as_texture(resource);
        if (!texture || !mapped)
            return E_INVALIDARG;
        *mapped = D3D11_MAPPED_SUBRESOURCE{};
        // mapped was zeroed just before this, so every failure from here on leaves pData null.
        if (take_injected_failure(g_maps_to_fail))
            return E_FAIL;
        const D3D11_TEXTURE2D_DESC& desc = texture->desc();
        // Only reading back a staging copy is offered; that is all our code does.
        if (subresource != 0 || map_type != D3D11_MAP_READ || desc.Usage != D3D11_USAGE_STAGING ||
            !(desc.CPUAccessFlags & D3D11_CPU_ACCESS_READ))
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(texture->mutex);
        // A second Map without Unmap is refused.
        if (texture->mapped)
            return E_INVALIDARG;
        texture->mapped = true;
        // pData points straight at the texture's pixels, and rows must be walked by RowPitch,
        // which includes the padding.
        mapped->pData = texture->row(0);
        mapped->RowPitch = static_cast<UINT>(texture->row_pitch());
        mapped->DepthPitch = static_cast<UINT>(texture->row_pitch() * desc.Height);
        return S_OK;
    }

    void STDMETHODCALLTYPE Unmap(ID3D11Resource* resource, UINT subresource) override
    {
        Texture* texture = as_texture(resource);
        if (!texture || subresource != 0)
            return;
        std::lock_guard<std::mutex> lock(texture->mutex);
        // Unmap clears the flag even when the texture was not mapped.
        texture->mapped = false;
    }

    void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* destination, UINT subresource, const D3D11_BOX* box,
                                             const void* data, UINT row_pitch, UINT /*depth_pitch*/) override
    {
        ++g_update_calls;
        Texture* texture = as_texture(destination);
        if (!texture || !data || subresource != 0)
            return;
        const D3D11_TEXTURE2D_DESC& desc = texture->desc();
        // A null box means the whole texture, one slice deep.
        const D3D11_BOX region = box ? *box : D3D11_BOX{0, 0, 0, desc.Width, desc.Height, 1};
        // An empty box, or one that reaches outside the texture, changes nothing.
        if (region.left >= region.right || region.top >= region.bottom || region.front >= region.back ||
            region.right > desc.Width || region.bottom > desc.Height || region.back > 1)
            return;
        // With left 2 and right 5 this is 12 bytes, written at byte 8 of each row.
        const size_t bytes = size_t(region.right - region.left) * kBytesPerPixel;
        const uint8_t* source = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> lock(texture->mutex);
        for (UINT y = region.top; y < region.bottom; ++y)
            std::memcpy(texture->row(y) + size_t(region.left) * kBytesPerPixel,
                        source + size_t(y - region.top) * row_pitch, bytes);
    }

private:
    DeviceBlock& block_;
    std::atomic<ULONG> refs_{0};
};

class Device final : public ID3D11Device, public Counted
{
public:
    explicit Device(DeviceBlock& block) : block_(block) {}
    ~Device() override = default;

    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    ULONG current_refs() const override
    {
        return refs_.load();
    }

    HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                              const D3D11_SUBRESOURCE_DATA* initial_data,
                                              ID3D11Texture2D** texture) override
    {
        ++g_create_calls;
        // The output is cleared first so that no failure leaves a stale pointer behind.
        if (texture)
            *texture = nullptr;
        if (!desc || !texture)
            return E_INVALIDARG;
        // An injected failure is taken after the null checks but before the size checks, so a call
        // with an oversized desc still uses one up.
        if (take_injected_failure(g_creates_to_fail))
            return E_FAIL;
        if (desc->Width == 0 || desc->Height == 0 || desc->Width > kMaxTextureEdge || desc->Height > kMaxTextureEdge)
            return E_INVALIDARG;
        // The source pitch must cover at least one tight row; a larger pitch is allowed.
        if (initial_data && (!initial_data->pSysMem || initial_data->SysMemPitch < desc->Width * kBytesPerPixel))
            return E_INVALIDARG;
        Texture* made = make_texture(*desc);
        if (!made)
            return E_FAIL;
        if (initial_data)
            copy_rows_in(*made, static_cast<const uint8_t*>(initial_data->pSysMem), initial_data->SysMemPitch);
        *texture = made;
        return S_OK;
    }

    void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** context) override;

private:
    DeviceBlock& block_;
    std::atomic<ULONG> refs_{0};
};

// A device and its immediate context live and die together: the block goes
// when neither has a reference left.
class DeviceBlock
{
public:
    // Device and context are members of the block, and the block is freed only when their combined
    // references reach zero.
    DeviceBlock() : device(*this), context(*this) {}

    void hold()
    {
        ++holds_;
    }
    void drop()
    {
        // delete this also destroys the device and context that called drop.
        if (--holds_ == 0)
            delete this;
    }

    Device device;
    Context context;

private:
    // This holds the sum of the device's and the context's references.
    std::atomic<ULONG> holds_{0};
};

ULONG Context::AddRef()
{
    block_.hold();
    return ++refs_;
}

ULONG Context::Release()
{
    // The count is read before drop, because drop may delete the block and this context with it.
    const ULONG left = --refs_;
    block_.drop();
    return left;
}

ULONG Device::AddRef()
{
    block_.hold();
    return ++refs_;
}

ULONG Device::Release()
{
    // As in Context::Release, left is read before drop can free this object.
    const ULONG left = --refs_;
    block_.drop();
    return left;
}

void Device::GetImmediateContext(ID3D11DeviceContext** context)
{
    if (!context)
        return;
    // The context reference counts toward the block, so the block outlives a released device while
    // the context is still held.
    block_.context.AddRef();
    *context = &block_.context;
}

} // namespace

namespace sr_platform
{

ID3D11Device* create_device()
{
    // After this AddRef the device has one reference and the block one hold.
    DeviceBlock* block = new DeviceBlock();
    block->device.AddRef();
    return &block->device;
}

// The device argument is not used. The texture is counted by live_textures but not by d3d_counts.
ID3D11Texture2D* create_texture(ID3D11Device* /*device*/, const D3D11_TEXTURE2D_DESC& desc, const void* pixels)
{
    Texture* texture = make_texture(desc);
    if (texture && pixels)
        copy_rows_in(*texture, static_cast<const uint8_t*>(pixels), texture->tight_row_bytes());
    return texture;
}

std::vector<uint8_t> read_texture(ID3D11Texture2D* texture)
{
    std::vector<uint8_t> packed;
    Texture* source = as_texture(texture);
    if (!source)
        return packed;
    std::lock_guard<std::mutex> lock(source->mutex);
    const size_t row_bytes = source->tight_row_bytes();
    // The result drops the row padding: Width × 4 bytes per row, Height rows.
    packed.resize(row_bytes * source->desc().Height);
    for (UINT y = 0; y < source->desc().Height; ++y)
        std::memcpy(packed.data() + size_t(y) * row_bytes, source->row(y), row_bytes);
    return packed;
}

ULONG ref_count(IUnknown* object)
{
    if (!object)
        return 0;
    // Our own objects report their count directly, without changing it.
    if (const Counted* counted = dynamic_cast<const Counted*>(object))
        return counted->current_refs();
    // Not one of ours: a balanced AddRef and Release report the count.
    object->AddRef();
    // Release returns the count left after it, which is the count before the AddRef.
    return object->Release();
}

int live_textures()
{
    return g_live_textures.load();
}

void set_row_padding(UINT bytes)
{
    g_row_padding.store(bytes);
}

void fail_next_create_texture(int count)
{
    // A negative count is stored as 0, which turns injection off.
    g_creates_to_fail.store(count > 0 ? count : 0);
}

void fail_next_map(int count)
{
    g_maps_to_fail.store(count > 0 ? count : 0);
}

D3DCounts d3d_counts()
{
    D3DCounts counts;
    counts.create_texture = g_create_calls.load();
    counts.map = g_map_calls.load();
    counts.update_subresource = g_update_calls.load();
    return counts;
}

void reset_d3d_counts()
{
    // Only the call counters are reset; pending injected failures and the live texture count are
    // left as they are.
    g_create_calls.store(0);
    g_map_calls.store(0);
    g_update_calls.store(0);
}

} // namespace sr_platform
