// Renames that never take another's name: an object goes to a name only
// where none is, and, put back into a directory a user can write, under a
// free name when its own is taken ("<name>.1", "<name>.2", ...).
//
// No state; any thread. Nothing here throws: the error is written into `ec`
// (the errno in the system category, or EC_FILE_EXISTS 27 of "qm.Error").
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

// Renames (from_dir, from_name) to (to_dir, to_name) and refuses an existing
// target with 27, in one call where the file system allows it; elsewhere
// (EINVAL) by linkat and unlinkat, which never replace a name either (a
// directory then fails with linkat's error).
bool px_rename_noreplace(int from_dir, std::string const& from_name, int to_dir,
                         std::string const& to_name, boost::system::error_code& ec);

// Whether `ec` is the refusal of a taken target name (27).
bool px_name_taken(boost::system::error_code const& ec);

// Moves (from_dir, from_name) into `to_dir` as `name`, or, when that name is
// taken, as the first free one of "<name>.1" to "<name>.100". The name it
// took; empty, with the last error in `ec`, when it stayed where it was.
std::string px_rename_to_free_name(int from_dir, std::string const& from_name, int to_dir,
                                   std::string const& name, boost::system::error_code& ec);
