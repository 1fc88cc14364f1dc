// Whether a var_lib_dir is held by a live daemon, for whoever cleans up
// what crashed runs left there (px_var_lib_lock.h: the lock file and the
// writers' locks of the databases). Apart from px_var_lib_lock.h, which
// most of the daemon includes, for <filesystem>.
#pragma once

#include <filesystem>

// True while a live daemon holds `var_lib_dir`: its lock file is
// write-locked, or the writers' lock of one of its database files is held
// (a daemon whose lock file lost its name still holds those). This
// process's own hold counts. Reads the directory: not for the event loop.
bool px_var_lib_dir_held_by_live_daemon(std::filesystem::path const& var_lib_dir);
