#include "threats/px_sqlite_shm_fault.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

// The wal-index's header: two copies of 48 bytes, the second first written;
// a reader takes it only when both agree and the first one's "initialised"
// byte is set.
constexpr off_t header_bytes = 96;
constexpr off_t init_byte[] = {12, 48 + 12};

// One watched mapping. `start` is set last (and cleared first), so that the
// handler, which takes no lock, reads the other fields only while it is set.
struct region_t
{
    std::atomic<char*> start{nullptr};
    std::size_t length = 0;
    int fd = -1;
    off_t offset = 0;
    // Pages of the region (from the page holding `start`) that are private
    // copies; at most 64 a region (a region is 32 KiB).
    std::atomic<std::uint64_t> private_pages{0};
    // Kept on the region at offset 0, for the file's header. Since the last
    // write-back: whether the file's header was made unusable (`header`
    // then holds the file's first bytes as that left them), and whether it
    // could not be (another opener could trust it).
    std::atomic<bool> header_handled{false};
    std::atomic<bool> header_saved{false};
    std::atomic<bool> exposed{false};
    char header[header_bytes] = {};
};

constexpr int region_count = 256;
region_t regions[region_count];
std::mutex regions_mutex;  // watch, forget and write back; the handler takes none

std::atomic<unsigned long> faults{0};
// Private pages over every region: none is the common case, seen at once.
std::atomic<long> private_count{0};
long page_size = 4096;
struct sigaction previous;

char* page_of(char* at) { return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(at) & ~(page_size - 1)); }

int errno_or_eio() { return errno != 0 ? errno : EIO; }

// The region of `fd` at `offset`; null when none is watched. Async-signal-safe.
region_t* region_at(int fd, off_t offset)
{
    for (auto& r : regions)
        if (r.start.load(std::memory_order_acquire) != nullptr && r.fd == fd && r.offset == offset)
            return &r;
    return nullptr;
}

// Puts a private copy of page `bit` of `r` in its place, holding what the
// file holds now (reading needs no block; past the end of the file it reads
// as zeros, as the mapping would). Only system calls and plain copies:
// async-signal-safe.
bool make_private(region_t& r, char* start, long bit)
{
    std::uint64_t const mask = std::uint64_t{1} << bit;
    if (r.private_pages.load() & mask)
        return true;
    char* const page = page_of(start) + bit * page_size;
    off_t const file_offset = r.offset + (page - start);
    void* const copy = ::mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED)
        return false;
    struct stat st;
    if (::fstat(r.fd, &st) == 0 && file_offset < st.st_size) {
        off_t const left = st.st_size - file_offset;
        std::size_t const n = left < page_size ? static_cast<std::size_t>(left) : page_size;
        volatile char const* from = page;
        char* to = static_cast<char*>(copy);
        for (std::size_t i = 0; i < n; ++i)
            to[i] = from[i];
    }
    if (::mremap(copy, page_size, page_size, MREMAP_MAYMOVE | MREMAP_FIXED, page) == MAP_FAILED) {
        ::munmap(copy, page_size);
        return false;
    }
    r.private_pages.fetch_or(mask);
    private_count.fetch_add(1);
    faults.fetch_add(1);
    return true;
}

// Makes the file's header one that no opener takes: its "initialised"
// bytes cleared through the descriptor (a write into a block the page has
// needs no new one); where the page has no block there, it reads as zeros
// already; else the page is made a hole. True when the file's header is
// unusable now. Async-signal-safe.
bool make_header_unusable(int fd)
{
    char const zero = 0;
    bool cleared = true;
    for (off_t const at : init_byte)
        cleared = ::pwrite(fd, &zero, 1, at) == 1 && cleared;
    if (cleared)
        return true;
    char first = 1;
    if (::pread(fd, &first, 1, init_byte[0]) == 1 && first == 0)
        return true;
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, page_size) == 0;
}

