// The marks that a daemon writes the databases of a var_lib_dir.
//
// The lock file: a write lock on a file of its own there
// ("com.quelm.pellax.lock", mode 0600, one name, holding the pid of the
// daemon that holds it), kept while the daemon runs and made again whenever
// the name stops leading to it alone. It is an open file description lock
// taken through a read-write descriptor of a file that no other user can
// open, so no reader can take it, hold it off or drop it (a scan of the
// directory that opens and closes the file leaves it held); it goes with
// the daemon, however it ends.
//
// What lies at the name is looked at without following a link. A regular
// file is taken when it is the daemon's alone (the daemon's uid, mode 0600,
// one name) and no other process locks it; one that is not (another owner,
// a wider mode, a second name, whatever locks it; a reader's lock on the
// daemon's own) is replaced, never refused and never opened: a fresh 0600
// file, locked and holding the pid, is renamed over the name, and the old
// one is left to whoever holds it. So a lock taken through a descriptor a
// user once had (while root had widened or given away the file) never
// counts. Only a write lock on a file of the daemon's alone, held by a
// process of the daemon's uid, is another daemon, named by the process that
// holds it now (found by its descriptors). Anything else at the name (a
// link, a directory, a FIFO or device) is never opened, changed or locked:
// the lock is not taken until it is gone.
//
// The fresh file is made unnamed (O_TMPFILE), locked, then given its
// temporary name (".<name>.<16 hex digits>") and renamed: a temporary that
// no one holds is a crash's, and the first take of an object removes those
// of its name that are the daemon's and that nobody holds.
//
// The same kind of file marks each database file a daemon writes, in the
// host's directory of writers' marks (px_writers_guard.h): the name given
// to the object is then the file's identity, and the file holds it too, on
// a line after the pid (its tag), so that the mark is known for what it is
// wherever it went.
//
// A file taken at its name is checked again once it is locked: one whose
// name was taken away meanwhile (by a daemon that removed it while no one
// held it) is let go and the name looked at again, so no lock is ever kept
// on a file that lost its name as it was taken.
//
// The writers' lock: a write lock on one byte of each database file a
// daemon writes (px_writers_byte, beyond the bytes SQLite locks), taken
// when it can be and kept while the daemon runs, so that a daemon of an
// earlier version, which knows no other mark, waits for this one. A
// reader's shared lock on the byte keeps it from being taken, so it is no
// guard: the writers' marks of px_writers_guard.h are.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "core/px_writers_guard.h"
#include "framework/px_fd.h"

class px_var_lib_lock_t
{
public:
    // taken: held now. held_elsewhere: another process holds it. not_own:
    // something that is not the daemon's lock file is at the name. failed:
    // the file could not be made, opened or locked (no room for it, say).
    enum class result_t { taken, held_elsewhere, not_own, failed };

    // `name`: the lock file's name in its directory; `tag`: a line the
    // file holds after the pid, none when empty.
    explicit px_var_lib_lock_t(std::string name = file_name, std::string tag = {})
        : name_(std::move(name)), tag_(std::move(tag))
    {
    }
    px_var_lib_lock_t(px_var_lib_lock_t&&) noexcept = default;
    px_var_lib_lock_t& operator=(px_var_lib_lock_t&&) noexcept = default;

    // Takes the lock in the directory `dir` (a descriptor of it, O_PATH
    // will do), making the file when it is missing and replacing one that is
    // not the daemon's alone. Called while held, it puts the name right
    // again: a mode widened since is put back, and a name that no longer
    // leads to the held file alone gets a file taken as above, the held one
    // let go once the new one is held (kept when the new one is not taken).
    // `what` says why it was not taken: held_elsewhere names that process
    // ("process 1234 holds /var/lib/x/com.quelm.pellax.lock"; `shown_dir`
    // is the directory's name in it); not_own names the file and what is
    // there ("<file> is a FIFO, not the daemon's lock file"); failed names
    // the file and the error ("<file>: No space left on device").
    result_t take(int dir, std::string const& shown_dir, std::string& what);

    // Whether the name in `dir` leads to the held file, the daemon's uid's,
    // at mode 0600 and with one name: one look at the name. False while none
    // is held.
    bool at_name(int dir) const;

    // The process that held the lock when take() last said held_elsewhere,
    // 0 when it was not found.
    pid_t holder() const noexcept { return holder_; }
    // The pid the file held when take() last took one that was there (the
    // process that held it before), 0 when it made the file or none was
    // written.
    pid_t previous() const noexcept { return previous_; }
    std::string const& name() const noexcept { return name_; }

    bool held() const noexcept { return fd_.valid(); }
    // The held file's descriptor, -1 when none.
    int fd() const noexcept { return fd_.get(); }
    // Lets the lock go.
    void release() noexcept { fd_.reset(); }

    static char const* const file_name;

private:
    std::string name_;
    std::string tag_;
    px_fd_t fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t holder_ = 0;
    pid_t previous_ = 0;
    bool swept_ = false;

    result_t adopt(px_fd_t fd);
    int make_fresh(int dir, bool replace);
    void sweep_temporaries(int dir) const;
};

// The byte of a database file that the writers' lock covers.
constexpr off_t px_writers_byte = 0x40001000;

// Takes the writers' lock through `fd`, a read-write descriptor of a
// database file: taken; held by another daemon (a write lock, its process
// in `holder`, 0 when none is found); or kept off by readers' shared locks
// alone, which are no daemon.
enum class px_writers_lock_t { taken, daemon, readers };
px_writers_lock_t px_take_writers_lock(int fd, pid_t& holder);

// The process that holds a write lock of an open file description on the
// bytes from `start` of the file (`dev`, `ino`), found by the locks its
// descriptors show; `hint`, when it is one, is looked at first. 0 when none
// is found.
pid_t px_write_lock_holder(dev_t dev, ino_t ino, off_t start, pid_t hint);

// Whether a live daemon writes a database file in the directory held as
// `dir`: the file's writers' mark is held in `guard_dir`
// (px_writers_guard.h), or its writers' lock is (px_var_lib_held.h asks it
// of a whole var_lib_dir).
bool px_var_lib_writers_held(int dir, std::string const& guard_dir = px_writers_guard_dir);
