// The mark that a daemon writes the databases of a var_lib_dir: a write lock
// on a file of its own there ("com.quelm.pellax.lock", mode 0600, holding
// the pid of the daemon that holds it), kept while the daemon runs.
//
// Only the daemon writes its databases. The lock is an open file
// description lock taken through a read-write descriptor of a file that no
// other user can open, so no reader can take it, hold it off or drop it (a
// scan of the directory that opens and closes the file leaves it held); it
// goes with the daemon, however it ends.
#pragma once

#include <string>

#include "framework/px_fd.h"

class px_var_lib_lock_t
{
public:
    enum class result_t { taken, held_elsewhere, failed };

    px_var_lib_lock_t() = default;
    px_var_lib_lock_t(px_var_lib_lock_t&&) noexcept = default;
    px_var_lib_lock_t& operator=(px_var_lib_lock_t&&) noexcept = default;

    // Takes the lock in the directory `dir` (a descriptor of it, O_PATH
    // will do), making the file when it is missing. held_elsewhere: another
    // process holds it, and `what` names that process ("process 1234 holds
    // /var/lib/x/com.quelm.pellax.lock"; `shown_dir` is the directory's
    // name in it); failed: the file could not be made or locked, `what`
    // saying why. Nothing in the directory changes unless the lock is taken.
    result_t take(int dir, std::string const& shown_dir, std::string& what);

    bool held() const noexcept { return fd_.valid(); }
    // Lets the lock go.
    void release() noexcept { fd_.reset(); }

    static char const* const file_name;

private:
    px_fd_t fd_;
};
