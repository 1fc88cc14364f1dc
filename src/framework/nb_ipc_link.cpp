#include "framework/nb_ipc_link.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include <openssl/crypto.h>

namespace {

// Large arrays come from mmap, so realloc grows them by moving pages, not
// bytes; that is why the buffer holds its array through malloc.
std::uint8_t* reallocate(std::uint8_t* data, std::uint64_t capacity)
{
    void* const fresh = std::realloc(data, static_cast<std::size_t>(capacity));
    if (fresh == nullptr)
        throw std::bad_alloc();
    return static_cast<std::uint8_t*>(fresh);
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
    std::free(data);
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
        data = reallocate(data, new_capacity);
    } else {
        // A wiped buffer's old bytes must not be left behind by realloc, and
        // discarded ones need not be moved.
        std::uint8_t* const fresh = reallocate(nullptr, new_capacity);
        if (mode == keep_wipe && size != 0) {
            std::memcpy(fresh, data, size);
            OPENSSL_cleanse(data, size);
        }
        std::free(data);
        data = fresh;
    }
    capacity = new_capacity;
    size = new_size;
}

void nb_ipc_buffer_t::reserve(std::uint64_t new_capacity)
{
    if (new_capacity <= capacity)
        return;
    data = reallocate(data, new_capacity);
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
