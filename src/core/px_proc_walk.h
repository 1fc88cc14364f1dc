// The walk over the processes listed in /proc, for the lookups that find
// which process holds a lock (px_var_lib_lock.h, px_writers_guard.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// The first process listed in /proc, in the order listed, for which
// `found` is true, given its pid and its directory ("/proc/<pid>"); 0 when
// none is (nor can be: a /proc that cannot be read).
pid_t px_first_process(std::function<bool(pid_t pid, std::string const& dir)> const& found);
