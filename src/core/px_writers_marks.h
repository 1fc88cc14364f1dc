// The writers' marks of the database files one daemon writes
// (px_writers_guard.h), kept for as long as the object lives.
//
// Each file is marked before anything opens it: a lock file in the host's
// directory of marks, named after the file's identity and holding that
// name (px_var_lib_lock_t). The processes of the daemon's uid are looked
// through for a mark of the file held anywhere else (px_writers_mark_holder)
// before the mark is taken and again once it is held: so a mark kept in a
// directory that was removed or renamed meanwhile counts as one at its
// name, and of two daemons taking their marks at once in two directories
// the later one finds the other.
//
// The directory is followed by its path (follow, before each write and
// whenever the watch sees it change): renamed, removed or replaced, the
// directory at the path is opened, made when missing, swept of the marks
// no one holds, and every mark is taken again there; the old one is kept
// until the new one is held, then its name removed. A mark that another
// daemon holds at the path now is lost: follow says who.
//
// Where no mark can be made there (no room left in /run, a read-only or
// missing /run, something else at the directory's name), the file is
// marked without a name instead, by an unnamed lock file in var_lib_dir
// holding the same name, which the look through the processes finds as
// well; the named mark is taken as soon as it can be (follow). Such a
// shortage never keeps a database from being written: the marks held stay
// where they are, and it is said once, at Warning, per reason.
//
// The daemon's writers' lock on each file (px_take_writers_lock) is taken
// too when it can be, for daemons that know no other mark.
//
// When the object goes (a clean stop), every named mark is removed while
// it is still locked, and the directory is swept; after a crash the next
// daemon to open the directory sweeps what the crash left.
//
// Not thread-safe: its owner serialises the calls.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/px_var_lib_lock.h"
#include "framework/px_fd.h"

class px_writers_marks_t
{
public:
    // `guard_dir`: the host's directory of marks; `var_lib_dir`: the
    // directory of the databases, where a mark is made without a name when
    // none can be made in `guard_dir`.
    px_writers_marks_t(std::string guard_dir, std::shared_ptr<px_fd_t const> var_lib_dir);
    ~px_writers_marks_t();
    px_writers_marks_t(px_writers_marks_t const&) = delete;
    px_writers_marks_t& operator=(px_writers_marks_t const&) = delete;

    // Marks the database file open as `db` (a read-write descriptor, kept
    // with the mark) before anything opens the database. A file marked
    // already is taken as it is. taken: marked, `what` empty, or, when no
    // named mark could be made, why and how it is marked instead ("the
    // writers' marks cannot be kept in <dir>: <error>; the file is marked
    // without a name instead, ...");
    // held_elsewhere: another daemon writes the file (`holder`, 0 when it
    // is not found; `what` names it); failed: the file cannot be looked at.
    px_var_lib_lock_t::result_t hold(px_fd_t db, pid_t& holder, std::string& what);

    // Follows the directory by its path and takes every mark again that is
    // not at its name there. False once another daemon holds one of them
    // there (`what`: "process 1234 holds <mark>"); true otherwise, `what`
    // saying why a mark could not be made there when one could not (the
    // marks held stay as they are), else empty.
    bool follow(std::string& what);

    // Why the last mark to be made at its name (hold, follow) could not
    // be, empty when it was: what follow says while it stays so.
    std::string const& unmade() const noexcept { return unmade_; }

    // The directory of marks in use now, null when none could be opened.
    std::shared_ptr<px_fd_t const> const& guard() const noexcept { return guard_; }
    std::string const& guard_dir() const noexcept { return guard_dir_; }

private:
    struct writer_t
    {
        px_fd_t db;
        dev_t dev;
        ino_t ino;
        // The named mark and the directory it is in (null while none is
        // held); the mark without a name, while there is no named one.
        px_var_lib_lock_t mark;
        std::shared_ptr<px_fd_t const> mark_dir;
        px_fd_t unnamed;
    };

    std::string const guard_dir_;
    std::shared_ptr<px_fd_t const> const var_lib_dir_;
    std::shared_ptr<px_fd_t const> guard_;
    std::vector<writer_t> writers_;
    std::string unmade_;

    // The directory at the path: the one in use while the path leads to it,
    // else the one there now (made when missing, then swept). Null, with
    // `why`, when none can be had.
    std::shared_ptr<px_fd_t const> current_guard(std::string& why);
    // Removes the named mark of `w` from its directory while it is still
    // held, when its name leads to it.
    static void drop_name(writer_t& w);
    // A mark of `name` without a name, in var_lib_dir; invalid when none
    // can be made.
    px_fd_t unnamed_mark(std::string const& name) const;
};
