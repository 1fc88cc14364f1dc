#include "threats/px_sqlite_shm_fault.h"

#include <fcntl.h>
#include <poll.h>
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
    // Pages a thread has taken to copy (set before the copy, kept while the
    // page is private): one thread copies a page, the others wait for it.
    std::atomic<std::uint64_t> claimed_pages{0};
    // Kept on the region at offset 0, for the file's header. Since the last
    // write-back: how far the file's header was made unusable (`header`
    // then holds the file's first bytes as that left them), and whether it
    // could not be (another opener could trust it).
    std::atomic<int> header_state{0};
    std::atomic<bool> header_saved{false};
    std::atomic<bool> exposed{false};
    char header[header_bytes] = {};
};

// header_state: nothing done, a thread makes it unusable, done (or found
// impossible: `exposed`).
constexpr int header_untouched = 0;
constexpr int header_handling = 1;
constexpr int header_handled = 2;

constexpr int region_count = 256;
region_t regions[region_count];
std::mutex regions_mutex;  // watch, forget and write back; the handler takes none

std::atomic<unsigned long> faults{0};
// Private pages over every region: none is the common case, seen at once.
std::atomic<long> private_count{0};
long page_size = 4096;
struct sigaction previous;
std::atomic<px_shm_fault_hook_t> hook{nullptr};

void call_hook(px_shm_fault_step_t step, int fd, off_t at)
{
    if (px_shm_fault_hook_t const h = hook.load())
        h(step, fd, at);
}

// A short wait within the handler: poll is async-signal-safe.
void pause_briefly(int ms) { ::poll(nullptr, 0, ms); }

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
// as zeros, as the mapping would). One thread copies a page: it claims the
// page first, and another thread that faults on it meanwhile waits until
// the copy is in place (a second copy would drop what the first thread
// wrote to its own since), then returns to write again. False when no copy
// could be made (no memory): the claim is given up for the next try. Only
// system calls, atomics and plain copies: async-signal-safe.
bool make_private(region_t& r, char* start, long bit)
{
    std::uint64_t const mask = std::uint64_t{1} << bit;
    char* const page = page_of(start) + bit * page_size;
    off_t const file_offset = r.offset + (page - start);
    for (;;) {
        if (r.private_pages.load() & mask)
            return true;
        if (!(r.claimed_pages.fetch_or(mask) & mask))
            break;
        call_hook(px_shm_fault_step_t::waits, r.fd, file_offset);
        while ((r.claimed_pages.load() & mask) && !(r.private_pages.load() & mask))
            pause_briefly(1);
    }
    call_hook(px_shm_fault_step_t::claimed, r.fd, file_offset);
    void* const copy = ::mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) {
        r.claimed_pages.fetch_and(~mask);
        return false;
    }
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
        r.claimed_pages.fetch_and(~mask);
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
// instead of trusting pages it cannot see. A thread that faults meanwhile
// waits until that is done: its write may be a commit's, answered done once
// it returns. Async-signal-safe.
void keep_header_from_others(int fd)
{
    region_t* const first = region_at(fd, 0);
    if (first == nullptr)
        return;  // nothing to make private: the fault is seen as exposed below
    int untouched = header_untouched;
    if (!first->header_state.compare_exchange_strong(untouched, header_handling)) {
        while (first->header_state.load() == header_handling)
            pause_briefly(1);
        return;
    }
    char* const start = first->start.load(std::memory_order_acquire);
    if (start == nullptr || !make_private(*first, start, 0) || !make_header_unusable(fd))
        first->exposed.store(true);
    else
        first->header_saved.store(::pread(fd, first->header, header_bytes, 0) == header_bytes);
    first->header_state.store(header_handled);
}

// A SIGBUS that is none of ours goes to the handler that was there before;
// where there was none, it does what it would have done without ours (ends
// the process). Async-signal-safe.
void pass_on(int signo, siginfo_t* info, void* context)
{
    // The handler and the action share their place: SIG_DFL and SIG_IGN
    // read the same through either.
    bool const function = previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
    if (function && (previous.sa_flags & SA_SIGINFO)) {
        previous.sa_sigaction(signo, info, context);
        return;
    }
    if (function) {
        previous.sa_handler(signo);
        return;
    }
    bool const sent = info->si_code <= 0;  // by a process, not raised by an access
    if (sent && previous.sa_handler == SIG_IGN)
        return;
    // The default action: the access raises the signal again on return, a
    // signal sent is delivered once the handler has returned.
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGBUS, &default_action, nullptr);
    if (sent)
        ::raise(SIGBUS);
}

// An access to a watched region is always handled here, never passed on:
// the page is made private, as many times as it takes (a copy that could
// not be made for want of memory is tried again), and the access is made
// again on return. The handler stays installed for as long as the process
// runs.
void on_sigbus(int signo, siginfo_t* info, void* context)
{
    int const saved_errno = errno;
    char* const at = static_cast<char*>(info->si_addr);
    if (info->si_code > 0) {
        for (auto& r : regions) {
            char* const start = r.start.load(std::memory_order_acquire);
            if (start == nullptr || at < start || at >= start + r.length)
                continue;
            // Below 64: a region is watched only up to 64 pages.
            long const bit = (page_of(at) - page_of(start)) / page_size;
            while (!make_private(r, start, bit))
                pause_briefly(10);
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
    }
    errno = saved_errno;
    pass_on(signo, info, context);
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
        // A fault on the file's page from here on claims it anew.
        r.claimed_pages.fetch_and(~mask);
        private_count.fetch_sub(1);
        return 0;
    });
    if (error == 0)
        if (region_t* const first = region_at(fd, 0)) {
            first->header_saved.store(false);
            first->exposed.store(false);
            first->header_state.store(header_untouched);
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
    free_slot->claimed_pages.store(0);
    free_slot->header_state.store(header_untouched);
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
            r.claimed_pages.store(0);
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

void px_shm_fault_abandon(int fd)
{
    if (px_shm_fault_diverged(fd))
        make_header_unusable(fd);
}

bool px_shm_fault_held() { return private_count.load() != 0; }

void px_shm_fault_set_hook(px_shm_fault_hook_t h) { hook.store(h); }

unsigned long px_shm_fault_count() { return faults.load(); }
