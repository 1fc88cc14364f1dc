// An entry's files in its quarantine directory: the info file (one qm.QEntry
// in the protocol-buffer wire form, nothing before or after it), owned by
// root with mode 0600, beside the data file.
//
// Worker threads. Everything works on the opened qdir (see px_open_qdir);
// the qdir path only names files in errors: boost::filesystem::filesystem_error
// with the failing call's name, the file's path and the system error.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "quarantine.pb.h"

// Reads the info file `name` of the qdir into `entry`, trusting only a
// regular file owned by root that group and others cannot write, of at most
// 64 MiB. Throws "open", "fstat", "read", and "px_read_info_file" with
// EC_PERMISSION_DENIED (24) for an untrusted file, EC_DATA_CORRUPTED (26)
// for one that is too big or does not parse as a complete qm.QEntry.
void px_read_info_file(int qdir_fd, boost::filesystem::path const& qdir, std::string const& name,
                       qm::QEntry& entry);
