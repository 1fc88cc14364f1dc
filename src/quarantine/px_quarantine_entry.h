// The qm.QEntry of a threat about to be quarantined. Worker thread.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "quarantine.pb.h"

class px_threat_t;

// A new entry for the threat whose file is at the canonical `path`: a new
// entry id, the creation time (now), the report (for a threat whose path
// changed, its latest report with object set to the new path and the
// "cannot be cured" error cleared), the recorded stat with size, owner,
// group, mode and times from an lstat of `path` (dev and ino stay those of
// the detection), the remote user when it names anyone, the detection time
// and the detection's origin. No restore path, chunk id or qdir yet. Throws
// boost::filesystem::filesystem_error "lstat", and the entry id's error.
std::shared_ptr<qm::QEntry> px_make_qentry(px_threat_t const& threat, boost::filesystem::path const& path);
// The same with the lstat of `path` already made (`st`).
std::shared_ptr<qm::QEntry> px_make_qentry(px_threat_t const& threat, struct stat const& st);

// How the log names a quarantine entry, whatever is done to it: by its id,
// which names its files for good, and the path it was quarantined from,
// `entry 1c0e...e5 ("/home/u/a.exe")`.
std::string px_entry_log_name(qm::QEntry const& entry);
