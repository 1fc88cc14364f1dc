// Lifts the immutable and append-only inode flags of a file or a directory
// for as long as an operation needs to change it, and sets them again after.
//
// make_mutable() opens the object (never following a final symbolic link),
// clears the two flags through that descriptor and hands out a shared
// holder; every later caller for the same inode (same st_dev and st_ino,
// hard links included) shares that holder and touches no flag. When the last
// reference to a holder goes, the bits it cleared are set again through its
// own descriptor, so they come back on the same inode even when it was
// renamed, moved or unlinked meanwhile. An object that had neither flag set,
// or lives on a file system without inode flags, yields no holder.
//
// Thread safety: make_mutable() and the release of a holder may run on any
// thread; the table's mutex guards the map. The clearing ioctl runs under
// the mutex, the restoring one does not. A copy of the manager shares its
// table, and so does every holder: a worker that may outlive the registry
// (one left to end on its own at shutdown) keeps a copy, and its holders
// stay sound after the registry's manager is gone.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/thread/mutex.hpp>

#include "scan/px_file.h"

class px_attribute_manager_t
{
public:
    struct table_t;

    class holder_t
    {
    public:
        // Made only by make_mutable (through std::make_shared).
        holder_t(px_fd_t fd, int cleared_flags, std::shared_ptr<table_t> table, std::uint64_t key) noexcept;
        // Sets the cleared bits again, then forgets the entry of its key.
        ~holder_t();

        holder_t(holder_t const&) = delete;
        holder_t& operator=(holder_t const&) = delete;

        // FS_IMMUTABLE_FL and/or FS_APPEND_FL, as cleared.
        int cleared_flags() const noexcept { return cleared_flags_; }

    private:
        px_fd_t fd_;
        int cleared_flags_;
        std::shared_ptr<table_t> table_;
        std::uint64_t key_;
    };

    // A manager with a table of its own.
    px_attribute_manager_t();
    ~px_attribute_manager_t();

    // The copy shares the table: the same inode is lifted once for both.
    px_attribute_manager_t(px_attribute_manager_t const&) = default;
    px_attribute_manager_t& operator=(px_attribute_manager_t const&) = delete;

    // Any thread. Never throws: an object that cannot be opened or examined
    // gives a Warning "AttributeManager: " and an empty result, as does one
    // whose holder is being released on another thread right now.
    std::shared_ptr<holder_t> make_mutable(std::string const& path);
    // The same for an object the caller holds open (a duplicate of `fd` is
    // kept); `path` only names it in the Warning.
    std::shared_ptr<holder_t> make_mutable(int fd, std::string const& path);
    // The same when the caller has just taken `st`, the fstat of `fd`.
    std::shared_ptr<holder_t> make_mutable(int fd, struct stat const& st, std::string const& path);

    // The map key of an inode.
    static std::uint64_t key_of(std::uint64_t st_dev, std::uint64_t st_ino) noexcept;

private:
    // On an opened descriptor `fd` (negative: the open failed with errno);
    // `kept`, when valid, is `fd` itself, owned and kept by a holder, else
    // a holder keeps a duplicate; `known`, when not null, is its fstat.
    std::shared_ptr<holder_t> make_mutable_opened(int fd, px_fd_t kept, struct stat const* known,
                                                  std::string const& path);

    // Shared by the copies and the holders.
    std::shared_ptr<table_t> table_;
};

struct px_attribute_manager_t::table_t
{
    void forget(std::uint64_t key) noexcept;

    boost::mutex mutex;
    // Guarded by `mutex`; never owns a holder.
    std::unordered_map<std::uint64_t, std::weak_ptr<holder_t>> holders;
};
