#include "framework/nb_ipc_link.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

nb_ipc_buffer_t::~nb_ipc_buffer_t()
{
    delete[] data;
}

void nb_ipc_buffer_t::resize(std::uint64_t new_size, int mode)
{
    if (new_size <= capacity) {
        if (mode == keep_wipe && new_size < size)
            OPENSSL_cleanse(data + new_size, size - new_size);
        size = new_size;
        return;
    }
    std::uint64_t const grown = static_cast<std::uint64_t>(static_cast<double>(capacity) * 1.5);
    std::uint64_t const new_capacity = std::max(grown, new_size);
    std::uint8_t* const fresh = new std::uint8_t[new_capacity];
    if (mode != discard && size != 0)
        std::memcpy(fresh, data, size);
    if (mode == keep_wipe && data != nullptr)
        OPENSSL_cleanse(data, size);
    delete[] data;
    data = fresh;
    capacity = new_capacity;
    size = new_size;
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
