// The lock of one var_lib_dir (px_var_lib_lock_t) as the daemon and the
// openings of its databases share it: taken at a configuration, and tried
// again before each opening of a database there for as long as it is not
// held, so that no database in var_lib_dir is opened unless this daemon
// holds the lock (a lock file that could not be made for want of room, or
// something else at its name, is mended meanwhile). Once taken it is kept
// for as long as the object lives.
//
// Any thread: the event loop and the openings' workers call ensure(); a
// call while another one runs waits for it (a few calls on one file).
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/px_var_lib_lock.h"
#include "framework/px_fd.h"

class px_var_lib_mark_t
{
public:
    // `dir`: the directory's descriptor; `shown_dir`: its name in texts.
    px_var_lib_mark_t(std::shared_ptr<px_fd_t const> dir, std::string shown_dir);

    // Takes the lock unless it is held already. On anything but taken,
    // `what` says why and what to do, in words for log lines and clients:
    // "process 1234 holds <file>" (held_elsewhere); "<file> is a FIFO, not
    // the daemon's lock file: remove it, and the daemon makes its own"
    // (not_own); "<file> cannot be made: No space left on device"
    // (failed).
    px_var_lib_lock_t::result_t ensure(std::string& what);

    std::shared_ptr<px_fd_t const> const& dir() const noexcept { return dir_; }

private:
    std::mutex mutex_;
    std::shared_ptr<px_fd_t const> const dir_;
    std::string const shown_dir_;
    px_var_lib_lock_t lock_;
};

// What an opening throws while the lock of its var_lib_dir is not this
// daemon's and may become so: the text is the refusal clients are given
// ("no database: var_lib_dir ... is not marked as this daemon's: ...").
// It marks no file unusable: the same file is tried again.
class px_var_lib_unmarked_t : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
