/*
 * Finds the regular files under the requested roots, following symbolic links, and hands their
 * canonical paths to a callback. A directory becomes an enter step and a leave step in pending_, a
 * work list that replaces recursion: work pushed at the front runs before the current directory is
 * left, work pushed at the back after what is already queued. entered_ holds directories being
 * walked and files already met, finished_ the subtrees already left; together they stop link
 * cycles and repeated files. Places the user may not read go to the failure callback, if there is
 * one.
 */
#include "tasks/px_symlink_traverse.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_user_access.h"
#include "scan/px_known_qdirs.h"
#include "tasks/px_path_mask.h"
#include "tasks/px_scan_log.h"

namespace fs = boost::filesystem;

px_symlink_traverse_t::px_symlink_traverse_t(px_path_mask_t const& mask,
                                             px_user_access_t const& access,
                                             px_scan_log_t const& log, px_file_callback_t callback,
                                             bool warn_skips, px_walk_failure_t on_failure)
    : callback_(std::move(callback))
    , on_failure_(std::move(on_failure))
    , mask_(mask)
    , access_(access)
    , log_(log)
    , warn_skips_(warn_skips)
{
}

void px_symlink_traverse_t::debug(std::string const& text) const
{
    log_.write(NB_LOG_DEBUG, [&] { return text; });
}

// EACCES is reported whichever check or error led here, so a caller sees EPERM and a refused
// access test alike.
void px_symlink_traverse_t::denied(std::string const& path) const
{
    debug("px_symlink_traverse_t: not permitted: " + nb_log_quoted(path));
    if (on_failure_)
        on_failure_(path, EACCES);
}

namespace {

bool is_denial(boost::system::error_code const& ec)
{
    return ec == boost::system::errc::permission_denied || ec == boost::system::errc::operation_not_permitted;
}

} // namespace

// With test_above false only the directory itself is tested, which suffices when the path leading
// to it has already passed.
bool px_symlink_traverse_t::may_enter(std::string const& dir, bool test_above) const
{
    if (access_.uid() == 0)
        return true;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !access_.can_list(st))
        return false;
    return !test_above || access_.can_reach_canonical(dir);
}

// A root that cannot be resolved for a reason other than a denial, such as a missing path, is only
// logged. The access test uses the path as requested, not its canonical form. The mask is not
// consulted for the root itself.
void px_symlink_traverse_t::run(std::string const& root)
{
    boost::system::error_code ec;
    fs::path const canonical = fs::canonical(root, ec);
    if (ec) {
        if (is_denial(ec))
            return denied(root);
        debug("px_symlink_traverse_t::run: canonical: " + ec.message());
        return;
    }
    fs::file_status const st = fs::status(canonical, ec);
    if (ec) {
        if (is_denial(ec))
            return denied(root);
        debug("px_symlink_traverse_t::run: status: " + ec.message());
        return;
    }
    if (!access_.can_reach(root))
        return denied(root);
    if (fs::is_regular_file(st)) {
        if (!finished_.covers(canonical) && !entered_.contains(canonical)) {
            entered_.insert(canonical);
            callback_(px_found_file_t(canonical.string()));
        }
    } else if (fs::is_directory(st)) {
        // Pushed in reverse, so that the enter step is popped first.
        pending_.emplace_front(canonical.string(), leave_step);
        pending_.emplace_front(canonical.string(), enter_step);
        while (!pending_.empty()) {
            // Taken off the list before it runs, because process_op pushes new steps at both ends.
            step_t const step = std::move(pending_.front());
            pending_.pop_front();
            process_op(step);
        }
    } else if (on_failure_) {
        // A FIFO, a device or a socket named by the request.
        on_failure_(root, px_walk_not_regular);
    }
}

