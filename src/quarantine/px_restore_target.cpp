/*
 * Splits the target text into components, walks from "/" to the last directory with one openat()
 * per component, and returns the held directory, its fstat() data and the final name. The final
 * component is never opened or checked here. The assumed identity covers the whole walk and ends
 * on return.
 */
#include "quarantine/px_restore_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_fs_identity.h"

namespace fs = boost::filesystem;

namespace {

std::vector<std::string> components(std::string const& target)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < target.size()) {
        std::size_t end = target.find('/', at);
        if (end == std::string::npos)
            end = target.size();
        std::string const part = target.substr(at, end - at);
        // ".." drops the component before it and does nothing at the top: "/a/./b//../c" gives a,
        // c and "/../x" gives x.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    return parts;
}

[[noreturn]] void fail_open(fs::path const& dir, int err)
{
    throw nb_fs_error("open", dir, err);
}

} // namespace

px_restore_target_t px_open_restore_target(std::string const& target, nb_fs_identity_t const* as)
{
    if (target.empty() || target[0] != '/')
        throw boost::system::system_error(qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH), "restore");
    std::vector<std::string> const parts = components(target);
    px_restore_target_t t;
    fs::path dir("/");
    // "/" or "/a/.." leaves no final name to restore to.
    if (parts.empty())
        fail_open(dir, EISDIR);
    nb_fs_identity_scope_t const identity(as);
    t.dir.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!t.dir.valid())
        fail_open(dir, errno);
    // Stops before the last part, so for "/f" nothing is opened beyond "/".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Extended before the open, so that an error names the directory that failed and errno is
        // still that of openat().
        dir /= parts[i];
        px_fd_t next(::openat(t.dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            fail_open(dir, errno);
        t.dir = std::move(next);
    }
    if (::fstat(t.dir, &t.dir_st) != 0)
        throw nb_fs_error("fstat", dir, errno);
    t.name = parts.back();
    t.path = dir / t.name;
    return t;
}
