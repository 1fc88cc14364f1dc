// Whether one user may read, write or search a file, decided as the kernel
// decides for that user's uid and groups: the first class that applies
// (owner, else group, else other) alone grants or denies. Reading a
// directory's entries needs read and search on it; a path is reachable only
// when every directory above it grants search. uid 0 passes every test.
// Access control lists and capabilities are not consulted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <set>

#include <boost/filesystem/path.hpp>

#include "framework/nb_user_db.h"

class px_user_access_t
{
public:
    // Collects the user's groups: the primary group of its password entry
    // and every group that lists its login name. None for uid 0 and for an
    // unknown uid.
    explicit px_user_access_t(std::uint32_t uid);
    // With the given groups, without consulting the databases.
    px_user_access_t(std::uint32_t uid, std::set<std::uint32_t> groups);

    std::uint32_t uid() const noexcept { return uid_; }
    std::set<std::uint32_t> const& groups() const noexcept { return groups_; }

    // From a stat's st_uid, st_gid and st_mode.
    bool can_read(std::uint32_t owner, std::uint32_t group, std::uint32_t mode) const noexcept;
    bool can_write(std::uint32_t owner, std::uint32_t group, std::uint32_t mode) const noexcept;
    bool can_search(std::uint32_t owner, std::uint32_t group, std::uint32_t mode) const noexcept;
    // Read and search: the entries of a directory may be read and looked up.
    bool can_list(struct stat const& st) const noexcept;

    // Every directory above `path` grants search: each prefix of the path
    // as written (links followed, so ".." steps count) and each directory
    // above its canonical form. A prefix that cannot be stat'ed or is no
    // directory denies. Always true for uid 0, without a system call.
    bool can_reach(boost::filesystem::path const& path) const;
    // As can_reach for a path already in canonical form.
    bool can_reach_canonical(boost::filesystem::path const& canonical) const;

private:
    // `bits` are the owner's (0400, 0200 or 0100); the group's and other's
    // are derived.
    bool allows(std::uint32_t owner, std::uint32_t group, std::uint32_t mode,
                std::uint32_t bits) const noexcept;
    // Every strict prefix of the absolute `path` is a directory granting search.
    bool prefixes_searchable(boost::filesystem::path const& path) const;

    std::uint32_t uid_;
    std::set<std::uint32_t> groups_;
};
