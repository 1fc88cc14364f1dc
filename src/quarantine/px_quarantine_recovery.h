// The start-up pass over the quarantine directories that finishes or
// removes what a crash left of entries in the making. It runs before the
// daemon makes any entry (first task of the mover's worker), and nothing
// else removes a temporary.
//
// Per info temporary "<id>.i2~" of a qdir:
// - beside "<id>.d2" without "<id>.i2": the entry is completed (the data
//   file's mode set to 0600, the temporary renamed to the info file) when
//   the data file is the regular file the temporary records; another
//   object is left as it is and the temporary removed;
// - beside "<id>.d2" and "<id>.i2": the temporary is removed, the entry kept;
// - without "<id>.d2": the temporary is removed.
// The data file is the one recorded when its inode number is the recorded
// one and it lives on the qdir's device (whose number may have changed
// since).
// Each action is logged at Info; the qdir is fsynced after any change.
// Worker thread.
#pragma once

#include <time.h>

#include <functional>

#include <boost/filesystem/path.hpp>

// One qdir (opened and checked with px_open_qdir). Throws its errors and
// those of reading the directory; a single entry that cannot be finished is
// logged at Warning and left.
void px_recover_qdir(boost::filesystem::path const& qdir);

// For a qdir the start-up pass does not visit (one the mover found above a
// file, or made at a device boundary), on its opened descriptor (`qdir`
// names it in log lines): completes only the entries whose data file and
// info temporary are there without an info file, and only those whose
// temporary was last written before `older_than`, so that an entry this
// process is making meanwhile is never touched.
void px_recover_qdir(int qdir_fd, boost::filesystem::path const& qdir, struct timespec const& older_than);

// When this process started (taken as it was loaded).
struct timespec const& px_process_start_time();

// Every qdir of px_get_volume_quarantines and px_get_home_quarantines
// (listed without their Debug lines); a qdir that fails is logged at Warning ("Quarantine recovery: ...") and
// passed. Before them, the cure stages (px_cure_stage.h) a crash left in any
// place where one can be made (px_remove_all_cure_stages). Throws the mount
// table's errors. `stopped`, when given, is checked before each step: once
// it is true (its owner stopped, and the process may be ending) the pass
// ends there.
void px_recover_quarantines(std::function<bool()> const& stopped = nullptr);
