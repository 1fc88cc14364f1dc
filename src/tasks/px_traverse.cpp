/*
 * Turns the mask's roots into calls of the file callback by recursion: run() tests that a root can
 * be reached, process_path() sorts it by type, open_dir() opens and vets a directory, and
 * process_dir() picks walk_open() or walk_closed(), whose entries lead back to process_dir() for
 * subdirectories. The levels being walked are kept in chain_, which process_dir() pushes and pops;
 * process_entry() takes a file's directory identity from it and reopen() retraces it. Descriptors
 * are passed on, not shared: what open_dir() returns, process_dir() must close or give to a walk
 * function that does.
 */
#include "tasks/px_traverse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/thread/thread.hpp>

#include "core/px_handed_dir.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_user_access.h"
#include "scan/px_known_qdirs.h"
#include "tasks/px_path_mask.h"
#include "tasks/px_scan_log.h"

namespace {

// A name that became a link or a file after it was read fails the open with these flags instead of
// leading the walk elsewhere.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes a directory stream on every way out.
struct dir_stream_t
{
    explicit dir_stream_t(DIR* d) : dir(d) {}
    ~dir_stream_t()
    {
        // closedir() also closes the descriptor that fdopendir() took over, so code holding this
        // object must not close it too.
        if (dir)
            ::closedir(dir);
    }
    dir_stream_t(dir_stream_t const&) = delete;
    dir_stream_t& operator=(dir_stream_t const&) = delete;
    DIR* dir;
};

std::string join(std::string const& dir, char const* name)
{
    std::string p;
    p.reserve(dir.size() + std::strlen(name) + 1);
    p = dir;
    // The slash is added only where dir does not end in one: "/" and "etc" give "/etc", "/srv" and
    // "a" give "/srv/a".
    if (p.empty() || p.back() != '/')
        p += '/';
    p += name;
    return p;
}

bool is_dot(char const* name)
{
    // Never reads past the terminator: name[2] is looked at only once name[1] is known to be a
    // dot. "..a" counts as an ordinary name, since its third character is not the end.
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Errors of an open that mean the directory is not there to be walked (gone,
// replaced, closed to the user) rather than a directory left out.
bool is_absence(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM;
}

} // namespace

// An open_depth of 0 is raised to 1, because reopen() starts from the deepest level kept open and
// needs at least the root's descriptor. For uid 0 the can_list() test in open_dir() is left out,
// though run() still asks can_reach().
px_traverse_t::px_traverse_t(px_path_mask_t const& mask, px_user_access_t const& access,
                             px_scan_log_t const& log, px_file_callback_t callback,
                             bool warn_skips, std::size_t open_depth, px_walk_failure_t on_failure)
    : mask_(mask)
    , access_(access)
    , log_(log)
    , callback_(std::move(callback))
    , on_failure_(std::move(on_failure))
    , check_patterns_(!mask.patterns().empty())
    , check_access_(access.uid() != 0)
    , warn_skips_(warn_skips)
    , open_depth_(open_depth < 1 ? 1 : open_depth)
{
}

px_handed_identity_t::px_handed_identity_t()
{
    // With no handed places both numbers stay 0, and is() then matches nothing, since it asks for
    // a nonzero inode first.
    if (auto const handed = px_handed_places()) {
        dev_ = handed->dev();
        ino_ = handed->ino();
    }
}

void px_traverse_t::debug(char const* what, std::string const& path) const
{
    log_.write(NB_LOG_DEBUG, [&] { return std::string(what) + nb_log_quoted(path); });
}

void px_traverse_t::debug_errno(char const* what, int err, std::string const& path) const
{
    log_.write(NB_LOG_DEBUG,
        [&] { return std::string(what) + std::strerror(err) + ": " + nb_log_quoted(path); });
}

void px_traverse_t::failed(char const* what, int err, std::string const& path) const
{
    bool const out_of_descriptors = err == EMFILE || err == ENFILE;
    log_.write(out_of_descriptors && warn_skips_ ? NB_LOG_WARNING : NB_LOG_DEBUG,
        [&] { return std::string(what) + std::strerror(err) + ": " + nb_log_quoted(path); });
    if (on_failure_)
        on_failure_(path, err);
}

void px_traverse_t::denied(std::string const& path) const
{
    debug("Traverse: not permitted: ", path);
    if (on_failure_)
        on_failure_(path, EACCES);
}

void px_traverse_t::not_listed(std::string const& path, int dir_fd, char const* name) const
{
    struct stat st;
    int const at = dir_fd == -1 ? AT_FDCWD : dir_fd;
    // A failed open leaves no descriptor to examine, so the name is looked up again; if it is gone
    // by now or no directory any more, the path is reported with EACCES.
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        denied(path);
    else
        not_listed(path, st, at, name);
}

void px_traverse_t::not_listed(std::string const& path, struct stat const& st, int dir_fd, char const* name,
                              int flags) const
{
    if (handed_.is(st)) {
        debug("Traverse: the daemon's handed places: ", path);
        if (on_failure_)
            on_failure_(path, px_walk_handed_places);
        return;
    }
    if (!px_known_qdir(dir_fd, name, st, flags)) {
        denied(path);
        return;
    }
    debug("Traverse: quarantine passed over: ", path);
    if (on_failure_)
        on_failure_(path, px_walk_quarantine_dir);
}

void px_traverse_t::run()
{
    for (auto const& root : mask_.roots()) {
        if (!access_.can_reach(root)) {
            // This branch skips process_path() and its interruption point, so a long list of
            // unreachable roots needs one here to stay interruptible.
            boost::this_thread::interruption_point();
            denied(root);
            continue;
        }
        process_path(root);
    }
}

void px_traverse_t::process_path(std::string const& path)
{
    boost::this_thread::interruption_point();
    if (check_patterns_ && mask_.is_excluded(path)) {
        debug("Traverse: excluded: ", path);
        return;
    }
    struct stat st;
    // A root that is a symbolic link is not followed: lstat() sends it to the last branch, as
    // px_walk_not_regular. Of the errors here, EACCES alone reaches the failure callback; a
    // missing root is only logged.
    if (::lstat(path.c_str(), &st) != 0) {
        int const err = errno;
        if (err == EACCES)
            denied(path);
        else
            debug_errno("Traverse: lstat: ", err, path);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // st is filled anew from the open descriptor, so process_dir() gets the identity of what
        // was opened even if the path was replaced after the lstat().
        int const fd = open_dir(path, -1, path.c_str(), st);
        if (fd != -1)
            process_dir(path, path, fd, st);
    } else if (S_ISREG(st.st_mode)) {
        callback_(px_found_file_t(path));
    } else {
        // Named by the request: said on its own line, not only logged.
        debug("Traverse: not regular: ", path);
        if (on_failure_)
            on_failure_(path, px_walk_not_regular);
    }
}

void px_traverse_t::process_entry(std::string const& path, int dir_fd, char const* name,
                                  unsigned char type)
{
    // Some file systems do not give the type in the directory entry, so it is asked for here.
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int const err = errno;
            if (err == EACCES)
                denied(path);
            else
                debug_errno("Traverse: lstat: ", err, path);
            return;
        }
        // DT_LNK stands for everything that is neither a directory nor a regular file: a FIFO
        // becomes DT_LNK too and gets the same log line below.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
        struct stat st;
        int const fd = open_dir(path, dir_fd, name, st);
        if (fd != -1)
            process_dir(path, name, fd, st);
    } else if (type == DT_REG) {
        // A directory descriptor here is always the innermost level's.
        level_t const& level = chain_.back();
        // With dir_fd -1, as walk_closed() passes for a file of known type, the constructor drops
        // this identity and the bare name and uses the whole path.
        callback_(px_found_file_t(path, dir_fd, name, level.dev, level.ino));
    } else {
        // Unlike a root of such a type in process_path(), an entry is not reported to the failure
        // callback.
        debug("Traverse: not regular: ", path);
    }
}

