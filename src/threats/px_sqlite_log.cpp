#include "threats/px_sqlite_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The log's layout: a header of 32 bytes (the page size big-endian at 8),
// then frames of a 24-byte header (the page number big-endian at 0) and the
// page.
constexpr std::int64_t log_header_bytes = 32;
constexpr std::int64_t frame_header_bytes = 24;
// The wal-index header: the page size (16 bits, 1 for 64 KiB) at 14 and the
// last committed frame (32 bits) at 16, in the machine's byte order.
constexpr off_t index_page_size_at = 14;

// Room is allocated this much at a time, so that a growing file asks seldom.
constexpr std::int64_t room_step = std::int64_t(1) << 20;

std::uint32_t big_endian_32(unsigned char const* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// ---------------------------------------------------------------------------
// Read marks

bool px_read_mark_pins_t::may_pass(int slot, clock_t::time_point now, std::int64_t log_bytes,
                                   clock_t::duration limit, std::int64_t bound)
{
    if (slot < 0 || slot >= slots)
        return false;
    pin_t& pin = pins_[slot];
    if (!pin.active || now - pin.last > limit) {
        pin = pin_t{};
        pin.active = true;
        pin.since = now;
    }
    pin.last = now;
    if (!pin.passed && (now - pin.since >= limit || log_bytes >= bound))
        pin.passed = true;
    return pin.passed;
}

bool px_read_mark_pins_t::to_say()
{
    if (said_)
        return false;
    for (auto const& pin : pins_)
        if (pin.passed)
            return said_ = true;
    return false;
}

void px_read_mark_pins_t::granted(int slot)
{
    if (slot < 0 || slot >= slots)
        return;
    pins_[slot] = pin_t{};
    bool passed = false;
    for (auto const& pin : pins_)
        passed = passed || pin.passed;
    said_ = said_ && passed;
}

std::int64_t px_wal_index_log_bytes(int shm_fd)
{
    unsigned char header[20];
    if (shm_fd < 0 || ::pread(shm_fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return 0;
    std::uint16_t page16;
    std::uint32_t frames;
    std::memcpy(&page16, header + index_page_size_at, sizeof page16);
    std::memcpy(&frames, header + index_page_size_at + sizeof page16, sizeof frames);
    std::int64_t const page = page16 == 1 ? 65536 : page16;
    if (page == 0)
        return 0;
    return log_header_bytes + std::int64_t(frames) * (page + frame_header_bytes);
}

// ---------------------------------------------------------------------------
// Room

px_sqlite_room_t::px_sqlite_room_t(std::string const& db_file, allocate_t allocate)
    : fd_(::open(db_file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)), allocate_(allocate ? allocate : ::fallocate)
{
}

px_sqlite_room_t::~px_sqlite_room_t()
{
    if (fd_ >= 0)
        ::close(fd_);  // it holds no lock, and closing it drops none of the connection's
}

int px_sqlite_room_t::before_write(sqlite3_file* wal, void const* data, int n, sqlite3_int64 at)
{
    auto const* bytes = static_cast<unsigned char const*>(data);
    if (at == 0 && n >= log_header_bytes) {
        page_size_ = big_endian_32(bytes + 8);
        return SQLITE_OK;
    }
    if (n != frame_header_bytes || at < log_header_bytes)
        return SQLITE_OK;
    if (page_size_ == 0) {
        unsigned char header[log_header_bytes];
        if (wal->pMethods->xRead(wal, header, sizeof header, 0) != SQLITE_OK)
            return SQLITE_OK;  // the write will say what is wrong with the log
        page_size_ = big_endian_32(header + 8);
        if (page_size_ == 0)
            return SQLITE_OK;
    }
    if ((at - log_header_bytes) % (frame_header_bytes + page_size_) != 0)
        return SQLITE_OK;
    if (starts_)
        recheck();
    // A commit's frame (the database's size after it at 4) ends the
    // transaction.
    starts_ = big_endian_32(bytes + 4) != 0;
    return keep(big_endian_32(bytes), page_size_);
}

void px_sqlite_room_t::recheck()
{
    starts_ = false;
    struct stat st;
    if (fd_ >= 0 && kept_ > 0 && ::fstat(fd_, &st) == 0)
        kept_ = std::min(kept_, std::int64_t(st.st_blocks) * 512);
}

int px_sqlite_room_t::keep(std::int64_t page, std::int64_t page_size)
{
    if (fd_ < 0 || page <= 0 || page_size <= 0)
        return SQLITE_OK;
    std::int64_t const end = page * page_size;
    if (end <= kept_ || unsupported_)
        return SQLITE_OK;
    // A database file has no holes: its blocks cover it from the start.
    auto const blocks_cover = [&] {
        struct stat st;
        if (::fstat(fd_, &st) != 0 || std::int64_t(st.st_blocks) * 512 < end)
            return false;
        kept_ = std::int64_t(st.st_blocks) * 512;
        return true;
    };
    if (blocks_cover())
        return SQLITE_OK;
    std::int64_t const ahead = (end + room_step - 1) / room_step * room_step;
    for (std::int64_t const length : {ahead, end}) {
        int error;
        do
            error = allocate_(fd_, FALLOC_FL_KEEP_SIZE, 0, length) == 0 ? 0 : errno;
        while (error == EINTR);
        if (error == 0) {
            kept_ = length;
            return SQLITE_OK;
        }
        if (error == EOPNOTSUPP || error == ENOSYS) {
            unsupported_ = true;  // nothing is allocated ahead on this file system
            return SQLITE_OK;
        }
        if (error != ENOSPC && error != EDQUOT) {
            // Whatever the page has is all that is known; it is asked
            // again at the next page that needs more.
            blocks_cover();
            return SQLITE_OK;
        }
    }
    return SQLITE_FULL;
}

bool px_sqlite_keeps_room(sqlite3_file* db, sqlite3_int64 size)
{
    sqlite3_int64 current = -1;
    return db->pMethods->xFileSize(db, &current) == SQLITE_OK && current == size;
}
