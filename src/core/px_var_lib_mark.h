// The lock of one var_lib_dir (px_var_lib_lock_t) as the daemon and the
// openings of its databases share it: taken at a configuration, and tried
// again before each opening of a database there for as long as it is not
// held, so that no database in var_lib_dir is opened unless this daemon
// holds the lock (a lock file that could not be made for want of room, or
// something else at its name, is mended meanwhile). Once taken it is kept
// for as long as the object lives.
//
// When the lock is taken, the daemon's handed places are set up in the
// directory (px_handed_dir.h) and made the process's
// (px_set_handed_places), whichever thread took it: a lock file mended
// while the daemon runs brings them too. They are closed with close_handed()
// or with the object, before the lock goes. Without them (a kernel refusing
// mounts) no cure is handed to the engine: said once, at Warning, with why.
//
// Any thread: the event loop and the openings' workers call ensure(); a
// call while another one runs waits for it (a few calls on one file).
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/px_handed_dir.h"
#include "core/px_var_lib_lock.h"
#include "framework/px_fd.h"

class px_var_lib_mark_t
{
public:
    // `dir`: the directory's descriptor; `shown_dir`: its name in texts.
    px_var_lib_mark_t(std::shared_ptr<px_fd_t const> dir, std::string shown_dir);
    ~px_var_lib_mark_t();

    // Takes the lock unless it is held already. On anything but taken,
    // `what` says why and what to do, in words for log lines and clients:
    // "process 1234 holds <file>" (held_elsewhere); "<file> is a FIFO, not
    // the daemon's lock file: remove it, and the daemon makes its own"
    // (not_own); "<file> cannot be made: No space left on device"
    // (failed).
    px_var_lib_lock_t::result_t ensure(std::string& what);

    // Detaches what the handed places hold and makes them no longer the
    // process's; the lock stays.
    void close_handed();

    std::shared_ptr<px_fd_t const> const& dir() const noexcept { return dir_; }

private:
    std::mutex mutex_;
    std::shared_ptr<px_fd_t const> const dir_;
    std::string const shown_dir_;
    px_var_lib_lock_t lock_;
    // Declared after the lock: closed before it goes.
    std::shared_ptr<px_handed_dir_t> handed_;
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
