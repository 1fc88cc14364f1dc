/*
 * Both overloads wrap an errno value as a system-category code; the caller passes it in, so it
 * must be captured before another call overwrites errno.
 */
#include "framework/nb_fs_error.h"

boost::filesystem::filesystem_error nb_fs_error(std::string const& call, boost::filesystem::path const& path, int err)
{
    return boost::filesystem::filesystem_error(call, path, nb_errno_code(err));
}

boost::filesystem::filesystem_error nb_fs_error(std::string const& call, boost::filesystem::path const& path,
                                                boost::filesystem::path const& path2, int err)
{
    return boost::filesystem::filesystem_error(call, path, path2, nb_errno_code(err));
}
