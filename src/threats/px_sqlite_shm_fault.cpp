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
};

constexpr int region_count = 256;
region_t regions[region_count];
std::mutex regions_mutex;  // watch and forget; the handler takes none

std::atomic<unsigned long> faults{0};
long page_size = 4096;
struct sigaction previous;

char* page_of(char* at) { return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(at) & ~(page_size - 1)); }

// Only system calls and plain copies: async-signal-safe.
void on_sigbus(int signo, siginfo_t* info, void* context)
{
    char* const at = static_cast<char*>(info->si_addr);
    for (auto& r : regions) {
        char* const start = r.start.load(std::memory_order_acquire);
        if (start == nullptr || at < start || at >= start + r.length)
            continue;
        char* const page = page_of(at);
        long const bit = (page - page_of(start)) / page_size;
        off_t const file_offset = r.offset + (page - start);
        if (bit >= 64 || (r.private_pages.load() & (std::uint64_t{1} << bit)))
            break;
        void* const copy = ::mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED)
            break;
        // The page as the file holds it now (reading needs no block); past
        // the end of the file it reads as zeros, as the mapping would.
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
            break;
        }
        r.private_pages.fetch_or(std::uint64_t{1} << bit);
        faults.fetch_add(1);
        return;
    }
    // Not a page of ours: the fault is raised again on return, for the
    // handler that was there before.
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signo, info, context);
            return;
        }
    }
    ::sigaction(SIGBUS, &previous, nullptr);
}

} // namespace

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
    free_slot->start.store(static_cast<char*>(start), std::memory_order_release);
    return true;
}

void px_shm_fault_forget(int fd)
{
    std::lock_guard<std::mutex> guard(regions_mutex);
    for (auto& r : regions)
        if (r.start.load() != nullptr && r.fd == fd) {
            r.start.store(nullptr, std::memory_order_release);
            r.fd = -1;
        }
}

bool px_shm_fault_diverged(int fd)
{
    std::lock_guard<std::mutex> guard(regions_mutex);
    for (auto& r : regions)
        if (r.start.load() != nullptr && r.fd == fd && r.private_pages.load() != 0)
            return true;
    return false;
}

int px_shm_fault_write_back(int fd)
{
    std::lock_guard<std::mutex> guard(regions_mutex);
    auto const each_private = [&](auto&& act) -> int {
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
    };
    int error = each_private([&](region_t&, int, char* page, off_t at) {
        return ::pwrite(fd, page, page_size, at) == page_size ? 0 : (errno != 0 ? errno : EIO);
    });
    if (error == 0 && ::fdatasync(fd) != 0)
        error = errno != 0 ? errno : EIO;
    if (error != 0)
        return error;
    // The file now holds what the private pages hold: its pages go back in
    // their place.
    return each_private([&](region_t& r, int bit, char* page, off_t at) {
        if (::mmap(page, page_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, at) == MAP_FAILED)
            return errno != 0 ? errno : EIO;
        r.private_pages.fetch_and(~(std::uint64_t{1} << bit));
        return 0;
    });
}

void px_shm_fault_leave(int fd)
{
    if (!px_shm_fault_diverged(fd) || px_shm_fault_write_back(fd) == 0)
        return;
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, page_size);
}

unsigned long px_shm_fault_count() { return faults.load(); }
