/*
 * Clears an inode's immutable and append-only flags and ties their return to the life of a shared
 * holder. The make_mutable() overloads differ in who owns the descriptor and whether its status is
 * known; make_mutable_opened() does the work, looking the inode up and clearing the flags under
 * one lock. The table keeps weak references, so the callers' shared pointers decide when a holder
 * ends; its destructor then restores the flags and drops the entry, in that order.
 */
#include "threats/px_attribute_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include <boost/container_hash/hash.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "scan/px_inode_flags.h"

namespace {

[[noreturn]] void throw_fs_error(char const* what, std::string const& path)
{
    // errno is read here, so nothing that may change it can come between the failed call and this
    // one.
    throw nb_fs_error(what, path, errno);
}

} // namespace

px_attribute_manager_t::holder_t::holder_t(px_fd_t fd, int cleared_flags, std::shared_ptr<table_t> table,
                                           std::uint64_t key) noexcept
    : fd_(std::move(fd)), cleared_flags_(cleared_flags), table_(std::move(table)), key_(key)
{
}

px_attribute_manager_t::holder_t::~holder_t()
{
    // The flags come back before the entry goes: until forget() has run, make_mutable() finds the
    // expired entry and returns empty. The other way round, a new caller could find the flags
    // still clear, get no holder and then have them set under it.
    if (cleared_flags_ != 0 && fd_.valid())
        px_restore_inode_flags(fd_, cleared_flags_);
    table_->forget(key_);
}

px_attribute_manager_t::px_attribute_manager_t() : table_(std::make_shared<table_t>()) {}

px_attribute_manager_t::~px_attribute_manager_t() = default;

std::uint64_t px_attribute_manager_t::key_of(std::uint64_t st_dev, std::uint64_t st_ino) noexcept
{
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "the key is the 64-bit hash");
    std::size_t seed = 0;
    // Inode numbers repeat across file systems, so the device is part of the key.
    boost::hash_combine(seed, st_dev);
    boost::hash_combine(seed, st_ino);
    return seed;
}

std::shared_ptr<px_attribute_manager_t::holder_t> px_attribute_manager_t::make_mutable(std::string const& path)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    px_fd_t opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Read out first, because the arguments of the call below may be evaluated in any order and
    // opened could already be moved from.
    int const fd = opened;
    return make_mutable_opened(fd, std::move(opened), nullptr, path);
}

std::shared_ptr<px_attribute_manager_t::holder_t> px_attribute_manager_t::make_mutable(int fd, std::string const& path)
{
    return make_mutable_opened(fd, px_fd_t(), nullptr, path);
}

std::shared_ptr<px_attribute_manager_t::holder_t> px_attribute_manager_t::make_mutable(int fd, struct stat const& st,
                                                                                 std::string const& path)
{
    return make_mutable_opened(fd, px_fd_t(), &st, path);
}

std::shared_ptr<px_attribute_manager_t::holder_t> px_attribute_manager_t::make_mutable_opened(int fd, px_fd_t kept,
                                                                                        struct stat const* known,
                                                                                        std::string const& path)
{
    try {
        if (fd < 0)
            throw_fs_error("open", path);
        struct stat st;
        if (known)
            st = *known;
        else if (::fstat(fd, &st) != 0)
            throw_fs_error("fstat", path);
        std::uint64_t const key = key_of(st.st_dev, st.st_ino);

        // Held from the lookup to the emplace(), so two threads cannot both find no entry and
        // clear the same inode.
        boost::mutex::scoped_lock lock(table_->mutex);
        auto found = table_->holders.find(key);
        if (found != table_->holders.end())
            return found->second.lock();
        int const cleared = px_clear_inode_flags(fd);
        if (cleared == 0)
            return nullptr;
        // A descriptor of the holder's own, made only when there is
        // something to set again.
        if (!kept.valid()) {
            kept.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!kept.valid()) {
                // Restoring the flags may change errno, which has to name the failed fcntl().
                int const err = errno;
                px_restore_inode_flags(fd, cleared);
                errno = err;
                throw_fs_error("fcntl", path);
            }
        }
        std::shared_ptr<holder_t> holder;
        try {
            holder = std::make_shared<holder_t>(std::move(kept), cleared, table_, key);
            table_->holders.emplace(key, holder);
        } catch (...) {
            // The holder could not be kept: set the flags again at once
            // (its destructor does, after the lock is given back).
            lock.unlock();
            // Unwinding destroys holder before lock, and its destructor calls forget(), which
            // takes the same non-recursive mutex: without the unlock above, this thread would wait
            // for itself.
            throw;
        }
        return holder;
    } catch (std::exception const& e) {
        try {
            NB_LOG(NB_LOG_WARNING, std::string("AttributeManager: ") + nb_exception_text(e));
        } catch (...) {
        }
        // Empty is also the answer when no flag was set, so a caller cannot tell the two apart.
        return nullptr;
    }
}

void px_attribute_manager_t::table_t::forget(std::uint64_t key) noexcept
{
    boost::mutex::scoped_lock lock(mutex);
    // There may be no entry, as when emplace() threw before the holder was kept.
    auto found = holders.find(key);
    // The entry may already name a newer holder of the same inode only if
    // this one's had expired: remove it only while it is expired.
    if (found != holders.end() && found->second.expired())
        holders.erase(found);
}