// The first fault since the last write-back: the header page goes private
// too, so that the process's next headers reach its own copy alone, and the
// file's header is made unusable, so that whoever opens the wal-index next
// (another process, this daemon after a crash) builds it again from the log
// instead of trusting pages it cannot see. Async-signal-safe.
void keep_header_from_others(int fd)
{
    region_t* const first = region_at(fd, 0);
    if (first == nullptr)
        return;  // nothing to make private: the fault is seen as exposed below
    if (first->header_handled.exchange(true))
        return;
    char* const start = first->start.load(std::memory_order_acquire);
    if (start == nullptr || !make_private(*first, start, 0) || !make_header_unusable(fd)) {
        first->exposed.store(true);
        return;
    }
    first->header_saved.store(::pread(fd, first->header, header_bytes, 0) == header_bytes);
}

void on_sigbus(int signo, siginfo_t* info, void* context)
{
    int const saved_errno = errno;
    char* const at = static_cast<char*>(info->si_addr);
    for (auto& r : regions) {
        char* const start = r.start.load(std::memory_order_acquire);
        if (start == nullptr || at < start || at >= start + r.length)
            continue;
        long const bit = (page_of(at) - page_of(start)) / page_size;
        if (bit >= 64 || (r.private_pages.load() & (std::uint64_t{1} << bit)) || !make_private(r, start, bit))
            break;
        keep_header_from_others(r.fd);
        if (region_at(r.fd, 0) == nullptr) {
            // No header page watched (no region left to watch it): no copy
            // of the header to keep the process's own in.
            for (auto& other : regions)
                if (other.start.load() != nullptr && other.fd == r.fd)
                    other.exposed.store(true);
        }
        errno = saved_errno;
        return;
    }
    // Not a page of ours: the fault is raised again on return, for the
    // handler that was there before.
    errno = saved_errno;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signo, info, context);
            return;
        }
    }
    ::sigaction(SIGBUS, &previous, nullptr);
}

// Calls `act(region, bit, page, file offset)` for each private page of `fd`
// (regions_mutex held): the first error it returns, or 0.
template <typename act_t>
int each_private(int fd, act_t&& act)
{
    for (auto& r : regions) {
        char* const start = r.start.load();
        if (start == nullptr || r.fd != fd)
            continue;
        std::uint64_t const pages = r.private_pages.load();
        for (int bit = 0; bit < 64; ++bit)
            if (pages & (std::uint64_t{1} << bit)) {
                char* const page = page_of(start) + bit * page_size;
                if (int const error = act(r, bit, page, r.offset + (page - start)))
                    return error;
            }
    }
    return 0;
}

int write_all(int fd, char const* from, std::size_t n, off_t at)
{
    return ::pwrite(fd, from, n, at) == static_cast<ssize_t>(n) ? 0 : errno_or_eio();
}

// The file's pages go back in the place of the private ones (the bit
// cleared first: a fault on the page once it is the file's again is
// handled as any other). Nothing of the header is kept.
int map_file_pages(int fd)
{
    int const error = each_private(fd, [&](region_t& r, int bit, char* page, off_t at) {
        std::uint64_t const mask = std::uint64_t{1} << bit;
        r.private_pages.fetch_and(~mask);
        if (::mmap(page, page_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, at) == MAP_FAILED) {
            int const e = errno_or_eio();
            r.private_pages.fetch_or(mask);
            return e;
        }
        private_count.fetch_sub(1);
        return 0;
    });
    if (error == 0)
        if (region_t* const first = region_at(fd, 0)) {
            first->header_saved.store(false);
            first->exposed.store(false);
            first->header_handled.store(false);
        }
    return error;
}

}  // namespace

void px_shm_fault_install()
{
    static bool const installed = [] {
        long const size = ::sysconf(_SC_PAGESIZE);
        if (size > 0)
            page_size = size;
        struct sigaction action{};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previous) == 0;
    }();
    (void)installed;
}

