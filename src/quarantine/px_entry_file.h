// An entry's files in its quarantine directory: the entry id, and the info
// file (one qm.QEntry in the protocol-buffer wire form, nothing before or
// after it), owned by root with mode 0600.
//
// An info file comes into being only by a rename of its fsynced temporary
// ("<id>.i2~"), so a reader sees either nothing or a whole record. A new
// entry's temporary is renamed only after the data file is in place (see
// px_quarantine_t), so a final info file without its data file is never an
// entry in the making.
//
// Worker threads. Everything works on the opened qdir (see px_open_qdir);
// the qdir path only names files in errors: boost::filesystem::filesystem_error
// with the failing call's name, the file's path and the system error.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "quarantine.pb.h"

// A new random (version 4) UUID, lower-case, 8-4-4-4-12. Throws
// boost::system::system_error "getrandom".
std::string px_new_entry_id();

// Writes `entry` to the temporary of `entry_id` and fsyncs it: the file is
// made with O_EXCL, mode 0600, after removing a temporary a crash left
// under that name when one is in the way. On failure the temporary is gone again. Throws "open",
// "nb_write", "fsync", "unlink", and "serialize" (EC_INVALID_ARGUMENT) for an
// entry that lacks a required field.
void px_write_info_temp(int qdir_fd, boost::filesystem::path const& qdir, std::string const& entry_id,
                        qm::QEntry const& entry);

// Renames the temporary of `entry_id` to its info file: refusing an
// existing one (27) unless `replace`. Does not fsync. Throws "rename".
void px_commit_info_temp(int qdir_fd, boost::filesystem::path const& qdir, std::string const& entry_id,
                         bool replace);

// Replaces the info file of `entry.entry_id()` whole: temporary, rename,
// fsync of the qdir. On failure the old info file is kept and no temporary
// is left. Throws as the two above, and "fsync" of the qdir.
void px_write_info_file(int qdir_fd, boost::filesystem::path const& qdir, qm::QEntry const& entry);

// Reads the info file `name` of the qdir into `entry`, trusting only a
// regular file owned by root that group and others cannot write, of at most
// 64 MiB. Throws "open", "fstat", "read", and "px_read_info_file" with
// EC_PERMISSION_DENIED (24) for an untrusted file, EC_DATA_CORRUPTED (26)
// for one that is too big or does not parse as a complete qm.QEntry.
void px_read_info_file(int qdir_fd, boost::filesystem::path const& qdir, std::string const& name,
                       qm::QEntry& entry);
