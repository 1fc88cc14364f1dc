// The lock of one var_lib_dir (px_var_lib_lock_t) as the daemon and the
// openings of its databases share it: taken at a configuration, and tried
// again before each opening of a database there for as long as it is not
// held, so that no database in var_lib_dir is opened unless this daemon
// holds the lock (a lock file that could not be made for want of room, or
// something else at its name, is mended meanwhile). Once taken it is kept
// for as long as the object lives, and its name is looked at again at every
// configuration, whenever the directory's watch sees the name change
// (px_var_lib_watch.h) and before each write transaction (may_write): a
// name that no longer leads to the held file alone is made the daemon's
// again. Once another daemon holds the file at the name, the mark is lost
// for good: no write transaction of this process begins any more, and the
// watch ends the daemon.
//
// The writers' locks of the database files opened (px_take_writers_lock)
// are kept here too, with the lock.
//
// When the lock is taken and no other daemon holds the writers' lock of a
// database there (one whose lock file lost its name), the daemon's handed
// places are set up in the directory (px_handed_dir.h) and made the
// process's (px_set_handed_places), whichever thread took it; otherwise they
// wait until this daemon holds a writers' lock itself, so that a daemon
// that may not write never detaches another's. They are closed with
// close_handed() or with the object, before the lock goes. Without them (a
// kernel refusing mounts) no cure is handed to the engine: said once, at
// Warning, with why.
//
// Any thread: the event loop, the openings' workers and the databases'
// workers call it; a call while another one runs waits for it (a few calls
// on one file).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/px_handed_dir.h"
#include "core/px_var_lib_lock.h"
#include "framework/px_fd.h"

class px_var_lib_mark_t : public std::enable_shared_from_this<px_var_lib_mark_t>
{
public:
    // `dir`: the directory's descriptor; `shown_dir`: its name in texts.
    px_var_lib_mark_t(std::shared_ptr<px_fd_t const> dir, std::string shown_dir);
    ~px_var_lib_mark_t();

    // Takes the lock unless it is held already, or puts its name right when
    // it is (px_var_lib_lock_t::take). On anything but taken, `what` says
    // why and what to do, in words for log lines and clients: "process 1234
    // holds <file>" (held_elsewhere, also for good once lost); "<file> is a
    // FIFO, not the daemon's lock file: remove it, and the daemon makes its
    // own" (not_own); "the lock file cannot be made or taken: <file>: No
    // space left on device" (failed). A held lock whose name cannot be put
    // right (no room, something else put there) stays held: taken, said
    // once at Warning.
    px_var_lib_lock_t::result_t ensure(std::string& what);

    // Before a write transaction: false once the mark is lost (ensure, the
    // name looked at once while it leads to the held file alone); true
    // while no lock was taken yet, as nothing was opened through it.
    bool may_write();

    // Keeps `fd`, the descriptor through which this daemon holds the writers'
    // lock of a database file, and sets up the handed places if they waited
    // for it.
    void keep_writers_lock(px_fd_t fd);

    // Whether this daemon already holds the writers' lock of the file
    // (`dev`, `ino`): an opening tried again after a failure takes it
    // through the descriptor it kept, never a second one that its own lock
    // would keep off.
    bool keeps_writers_lock_of(dev_t dev, ino_t ino);

    // `lost` runs once the mark is lost, with what holds the lock now, on
    // the thread that found it (it must not block); null: nothing.
    void on_lost(std::function<void(std::string const& what)> lost);

    // Adds a watch of the held lock file's metadata (mode, names) to the
    // inotify instance `inotify`; nothing while none is held.
    void watch_lock_file(int inotify);

    // Detaches what the handed places hold and makes them no longer the
    // process's; the lock stays.
    void close_handed();

    std::shared_ptr<px_fd_t const> const& dir() const noexcept { return dir_; }
    std::string const& shown_dir() const noexcept { return shown_dir_; }

private:
    std::mutex mutex_;
    std::shared_ptr<px_fd_t const> const dir_;
    std::string const shown_dir_;
    px_var_lib_lock_t lock_;
    std::vector<px_fd_t> writers_;
    bool lost_ = false;
    std::string lost_what_;
    bool said_unmended_ = false;
    std::function<void(std::string const&)> on_lost_;
    // Declared after the lock: closed before it goes.
    std::shared_ptr<px_handed_dir_t> handed_;

    // The calls below are made with `mutex_` held.
    px_var_lib_lock_t::result_t ensure_held(std::string& what);
    void open_handed();
};

// The mark that the write transactions of this process ask (may_write):
// set when its lock is first taken; true while there is none.
bool px_var_lib_may_write();

// What an opening throws while the lock of its var_lib_dir is not this
// daemon's and may become so: the text is the refusal clients are given
// ("no database: var_lib_dir ... is not marked as this daemon's: ...").
// It marks no file unusable: the same file is tried again.
class px_var_lib_unmarked_t : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