bool px_shm_fault_watch(void* start, std::size_t length, int fd, off_t offset)
{
    std::lock_guard<std::mutex> guard(regions_mutex);
    region_t* free_slot = nullptr;
    for (auto& r : regions) {
        char* const s = r.start.load();
        if (s == static_cast<char*>(start) && r.fd == fd)
            return true;
        if (s == nullptr && free_slot == nullptr)
            free_slot = &r;
    }
    if (free_slot == nullptr || length > 64 * static_cast<std::size_t>(page_size))
        return false;
    free_slot->length = length;
    free_slot->fd = fd;
    free_slot->offset = offset;
    free_slot->private_pages.store(0);
    free_slot->header_handled.store(false);
    free_slot->header_saved.store(false);
    free_slot->exposed.store(false);
    free_slot->start.store(static_cast<char*>(start), std::memory_order_release);
    return true;
}

void px_shm_fault_forget(int fd)
{
    std::lock_guard<std::mutex> guard(regions_mutex);
    for (auto& r : regions)
        if (r.start.load() != nullptr && r.fd == fd) {
            r.start.store(nullptr, std::memory_order_release);
            private_count.fetch_sub(static_cast<long>(__builtin_popcountll(r.private_pages.exchange(0))));
            r.fd = -1;
        }
}

bool px_shm_fault_diverged(int fd)
{
    if (private_count.load() == 0)
        return false;
    std::lock_guard<std::mutex> guard(regions_mutex);
    for (auto& r : regions)
        if (r.start.load() != nullptr && r.fd == fd && r.private_pages.load() != 0)
            return true;
    return false;
}

bool px_shm_fault_take_exposed(int fd)
{
    if (private_count.load() == 0)
        return false;
    std::lock_guard<std::mutex> guard(regions_mutex);
    bool exposed = false;
    for (auto& r : regions)
        if (r.start.load() != nullptr && r.fd == fd)
            exposed = r.exposed.exchange(false) || exposed;
    return exposed;
}

int px_shm_fault_write_back(int fd)
{
    std::lock_guard<std::mutex> guard(regions_mutex);
    region_t* const first = region_at(fd, 0);
    if (first != nullptr && first->header_saved.load()) {
        char now[header_bytes];
        if (::pread(fd, now, header_bytes, 0) != header_bytes)
            return errno_or_eio();
        if (std::memcmp(now, first->header, header_bytes) != 0) {
            // Another writer built the index again since (it could not
            // have trusted the header left): what it wrote stays; the
            // process drops its copies and builds the index again from the
            // log too, once the header says so.
            if (!make_header_unusable(fd))
                return errno_or_eio();
            return map_file_pages(fd);
        }
    }
    char* header_page = nullptr;
    // The other pages first, then the header's page, its header last (the
    // second copy before the first, as every writer does): until the first
    // copy is there, the file's header stays unusable, whatever stopped the
    // write-back.
    int error = each_private(fd, [&](region_t& r, int bit, char* page, off_t at) {
        if (&r == first && bit == 0) {
            header_page = page;
            return 0;
        }
        return write_all(fd, page, page_size, at);
    });
    if (error == 0 && ::fdatasync(fd) != 0)
        error = errno_or_eio();
    if (error == 0 && header_page != nullptr) {
        error = write_all(fd, header_page + header_bytes, page_size - header_bytes, header_bytes);
        if (error == 0)
            error = write_all(fd, header_page + header_bytes / 2, header_bytes / 2, header_bytes / 2);
        if (error == 0)
            error = write_all(fd, header_page, header_bytes / 2, 0);
        if (error == 0 && ::fdatasync(fd) != 0)
            error = errno_or_eio();
    }
    if (error != 0)
        return error;
    // The file now holds what the private pages hold.
    return map_file_pages(fd);
}

void px_shm_fault_leave(int fd)
{
    if (!px_shm_fault_diverged(fd) || px_shm_fault_write_back(fd) == 0)
        return;
    // Unusable since the fault unless that failed; made so once more.
    if (!make_header_unusable(fd))
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, page_size);
}

unsigned long px_shm_fault_count() { return faults.load(); }
