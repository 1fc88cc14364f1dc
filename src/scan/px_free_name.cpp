/*
 * Tries each target name with one kernel call that checks and renames together, so no separate
 * existence test can go stale. The error code steers the numbered search: EC_FILE_EXISTS leads to
 * the next name, another error ends it. Success leaves `ec` untouched, so after a retry it still
 * holds the earlier refusal; the return value tells the outcome.
 */
#include "scan/px_free_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"

namespace {

bool fail(boost::system::error_code& ec, int err)
{
    ec = nb_errno_code(err);
    return false;
}

bool taken(boost::system::error_code& ec)
{
    ec = qm::make_error_code(qm::EC_FILE_EXISTS);
    return false;
}

} // namespace

bool px_rename_noreplace(int from_dir, std::string const& from_name, int to_dir,
                         std::string const& to_name, boost::system::error_code& ec)
{
    if (nb_retry_eintr([&] {
            return ::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE);
        }) == 0)
        return true;
    if (errno == EEXIST)
        return taken(ec);
    // Only EINVAL leads to the link form; another errno, such as ENOENT, is final.
    if (errno != EINVAL)
        return fail(ec, errno);
    // A file system without the no-replace form: a second name that the
    // kernel makes only where none is (nothing in between can be replaced),
    // then the first name goes. A directory cannot be moved this way.
    if (nb_retry_eintr([&] { return ::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0); }) != 0) {
        if (errno == EEXIST)
            return taken(ec);
        return fail(ec, errno);
    }
    if (nb_retry_eintr([&] { return ::unlinkat(from_dir, from_name.c_str(), 0); }) != 0) {
        // Saved first, since the unlinkat that takes the new link back may overwrite errno.
        int const err = errno;
        ::unlinkat(to_dir, to_name.c_str(), 0);
        return fail(ec, err);
    }
    return true;
}

bool px_name_taken(boost::system::error_code const& ec) { return ec == qm::make_error_code(qm::EC_FILE_EXISTS); }

std::string px_rename_to_free_name(int from_dir, std::string const& from_name, int to_dir,
                                   std::string const& name, boost::system::error_code& ec)
{
    if (px_rename_noreplace(from_dir, from_name, to_dir, name, ec))
        return name;
    // With "a" and "a.1" taken, k = 2 gives "a.2"; after "a.100" is refused, `ec` keeps
    // EC_FILE_EXISTS.
    for (unsigned k = 1; k <= 100 && px_name_taken(ec); ++k) {
        std::string const next = name + "." + std::to_string(k);
        if (px_rename_noreplace(from_dir, from_name, to_dir, next, ec))
            return next;
    }
    return {};
}
