// The exception of a failed file system call: the call's name, the path (or
// the two paths) it was given and its errno value, as boost::filesystem
// spells them in its own exceptions ("<call>: <message>: "<path>"").
#pragma once

#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "framework/nb_error.h"

boost::filesystem::filesystem_error nb_fs_error(std::string const& call, boost::filesystem::path const& path, int err);
boost::filesystem::filesystem_error nb_fs_error(std::string const& call, boost::filesystem::path const& path,
                                                boost::filesystem::path const& path2, int err);