int px_traverse_t::open_dir(std::string const& path, int dir_fd, char const* name, struct stat& st)
{
    // Opened without following a link, so the mode tested is the mode of
    // the directory that is read.
    int const fd = ::openat(dir_fd == -1 ? AT_FDCWD : dir_fd, name, dir_flags);
    if (fd == -1) {
        // Copied at once, since the logging below may change errno.
        int const err = errno;
        if (err == ENOTDIR || err == ELOOP)
            debug("Traverse: not regular: ", path); // replaced meanwhile
        else if (err == EACCES || err == EPERM)
            not_listed(path, dir_fd, name); // the kernel's word for the user
        else if (is_absence(err))
            debug_errno("Traverse dir: opendir: ", err, path);
        else
            failed("Traverse dir: opendir: ", err, path);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        int const err = errno;
        ::close(fd);
        failed("Traverse dir: fstat: ", err, path);
        return -1;
    }
    if (check_access_ && !access_.can_list(st)) {
        // The empty name with AT_EMPTY_PATH means the directory behind fd itself, so fd must stay
        // open until not_listed() is done.
        not_listed(path, st, fd, "", AT_EMPTY_PATH);
        ::close(fd);
        return -1;
    }
    return fd;
}

void px_traverse_t::process_dir(std::string const& path, std::string const& name, int fd,
                                struct stat const& st)
{
    if (handed_.is(st)) {
        // What the engine is handed there is no file of anyone's to scan.
        ::close(fd);
        debug("Traverse: the daemon's mounts for the engine: ", path);
        return;
    }
    // Tested before the push: with an open_depth_ of 16 the root sees 0 and the sixteenth level
    // 15, so both stay open, while the seventeenth sees 16 and is read whole. Such a level gets -1
    // in chain_, as its descriptor is closed before its entries are walked.
    bool const kept_open = chain_.size() < open_depth_;
    chain_.push_back(level_t{ name, st.st_dev, st.st_ino, kept_open ? fd : -1 });
    // Popped by a destructor, so that chain_ still matches the walk when an interruption or an
    // exception from a callback leaves through here.
    struct pop_t
    {
        std::vector<level_t>& chain;
        ~pop_t() { chain.pop_back(); }
    } const pop{ chain_ };
    if (kept_open)
        walk_open(path, fd);
    else
        walk_closed(path, fd);
}

