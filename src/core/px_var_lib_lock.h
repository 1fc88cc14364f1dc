// The mark that a daemon writes the databases of a var_lib_dir: a write lock
// on a file of its own there ("com.quelm.pellax.lock", mode 0600, holding
// the pid of the daemon that holds it), kept while the daemon runs.
//
// Only the daemon writes its databases. The lock is an open file
// description lock taken through a read-write descriptor of a file that no
// other user can open, so no reader can take it, hold it off or drop it (a
// scan of the directory that opens and closes the file leaves it held); it
// goes with the daemon, however it ends.
//
// What lies at the name is taken only when it is a regular file of the
// daemon's uid with that one name, reached without following a link; its
// mode is set to 0600 through the descriptor (a file root made with touch
// is taken). Anything else there (a link, a directory, a FIFO or device, a
// file of another uid or with a second name) is never opened for writing,
// changed or locked: the lock is not taken until it is gone.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "framework/px_fd.h"

class px_var_lib_lock_t
{
public:
    // taken: held now. held_elsewhere: another process holds it. not_own:
    // something that is not the daemon's lock file is at the name. failed:
    // the file could not be made, opened or locked (no room for it, say).
    enum class result_t { taken, held_elsewhere, not_own, failed };

    px_var_lib_lock_t() = default;
    px_var_lib_lock_t(px_var_lib_lock_t&&) noexcept = default;
    px_var_lib_lock_t& operator=(px_var_lib_lock_t&&) noexcept = default;

    // Takes the lock in the directory `dir` (a descriptor of it, O_PATH
    // will do), making the file when it is missing. `what` says why it was
    // not taken: held_elsewhere names that process ("process 1234 holds
    // /var/lib/x/com.quelm.pellax.lock"; `shown_dir` is the directory's
    // name in it); not_own names the file and what is there ("<file> is a
    // FIFO, not the daemon's lock file"); failed names the file and the
    // error ("<file>: No space left on device"). Nothing in the directory
    // changes unless the lock is taken.
    result_t take(int dir, std::string const& shown_dir, std::string& what);

    bool held() const noexcept { return fd_.valid(); }
    // Lets the lock go.
    void release() noexcept { fd_.reset(); }

    static char const* const file_name;

private:
    px_fd_t fd_;
};

// Whether a live process holds the lock of the var_lib_dir `dir` (a path;
// "/proc/self/fd/<n>" for one held open): asked of the kernel without
// taking it, so a daemon that holds it is never disturbed. False when there
// is no lock file, or no regular file, at the name.
bool px_var_lib_dir_held_by_live_daemon(boost::filesystem::path const& dir);
