// Whether the user of a client link may read a path, by the kernel's rule:
// every directory on the way (symbolic links followed) grants the user
// search, and the object itself grants read; the first class that applies
// (owner, else group, else other) decides; uid 0 passes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>

#include <boost/system/error_code.hpp>

class px_proxy_reader_t
{
public:
    // Collects the user's groups once (none for uid 0 or an unknown uid).
    explicit px_proxy_reader_t(std::uint32_t uid);

    // Success when the user may read `path`; EACCES when a directory on the
    // way or the object denies it; the lookup's error (ENOENT, ENOTDIR,
    // ELOOP, ...) when the path cannot be resolved.
    boost::system::error_code may_read(std::string const& path) const;

    std::uint32_t uid() const { return uid_; }

private:
    bool allows(struct stat const& st, unsigned int bits) const;

    std::uint32_t uid_;
    std::set<std::uint32_t> groups_;
};