void px_traverse_t::walk_open(std::string const& path, int fd)
{
    // fdopendir() takes fd over when it succeeds, so only its failure leaves fd to be closed by
    // hand.
    dir_stream_t stream(::fdopendir(fd));
    if (!stream.dir) {
        int const err = errno;
        ::close(fd);
        failed("Traverse dir: opendir: ", err, path);
        return;
    }
    for (;;) {
        // readdir64() returns null both at the end and on an error; errno, cleared before each
        // call, tells them apart after the loop.
        errno = 0;
        struct dirent64 const* entry = ::readdir64(stream.dir);
        if (!entry)
            break;
        char const* name = entry->d_name;
        if (is_dot(name))
            continue;
        std::string const child = join(path, name);
        boost::this_thread::interruption_point();
        if (check_patterns_ && mask_.is_excluded(child)) {
            debug("Traverse: excluded: ", child);
            continue;
        }
        process_entry(child, fd, name, entry->d_type);
    }
    if (errno != 0)
        failed("Traverse dir: readdir: ", errno, path);
}

bool px_traverse_t::read_all(std::string const& path, int fd, std::vector<entry_t>& entries)
{
    dir_stream_t stream(::fdopendir(fd));
    if (!stream.dir) {
        int const err = errno;
        ::close(fd);
        failed("Traverse dir: opendir: ", err, path);
        return false;
    }
    for (;;) {
        boost::this_thread::interruption_point();
        errno = 0;
        struct dirent64 const* entry = ::readdir64(stream.dir);
        if (!entry)
            break;
        // Name and type are copied because a later readdir64() may overwrite the entry.
        if (!is_dot(entry->d_name))
            entries.push_back(entry_t{ entry->d_name, entry->d_type });
    }
    if (errno != 0) {
        failed("Traverse dir: readdir: ", errno, path);
        return false;
    }
    return true;
}

void px_traverse_t::walk_closed(std::string const& path, int fd)
{
    std::vector<entry_t> entries;
    // The result is not needed: after a read error, already reported, the entries read so far are
    // still walked, and after a failed fdopendir() the list is empty.
    read_all(path, fd, entries);
    for (entry_t const& entry : entries) {
        std::string const child = join(path, entry.name.c_str());
        boost::this_thread::interruption_point();
        if (check_patterns_ && mask_.is_excluded(child)) {
            debug("Traverse: excluded: ", child);
            continue;
        }
        // An entry known to be no directory needs no descriptor, so the files of a deep directory
        // do not each cost a reopen().
        if (entry.type != DT_UNKNOWN && entry.type != DT_DIR) {
            process_entry(child, -1, entry.name.c_str(), entry.type);
            continue;
        }
        px_fd_t here = reopen(path);
        if (!here.valid())
            return; // the rest of the directory is out of reach too
        if (entry.type == DT_DIR) {
            struct stat st;
            int const child_fd = open_dir(child, here.get(), entry.name.c_str(), st);
            // Given back before the descent; otherwise it would stay open for the whole walk of
            // the child, one more descriptor for each deep level.
            here.reset();
            if (child_fd != -1)
                process_dir(child, entry.name, child_fd, st);
        } else {
            process_entry(child, here.get(), entry.name.c_str(), entry.type);
        }
    }
}

px_fd_t px_traverse_t::reopen(std::string const& path)
{
    // With an open_depth_ of 4 and six levels in chain_, kept is 4, parent starts as chain_[3].fd,
    // and the loop opens chain_[4] and then chain_[5], which is returned. As kept is at least 1,
    // the root, whose name is a whole path, is never opened again here.
    std::size_t const kept = open_depth_ < chain_.size() ? open_depth_ : chain_.size();
    int parent = chain_[kept - 1].fd;
    px_fd_t current;
    for (std::size_t i = kept; i < chain_.size(); ++i) {
        level_t const& level = chain_[i];
        px_fd_t next(::openat(parent, level.name.c_str(), dir_flags));
        struct stat st;
        if (!next.valid() || ::fstat(next.get(), &st) != 0) {
            failed("Traverse dir: reopen: ", errno, path);
            return px_fd_t();
        }
        // Another directory may have taken the name since; going on would report its contents
        // under the old path. No system call failed, so ESTALE is supplied as the error.
        if (st.st_dev != level.dev || st.st_ino != level.ino) {
            failed("Traverse dir: reopen: ", ESTALE, path);
            return px_fd_t();
        }
        // current must own the descriptor, because next ends with this iteration and parent is
        // only a borrowed number.
        current = std::move(next);
        parent = current.get();
    }
    return current;
}

void px_traverse_roots(px_path_mask_t const& mask, px_user_access_t const& access,
                       px_scan_log_t const& log, px_file_callback_t const& callback,
                       bool warn_skips, std::size_t open_depth, px_walk_failure_t const& on_failure)
{
    // The walker lives for this one call, so the identity of the handed places is taken anew for
    // each walk.
    px_traverse_t(mask, access, log, callback, warn_skips, open_depth, on_failure).run();
}