void px_symlink_traverse_t::process_op(step_t const& step)
{
    boost::this_thread::interruption_point();
    fs::path const dir(step.first);
    if (step.second == leave_step) {
        // The steps that entering this directory put at the front have run by now, so the whole
        // subtree can be recorded as one entry.
        entered_.erase(dir);
        if (!finished_.covers(dir))
            finished_.insert_subtree(dir);
        return;
    }
    // A directory can be queued twice before it is first entered, for instance by two links to it;
    // the second enter step ends here.
    if (finished_.covers(dir))
        return;
    entered_.insert(dir);
    struct stat st;
    if (handed_.any() && ::stat(step.first.c_str(), &st) == 0 && handed_.is(st)) {
        // What the engine is handed there is no file of anyone's to scan.
        debug("px_symlink_traverse_t: the daemon's handed places: " + nb_log_quoted(step.first));
        if (access_.uid() != 0 && on_failure_)
            on_failure_(step.first, px_walk_handed_places);
        return;
    }
    if (!may_enter(step.first, step.second == enter_away_step)) {
        // A quarantine directory the user may not list is passed over.
        struct stat st;
        if (on_failure_ && ::stat(step.first.c_str(), &st) == 0
            && px_known_qdir(AT_FDCWD, step.first.c_str(), st, AT_SYMLINK_FOLLOW))
            return on_failure_(step.first, px_walk_quarantine_dir);
        return denied(step.first);
    }

    boost::system::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (is_denial(ec))
            return denied(step.first);
        int const err = ec.value();
        bool const absent = err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM;
        bool const out_of_descriptors = err == EMFILE || err == ENFILE;
        log_.write(out_of_descriptors && warn_skips_ ? NB_LOG_WARNING : NB_LOG_DEBUG,
            [&] { return "px_symlink_traverse_t::process_op: directory_iterator: " + ec.message(); });
        // A directory that vanished between being queued and being opened is no failure; other
        // errors, such as EMFILE or EIO, are reported.
        if (!absent && on_failure_)
            on_failure_(step.first, err);
        return;
    }
    // A failed advance leaves the iterator at its end: the error is tested
    // first, or a read error would pass for the end of the directory.
    for (fs::directory_iterator const end;; it.increment(ec)) {
        if (ec) {
            debug("px_symlink_traverse_t::process_op: increment: " + ec.message());
            if (on_failure_)
                on_failure_(step.first, ec.value());
            break;
        }
        if (it == end)
            break;
        fs::path const& own = it->path();
        fs::path const canonical = fs::canonical(own, ec);
        if (ec) {
            if (is_denial(ec))
                denied(own.string());
            else
                debug("px_symlink_traverse_t::process_op: canonical: " + ec.message());
            // The loop head takes a set ec for a failed read of the directory, so the failure of a
            // single entry is cleared first.
            ec.clear();
            continue;
        }
        // This breaks cycles: a link /a/b/up to /a, met while /a is being walked, finds /a in
        // entered_ and is skipped.
        if (finished_.covers(canonical) || entered_.contains(canonical))
            continue;
        // A link is skipped when either its target or its own path is excluded; for a plain entry
        // both are the same and one test is enough.
        if (mask_.is_excluded(canonical.string())
            || (canonical != own && mask_.is_excluded(own.string()))) {
            debug("px_symlink_traverse_t::process_op: excluded : " + nb_log_quoted(canonical.string()));
            continue;
        }
        fs::file_status const st = fs::status(canonical, ec);
        if (ec) {
            if (is_denial(ec))
                denied(own.string());
            else
                debug("px_symlink_traverse_t::process_op: status: " + ec.message());
            ec.clear();
            continue;
        }
        // True for a plain entry and for a link to a neighbour in the same directory. Such a
        // target needs no test of the path above it, as this directory has already been entered.
        bool const here = canonical.parent_path() == dir;
        if (fs::is_directory(st)) {
            // From /a/b, the target /a/x gives "../x" and waits at the back, while /a/b/c gives
            // "c" and is walked before /a/b is left. A link to /a/b/c/d also goes to the front,
            // but as enter_away_step, since c has not been tested.
            std::string const rel = canonical.lexically_relative(dir).string();
            if (rel.size() > 1 && rel.compare(0, 2, "..") == 0) {
                pending_.emplace_back(canonical.string(), enter_away_step);
                pending_.emplace_back(canonical.string(), leave_step);
            } else {
                pending_.emplace_front(canonical.string(), leave_step);
                pending_.emplace_front(canonical.string(), here ? enter_step : enter_away_step);
            }
            continue;
        }
        // Files are never erased from entered_, so one reached again through another link is not
        // handed over twice.
        entered_.insert(canonical);
        if (!fs::is_regular_file(st))
            continue;
        if (!here && !access_.can_reach_canonical(canonical)) {
            denied(own.string());
            continue;
        }
        callback_(px_found_file_t(canonical.string()));
    }
}

void px_symlink_traverse_roots(px_path_mask_t const& mask, px_user_access_t const& access,
                               px_scan_log_t const& log, px_file_callback_t const& callback,
                               bool warn_skips, px_walk_failure_t const& on_failure)
{
    // One walker serves all the roots, so what it has finished carries over: after /a, the root
    // /a/b yields nothing new, and after /a/b, the walk of /a skips b.
    px_symlink_traverse_t walker(mask, access, log, callback, warn_skips, on_failure);
    for (auto const& root : mask.roots())
        walker.run(root);
}
