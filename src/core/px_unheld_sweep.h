// The sweep of lock files that no process holds any more: what a crash
// leaves of the daemon's lock files (px_var_lib_lock.h) and of its writers'
// marks (px_writers_guard.h).
#pragma once

#include <functional>
#include <string>

// Removes from the directory held as `dir` every file whose name `chosen`
// picks and that no process holds: only regular files of the daemon's uid,
// each opened by its name without following a link, locked with a write
// lock of its open file description on all of it (so that nobody takes it
// meanwhile) and removed while its name still leads to it. With
// `emptied_first`, a file is emptied before its name is taken away, and
// kept when it cannot be.
void px_sweep_unheld(int dir, std::function<bool(std::string const&)> const& chosen, bool emptied_first);
