// The private link through which the engine cures a checked file.
//
// The link is a hard link of the checked inode, made from the descriptor
// the daemon holds, in a fresh directory of root's (mode 0700, a random
// name, made by mkdir, so a name that someone made first is passed over for
// another) in the top directory of the file's own mount or btrfs subvolume
// (px_cure_place.h):
//     <top directory>/.pellax-cure.<16 hex digits>/<the file's base name>
// The top directory is reached from "/" through directories that no user
// can change; where others may write in it, its sticky bit keeps them from
// removing or renaming root's directory. The file keeps its base name: an
// engine may choose its cure by the name.
//
// The engine is handed that link through a binding of the stage
// directory that the caller makes (hand_as()) in the daemon's handed places
// (core/px_handed_dir.h), never by the path above, which a mount over the
// top directory, a lazy unmount or a deleted subvolume could lead
// elsewhere, nor by a number of this process, which another process may
// take once it has ended:
//     <handed places>/<binding>/<base name>
// The binding reaches the stage directory and nothing else, and the engine
// may unlink, rename and create there as in any directory.
//
// The engine may rewrite the staged file, replace it, delete it or move it
// inside the stage directory; what it did is read back from the directory
// (px_cure_stage_t::look) and reconciled by the caller on the checked file.
// The stage directory goes with the object; the caller's binding of it goes
// first. What the cure
// made is removed with it: the private link and the engine's regular files
// at once, any other object the engine made (a directory, a device, a FIFO,
// a symbolic link) with a Warning, where it is and following nothing. Only
// an object that came in from the file's directory (hand_back()) goes back
// to it (put_back_to()) under a free name, with a Warning. Without that
// directory (a stage a crash left) only regular files go; anything else
// stays, and so does the stage.
// Start-up removes stages a crash left (px_remove_all_cure_stages), never one
// that a stage object of this process holds.
//
// Not thread-safe; the object is made, looked at and dropped on one worker
// at a time (the process's set of stage names is shared safely). Nothing
// here throws.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "framework/px_fd.h"

class px_cure_stage_t
{
public:
    px_cure_stage_t() = default;
    ~px_cure_stage_t() { remove(); }
    px_cure_stage_t(px_cure_stage_t const&) = delete;
    px_cure_stage_t& operator=(px_cure_stage_t const&) = delete;

    // Links the regular file held open as `file` (its fstat `st`) as `name`
    // into a new stage. False, with the reason in `ec` and why() as a log
    // text, when no such link can be made: no top directory of the file's
    // mount or subvolume that root alone controls, a file system without
    // hard links, no room.
    bool make(int file, struct stat const& st, std::string const& name, boost::system::error_code& ec);
    // Why the last make() failed.
    std::string const& why() const { return why_; }

    bool made() const { return dir_.valid(); }
    // The stage directory, held open.
    int dir() const { return dir_; }
    // "<top directory>/.pellax-cure.<hex>", for log lines and the caller's
    // names; never handed to the engine.
    boost::filesystem::path const& path() const { return path_; }
    // The stage as the engine reaches it: the binding of dir() that the
    // caller made (hand_as()); before that, "/proc/<pid>/fd/<dir()>", the
    // stage as this process alone may use it (the number names another
    // process's once this one has ended: never for an engine).
    std::string const& handed_dir() const { return handed_dir_; }
    void hand_as(std::string const& handed_dir) { handed_dir_ = handed_dir; }
    // The staged file's base name.
    std::string const& name() const { return name_; }
    // The path handed to the engine: handed_dir() / name().
    std::string handed() const { return handed_dir_ + "/" + name_; }

    // The single plain name below handed_dir() (or path()) that `reported`
    // names (a path the engine reported); empty for anything else.
    std::string name_of(std::string const& reported) const;
    // `reported` with handed_dir() put back as path(); any other path as it
    // is.
    std::string shown(std::string const& reported) const;

    // The lstat of `name` in the stage; false (errno in `ec`) when missing.
    bool look(std::string const& name, struct stat& st, boost::system::error_code& ec) const;

    // The file's directory, held open as `dir` (duplicated here), where
    // what the cure did not make goes back when the stage is emptied.
    void put_back_to(int dir, boost::filesystem::path const& dir_path);
    // The object at `name` in the stage came in from outside (an exchange
    // whose undo failed): it goes back whatever it is, a regular file too.
    void hand_back(std::string const& name);

    // Removes the stage and what the cure made in it now (also done on
    // destruction).
    void remove();

private:
    px_fd_t parent_;        // the top directory holding the stage
    std::string dir_name_;  // the stage's name in it
    px_fd_t dir_;
    boost::filesystem::path path_;
    std::string handed_dir_;
    std::string name_;
    std::string why_;
    // Where objects go back to.
    px_fd_t back_dir_;
    boost::filesystem::path back_path_;
    std::set<std::string> foreign_;
};

// The name of a stage directory: px_cure_stage_prefix (".pellax-cure.") and
// 16 lower-case hex digits.
extern char const px_cure_stage_prefix[];
bool px_is_cure_stage_name(std::string const& name);

// Removes every stage directory, and the regular files in it, from the
// directory held open as `dir`, but for those this process holds: only
// directories of root's with mode 0700 and a stage's name. The number
// removed. A stage that holds anything else stays, with a Warning.
unsigned px_remove_cure_stages(int dir);

// px_remove_cure_stages in every top directory where a stage can have been
// made (px_cure_place_candidates) that root alone controls; each place with
// stages removed is logged at Info. The number removed. Looks at every local
// mount: for a start-up worker, which passes `stopped` to end the pass
// early (checked before each place) once its owner stops.
unsigned px_remove_all_cure_stages(std::function<bool()> const& stopped = nullptr);
