/*
 * Each configuration is turned into either a held directory descriptor or a refusal code.
 * configure() first replaces the configured path by the one in use, if any, then opens and checks
 * the directory, keeps the earlier descriptor where the inode is the same, and finally takes the
 * lock through mark_as_own(). take() is what pins a directory: it records path and descriptor, and
 * later calls of configure() fall back to them.
 */
#include "core/px_var_lib_dir.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include <boost/filesystem/exception.hpp>

#include "core/px_config.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_owned_dir.h"
#include "framework/px_path_util.h"

namespace fs = boost::filesystem;

namespace {

// Inode numbers are unique only within one file system, so the device is compared too. A failed
// fstat counts as different.
bool same_inode(px_fd_t const& a, px_fd_t const& b)
{
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Where `fd` is now, links resolved; `fallback` when the kernel cannot say.
fs::path resolved(px_fd_t const& fd, fs::path const& fallback)
{
    std::string target;
    if (!px_fd_path(fd.get(), target) || target[0] != '/')
        return fallback;
    return fs::path(target);
}

// Why the directory held as `fd` cannot hold the databases for its file
// system, empty when it can. On an overlay, a daemon on the overlay and one
// on its upper directory would reach the same files through identities and
// locks that the overlay keeps apart, so neither could see the other.
std::string on_overlay(px_fd_t const& fd)
{
    // A failed fstatfs does not refuse the directory; only a positive overlay match does.
    struct statfs st;
    if (::fstatfs(fd, &st) != 0 || st.f_type != OVERLAYFS_SUPER_MAGIC)
        return {};
    return "on an overlay file system, whose files a daemon on its upper directory would write unseen: give "
           "var_lib_dir a file system of its own (a volume, or a bind mount of a directory that is not on an overlay)";
}

} // namespace

px_var_lib_dir_t::px_var_lib_dir_t() = default;

// The handed places go now, even while a worker still holds the mark.
px_var_lib_dir_t::~px_var_lib_dir_t()
{
    if (mark_)
        mark_->close_handed();
}

std::shared_ptr<px_fd_t const> const& px_var_lib_dir_t::take()
{
    // With nothing held, an earlier record of the directory in use stays as it was.
    if (held_) {
        in_use_ = path_;
        in_use_dir_ = held_;
    }
    return held_;
}

void px_var_lib_dir_t::configure(px_config_t const& config)
{
    fs::path dir = config.var_lib_dir();
    // Changing the path counts only once a database was placed; before that, a new var_lib_dir
    // simply replaces the old one.
    if (!in_use_.empty() && dir != in_use_) {
        std::string const old = nb_log_quoted(in_use_);
        NB_LOG(NB_LOG_WARNING, dir.empty() ? "var_lib_dir unset (was " + old + "): the databases stay in " + old
                                                 + " until the daemon is started again"
                                           : "var_lib_dir changed from " + old + " to " + nb_log_quoted(dir)
                                                 + ": the databases stay in " + old + " while the daemon runs; "
                                                 + nb_log_quoted(dir) + " is used from the next start");
        dir = in_use_;
    }
    // Taken before held_ and path_ are overwritten below. Under a different path it is null, so
    // the descriptor is not carried over here.
    std::shared_ptr<px_fd_t const> const before = dir == path_ ? held_ : nullptr;
    held_.reset();
    real_path_.clear();
    path_ = dir;
    if (dir.empty()) {
        refusal_ = nb_not_ready_code("no database: var_lib_dir is not set");
        return;
    }
    std::string problem;
    if (!dir.is_absolute()) {
        problem = "not an absolute path";
    } else {
        try {
            auto fd = std::make_shared<px_fd_t const>(px_open_owned_dir(dir, "var_lib_dir"));
            std::string const overlay = on_overlay(*fd);
            if (!overlay.empty())
                throw px_dir_refused_t(overlay, dir);
            // Keeping the old descriptor keeps its number, and with it the names through_path()
            // has already built; the newly opened one is then closed.
            held_ = before && same_inode(*before, *fd) ? before : std::move(fd);
            // Pointers can differ for one directory: if a check failed in between, held_ was reset
            // and before is null, so the directory was opened anew. Going back to in_use_dir_
            // restores the descriptor the databases were opened through.
            if (in_use_dir_ && held_ != in_use_dir_) {
                if (same_inode(*in_use_dir_, *held_)) {
                    held_ = in_use_dir_;
                } else {
                    // Another directory now has the name: the one the
                    // databases are in stays.
                    NB_LOG(NB_LOG_WARNING, "var_lib_dir " + nb_log_quoted(dir)
                                               + " is another directory now: the databases stay in the one they "
                                                 "were opened in while the daemon runs; the new one is used from "
                                                 "the next start");
                    held_ = in_use_dir_;
                }
            }
            // Resolved from the descriptor finally chosen, so when the name now leads to another
            // directory this still gives the path of the one in use.
            real_path_ = resolved(*held_, dir);
            refusal_.clear();
            // Needs held_ and real_path_ set. The qm::ErrorCode it may throw is no
            // filesystem_error, so it passes the catch below and leaves configure().
            mark_as_own(dir);
            return;
        } catch (fs::filesystem_error const& e) {
            problem = px_owned_dir_problem(e, dir);
        }
    }
    // held_ and real_path_ stay empty here, while in_use_dir_ is untouched, so databases already
    // open keep their directory.
    refusal_ = nb_not_ready_code("no database: " + dir.string() + ": " + problem);
    NB_LOG(NB_LOG_ERROR, "No database: var_lib_dir " + nb_log_quoted(dir) + ": " + problem
                             + (in_use_.empty() ? "; no database is opened or made there, and without one open threat "
                                                  "and quarantine requests are answered Not ready"
                                                : "; no new database is opened or made there, and the databases "
                                                  "open in it stay in use"));
}

void px_var_lib_dir_t::mark_as_own(fs::path const& dir)
{
    // The mark is kept across configurations while the directory is the same, and replaced when
    // the inode differs.
    if (!mark_ || !same_inode(*mark_->dir(), *held_))
        mark_ = std::make_shared<px_var_lib_mark_t>(held_, real_path_.string());
    std::string what;
    switch (mark_->ensure(what)) {
    case px_var_lib_lock_t::result_t::taken:
        return;
    case px_var_lib_lock_t::result_t::held_elsewhere:
        NB_LOG(NB_LOG_ERROR, "var_lib_dir " + nb_log_quoted(dir) + " is in use by another daemon: " + what
                                 + "; only one daemon writes the databases there, so this one ends");
        throw qm::EC_BAD_CONFIG;
    default:
        // held_ stays set and refusal_ stays clear in this case, so whoever opens a database must
        // call ensure() on the mark and not rely on refusal() alone.
        NB_LOG(NB_LOG_ERROR, "var_lib_dir " + nb_log_quoted(dir) + " is not marked as this daemon's: " + what
                                 + "; until it is, no database is opened there (tried again before each opening), "
                                   "and threat and quarantine requests are answered Not ready");
        return;
    }
}

fs::path px_var_lib_dir_t::through_path(px_fd_t const& dir, std::string const& name)
{
    // For descriptor 7 and name "a.db" this gives /proc/self/fd/7/a.db. It holds only inside this
    // process and while the descriptor is open; once the number is reused, the path leads
    // elsewhere.
    return fs::path("/proc/self/fd") / std::to_string(dir.get()) / name;
}
