#include "framework/nb_ipc_link.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include <openssl/crypto.h>

namespace {

// Arrays this large are mapped by the buffer itself, so that growing one
// moves page-table entries (mremap), never bytes, however the allocator
// would place it: a frame of tens of megabytes grows in many steps, each in
// a turn of the event loop. Smaller ones come from malloc.
constexpr std::uint64_t mapped_size = 1048576;

bool is_mapped(std::uint64_t capacity)
{
    return capacity >= mapped_size;
}

std::uint8_t* allocate(std::uint64_t capacity)
{
    if (!is_mapped(capacity)) {
        void* const fresh = std::malloc(static_cast<std::size_t>(capacity));
        if (fresh == nullptr)
            throw std::bad_alloc();
        return static_cast<std::uint8_t*>(fresh);
    }
    void* const fresh = ::mmap(nullptr, static_cast<std::size_t>(capacity), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<std::uint8_t*>(fresh);
}

void release(std::uint8_t* data, std::uint64_t capacity) noexcept
{
    if (data == nullptr)
        return;
    if (is_mapped(capacity))
        ::munmap(data, static_cast<std::size_t>(capacity));
    else
        std::free(data);
}

// The array of `capacity` bytes at `data` (none when null) as one of
// `new_capacity` bytes, its first `keep` bytes kept.
std::uint8_t* reallocate(std::uint8_t* data, std::uint64_t capacity, std::uint64_t new_capacity,
                         std::uint64_t keep)
{
    if (data != nullptr && is_mapped(capacity) && is_mapped(new_capacity)) {
        void* const moved = ::mremap(data, static_cast<std::size_t>(capacity),
                                     static_cast<std::size_t>(new_capacity), MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<std::uint8_t*>(moved);
    }
    if (data != nullptr && !is_mapped(capacity) && !is_mapped(new_capacity)) {
        void* const fresh = std::realloc(data, static_cast<std::size_t>(new_capacity));
        if (fresh == nullptr)
            throw std::bad_alloc();
        return static_cast<std::uint8_t*>(fresh);
    }
    std::uint8_t* const fresh = allocate(new_capacity);
    if (data != nullptr && keep != 0)
        std::memcpy(fresh, data, static_cast<std::size_t>(std::min(keep, new_capacity)));
    release(data, capacity);
    return fresh;
}

} // namespace

void nb_ipc_append_frame(google::protobuf::Message const& message, nb_ipc_buffer_t& buffer, std::uint64_t max_size,
                         int mode)
{
    std::size_t const n = message.ByteSizeLong();
    if (n > max_size)
        throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), "async_send_message");
    std::uint32_t const length = static_cast<std::uint32_t>(n);
    std::uint64_t const offset = buffer.size;
    buffer.resize(offset + 4 + length, mode);
    std::memcpy(buffer.data + offset, &length, 4);
    message.SerializeWithCachedSizesToArray(buffer.data + offset + 4);
}

nb_ipc_buffer_t::~nb_ipc_buffer_t()
{
    release(data, capacity);
}

void nb_ipc_buffer_t::resize_slow(std::uint64_t new_size, int mode)
{
    if (new_size <= capacity) {
        if (mode == keep_wipe && new_size < size)
            OPENSSL_cleanse(data + new_size, size - new_size);
        size = new_size;
        return;
    }
    std::uint64_t const grown = static_cast<std::uint64_t>(static_cast<double>(capacity) * 1.5);
    std::uint64_t const new_capacity = std::max(grown, new_size);
    if (mode == keep) {
        data = reallocate(data, capacity, new_capacity, size);
    } else {
        // A wiped buffer's old bytes must not be left behind by realloc, and
        // discarded ones need not be moved.
        std::uint8_t* const fresh = allocate(new_capacity);
        if (mode == keep_wipe && size != 0) {
            std::memcpy(fresh, data, size);
            OPENSSL_cleanse(data, size);
        }
        release(data, capacity);
        data = fresh;
    }
    capacity = new_capacity;
    size = new_size;
}

void nb_ipc_buffer_t::reserve(std::uint64_t new_capacity)
{
    if (new_capacity <= capacity)
        return;
    data = reallocate(data, capacity, new_capacity, size);
    capacity = new_capacity;
}

void nb_ipc_buffer_t::shrink(std::uint64_t new_capacity)
{
    if (new_capacity >= capacity || size > new_capacity)
        return;
    data = reallocate(data, capacity, new_capacity, size);
    capacity = new_capacity;
}

void nb_ipc_buffer_t::wipe() noexcept
{
    if (data != nullptr)
        OPENSSL_cleanse(data, size);
}

void nb_ipc_buffer_t::swap(nb_ipc_buffer_t& other) noexcept
{
    std::swap(capacity, other.capacity);
    std::swap(size, other.size);
    std::swap(data, other.data);
}
