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
// The writers' marks of the database files opened (px_writers_marks.h) are
// taken and kept here too, with the lock. They are followed before each
// write transaction (may_write) and whenever the watch sees their
// directory change (follow_marks): a directory renamed, removed or replaced
// is made again at its path and every mark taken again there, and a mark
// that another daemon holds there now loses the mark as the lock file
// does. A mark that cannot be made there (no room, no /run) keeps nothing
// from being written: said once per reason, at Warning.
//
// The lock taken from a daemon that has ended (its pid in the lock file) is
// said at Notice: "var_lib_dir <dir> taken over from process 1234, which
// held it before and has ended".
//
// The daemon also lets go of var_lib_dir when one of its database files is
// replaced at its name while it runs (give_up): the same road, with the
// reason given.
//
// Changes to the lock file mended while the lock is held are said at
// Warning once per burst: the first of them, and then the next one that
// comes after a quiet spell, with how many were not said.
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

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/px_handed_dir.h"
#include "core/px_var_lib_lock.h"
#include "core/px_writers_guard.h"
#include "core/px_writers_marks.h"
#include "framework/px_fd.h"

class px_var_lib_mark_t : public std::enable_shared_from_this<px_var_lib_mark_t>
{
public:
    // `dir`: the directory's descriptor; `shown_dir`: its name in texts;
    // `guard_dir`: the host's directory of writers' marks.
    px_var_lib_mark_t(std::shared_ptr<px_fd_t const> dir, std::string shown_dir,
                      std::string guard_dir = px_writers_guard_dir);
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

    // Takes this daemon's writers' mark of the database file open as `db`
    // (a read-write descriptor) before anything opens the database there
    // (px_writers_marks_t::hold: `what` says why it is marked only without
    // a name, when it is); keeps it, with `db`, for as long as the object
    // lives, and sets up the handed places if they waited for it.
    // held_elsewhere: another daemon writes the file (its process in
    // `holder`, 0 when it is not found); failed: the file cannot be looked
    // at.
    px_var_lib_lock_t::result_t hold_writers(px_fd_t db, pid_t& holder, std::string& what);

    // Follows the writers' marks (px_writers_marks_t::follow) now, as
    // before a write; the mark is lost when another daemon holds one.
    void follow_marks();

    // Adds watches of the directory of marks in use (the directory, and
    // its name in its parent) to the inotify instance `inotify`: their
    // watch descriptors, -1 for none.
    std::pair<int, int> watch_marks(int inotify);

    // `marked` runs whenever a database file was marked (its directory of
    // marks may be new to the watch), on the thread that marked it (it must
    // not block); null: nothing.
    void on_marked(std::function<void()> marked);

    // `lost` runs once the mark is lost, with the Error line that says why
    // ("var_lib_dir <dir> is in use by another daemon now: <what holds
    // it>; ...", or the reason give_up() was given), on the thread that
    // found it (it must not block); null: nothing.
    void on_lost(std::function<void(std::string const& line)> lost);

    // Lets go of var_lib_dir as when another daemon took the lock: no write
    // transaction of this process begins any more, and `why` (a sentence
    // saying what happened and that the daemon ends) is the Error line and
    // the refusal of every write (px_var_lib_lost_text). Nothing once lost.
    void give_up(std::string const& why);

    // Adds a watch of the held lock file's metadata (mode, names) to the
    // inotify instance `inotify`, and takes away the one of a file held
    // before; nothing is watched while none is held. The watch's number,
    // -1 for none.
    int watch_lock_file(int inotify);

    // Detaches what the handed places hold and makes them no longer the
    // process's; the lock stays.
    void close_handed();

    std::shared_ptr<px_fd_t const> const& dir() const noexcept { return dir_; }
    std::string const& shown_dir() const noexcept { return shown_dir_; }
    // What holds the mark now once it is lost (the reason, when given up),
    // else empty.
    std::string lost_what();
    // What px_var_lib_lost_text() gives for this mark.
    std::string lost_text();

private:
    std::mutex mutex_;
    std::shared_ptr<px_fd_t const> const dir_;
    std::string const shown_dir_;
    px_var_lib_lock_t lock_;
    px_writers_marks_t marks_;
    // Why the marks could not be made where they belong, as said last.
    std::string said_marks_;
    bool lost_ = false;
    std::string lost_what_;
    // Lost by give_up(): lost_what_ is the whole reason.
    bool given_up_ = false;
    bool said_unmended_ = false;
    // The mends of the lock file: the last one, and those not said since
    // the last line.
    std::chrono::steady_clock::time_point last_mend_{};
    bool mended_ = false;
    int unsaid_mends_ = 0;
    // The inotify watch of the held lock file (watch_lock_file).
    int watch_inotify_ = -1;
    int watch_ = -1;
    std::function<void(std::string const&)> on_lost_;
    std::function<void()> on_marked_;
    // Declared after the lock: closed before it goes.
    std::shared_ptr<px_handed_dir_t> handed_;

    // The calls below are made with `mutex_` held.
    px_var_lib_lock_t::result_t ensure_held(std::string& what);
    void open_handed();
    void lose(std::string const& what);
    void tell_lost(std::string const& line);
    void say_mended();
    // Follows the writers' marks: false once another daemon holds one.
    bool marks_at_names();
};

// The mark that the write transactions of this process ask (may_write):
// set when its lock is first taken; true while there is none.
bool px_var_lib_may_write();

// Why this process writes its var_lib_dir no more, for the requests that
// failed for it: "another daemon holds var_lib_dir <dir> now: <what holds
// it>; this daemon writes nothing more there and ends" once the mark is
// lost (the reason given, once given up), else empty.
std::string px_var_lib_lost_text();

// px_var_lib_mark_t::give_up on the mark that the write transactions of this
// process ask; nothing while there is none.
void px_var_lib_give_up(std::string const& why);

// What an opening throws while the lock of its var_lib_dir is not this
// daemon's and may become so: the text is the refusal clients are given
// ("no database: var_lib_dir ... is not marked as this daemon's: ...").
// It marks no file unusable: the same file is tried again.
class px_var_lib_unmarked_t : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
