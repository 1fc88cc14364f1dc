#include "core/px_handed_dir.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/px_var_lib_held.h"
#include "core/px_var_lib_lock.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_mount_table.h"
#include "framework/px_owned_dir.h"
#include "framework/px_path_util.h"

namespace fs = boost::filesystem;

char const* const px_handed_dir_t::name = ".pellax-handed";

namespace {

// The most bindings an earlier run can have stacked on the directory that
// a start takes off.
constexpr int max_stacked = 64;

// The names the handed places hold at once: one per cure at the engine
// (a few lanes), the "fd" binding, and room to spare; and the size of their
// file system, which holds no data (what is bound there is another file
// system's).
constexpr unsigned max_names = 4096;
char const handed_size[] = "1m";

// "/proc/self/fd/<dir>/<name>": `name` in the directory held as `dir`, for
// the calls that take only a path.
std::string through(int dir, std::string const& name)
{
    return "/proc/self/fd/" + std::to_string(dir) + (name.empty() ? "" : "/" + name);
}

// A copy of the mount that `fd` is on, not yet attached anywhere.
px_fd_t clone_tree(int fd)
{
    return px_fd_t(static_cast<int>(
        ::syscall(SYS_open_tree, fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
}

// Attaches the detached mount `tree` at `name` in the directory `dir`.
bool attach(int tree, int dir, std::string const& name)
{
    return ::syscall(SYS_move_mount, tree, "", dir, name.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
}

// Takes off every binding at `name` in `dir`.
void detach_all_at(int dir, std::string const& name)
{
    std::string const path = through(dir, name);
    for (int i = 0; i < max_stacked; ++i)
        if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
            return;
}

// Removes every name in the directory `dir` (each an empty file or
// directory that a binding was on), noting each one removed in `removed`.
void remove_names(int dir, std::set<std::string>& removed)
{
    std::vector<std::string> const names = px_dir_names(dir);
    for (auto const& n : names) {
        detach_all_at(dir, n);
        struct stat st {};
        if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (::unlinkat(dir, n.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0)
            removed.insert(n);
        else
            NB_LOG(NB_LOG_WARNING, "Cure: cannot remove " + nb_log_quoted(n) + " from the engine's mounts: "
                                       + std::strerror(errno));
    }
}

// Takes off whatever is mounted at the handed places in the directory
// `var_lib` (shown as `shown`), with everything bound in it, and removes
// the names left in the directory below; says how many there were.
void take_off(int var_lib, std::string const& shown)
{
    std::set<std::string> names;
    px_fd_t const top(::openat(var_lib, px_handed_dir_t::name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.valid())
        for (auto const& n : px_dir_names(top))
            names.insert(n);
    detach_all_at(var_lib, px_handed_dir_t::name);
    px_fd_t const under(::openat(var_lib, px_handed_dir_t::name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (under.valid())
        remove_names(under, names);
    if (!names.empty())
        NB_LOG(NB_LOG_INFO, "Cure: detached " + std::to_string(names.size())
                                + (names.size() == 1 ? " mount" : " mounts") + " for the engine an earlier run left in "
                                + nb_log_quoted(shown));
}

// A new tmpfs for the handed places, not yet attached anywhere: root's,
// 0700, with room for the names of the cures at the engine and no more.
px_fd_t new_file_system()
{
    px_fd_t const context(static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC)));
    if (!context.valid())
        return px_fd_t();
    auto const set = [&](char const* key, std::string const& value) {
        return ::syscall(SYS_fsconfig, static_cast<int>(context), FSCONFIG_SET_STRING, key, value.c_str(), 0) == 0;
    };
    if (!set("source", "pellax-handed") || !set("mode", "0700") || !set("uid", std::to_string(::geteuid()))
        || !set("gid", std::to_string(::getegid())) || !set("size", handed_size)
        || !set("nr_inodes", std::to_string(max_names))
        || ::syscall(SYS_fsconfig, static_cast<int>(context), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return px_fd_t();
    return px_fd_t(static_cast<int>(::syscall(SYS_fsmount, static_cast<int>(context), FSMOUNT_CLOEXEC,
                                              MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC)));
}

std::mutex& places_mutex()
{
    static std::mutex* const m = new std::mutex;
    return *m;
}

std::shared_ptr<px_handed_dir_t>& places()
{
    static auto* const p = new std::shared_ptr<px_handed_dir_t>;
    return *p;
}

} // namespace

std::shared_ptr<px_handed_dir_t> px_handed_dir_t::open(int var_lib, fs::path const& var_lib_path, std::string& why)
{
    std::shared_ptr<px_handed_dir_t> made(new px_handed_dir_t);
    made->var_lib_.reset(::fcntl(var_lib, F_DUPFD_CLOEXEC, 0));
    made->path_ = var_lib_path / name;
    auto const failed = [&](std::string const& what) {
        why = what + ": " + std::strerror(errno);
        return nullptr;
    };
    if (!made->var_lib_.valid())
        return failed("no descriptor of var_lib_dir");
    if (::mkdirat(var_lib, name, 0700) != 0 && errno != EEXIST)
        return failed("cannot make " + nb_log_quoted(made->path_.string()));
    // What an earlier run of this daemon left there, all at once.
    take_off(made->var_lib_, made->path_.string());
    px_fd_t under(::openat(made->var_lib_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!under.valid() || ::fstat(under, &st) != 0)
        return failed("cannot open " + nb_log_quoted(made->path_.string()));
    // var_lib_dir is writable by the daemon's uid alone: nobody else can
    // have made it; the mode is set again in case it was changed.
    if (st.st_uid != ::geteuid() || ::fchmod(under, 0700) != 0) {
        errno = st.st_uid != ::geteuid() ? EPERM : errno;
        return failed(nb_log_quoted(made->path_.string()) + " is not the daemon's");
    }
    // A file system of its own, so that its names cost var_lib_dir's none:
    // no user filling that one keeps a cure from the engine. Mounted as a
    // private mount: nothing bound in it reaches another mount namespace.
    px_fd_t const tree = new_file_system();
    if (!tree.valid() || !attach(tree, made->var_lib_, name))
        return failed("cannot mount a file system of its own at " + nb_log_quoted(made->path_.string()));
    made->dir_.reset(::openat(made->var_lib_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made->dir_.valid() || ::mount(nullptr, through(made->dir_, "").c_str(), nullptr, MS_PRIVATE, nullptr) != 0
        || ::fstat(made->dir_, &st) != 0) {
        int const err = errno;
        detach_all_at(made->var_lib_, name);
        errno = err;
        return failed("cannot make " + nb_log_quoted(made->path_.string()) + " a private mount");
    }
    // What a walk meets at the name.
    made->dev_ = st.st_dev;
    made->ino_ = st.st_ino;
    // This process's descriptors, for reads: bound to the process, not to
    // its number.
    px_fd_t const own(::open(("/proc/" + std::to_string(::getpid()) + "/fd").c_str(),
                             O_PATH | O_DIRECTORY | O_CLOEXEC));
    px_fd_t const fds = own.valid() ? clone_tree(own) : px_fd_t();
    if (fds.valid() && ::mkdirat(made->dir_, "fd", 0700) == 0 && attach(fds, made->dir_, "fd"))
        made->fd_prefix_ = (made->path_ / "fd").string() + "/";
    else
        NB_LOG(NB_LOG_INFO, std::string("Scan: the engine is handed this process's descriptors by its pid: "
                                        "cannot mount them in " + nb_log_quoted(made->path_.string()) + ": ")
                                + std::strerror(errno));
    return made;
}

void px_handed_dir_t::take_off_ended()
{
    std::vector<px_mount_entry_t> entries;
    try {
        entries = px_get_mount_entries();
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, std::string("Cure: cannot look for mounts for the engine an earlier run left: ") + e.what());
        return;
    }
    // Each place once, with every mount stacked there.
    std::map<std::string, std::set<std::uint64_t>> places;
    for (auto const& entry : entries)
        if (entry.point.filename() == name)
            places[entry.point.string()].insert(entry.id);
    for (auto const& place : places) {
        fs::path const var_lib = fs::path(place.first).parent_path();
        // Reached as var_lib_dir is: through directories no other user
        // controls, so the name looked at is the one taken off.
        px_fd_t dir;
        try {
            dir = px_open_owned_dir(var_lib, "var_lib_dir");
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_DEBUG, "Cure: leaves " + nb_log_quoted(place.first) + " as it is: " + e.what());
            continue;
        }
        // A daemon makes its handed places only while it holds the lock of
        // their var_lib_dir, whose file it made: where none is, they are
        // no daemon's; where a live one holds it, they are that daemon's.
        struct stat st {};
        if (::fstatat(dir, px_var_lib_lock_t::file_name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || px_var_lib_dir_held_by_live_daemon(through(dir, "")))
            continue;
        // What is mounted at the name now is what the table showed.
        px_fd_t const top(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::uint64_t id = 0;
        if (!top.valid() || !px_mount_id_of(top, id) || place.second.count(id) == 0)
            continue;
        take_off(dir, place.first);
    }
}

px_handed_dir_t::~px_handed_dir_t() { close(); }

px_handed_mount_t px_handed_dir_t::hand(int fd, boost::system::error_code& ec)
{
    px_handed_mount_t mount;
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st {};
    if (closed_ || !dir_.valid()) {
        ec = nb_errno_code(ESHUTDOWN);
        return mount;
    }
    if (::fstat(fd, &st) != 0) {
        ec = nb_errno_code(errno);
        return mount;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        ec = nb_errno_code(EINVAL);
        return mount;
    }
    std::string const n = px_random_hex(16);
    if (n.empty()) {
        ec = nb_errno_code(EIO);
        return mount;
    }
    // The name is the daemon's, made here: a fresh random one is never
    // taken, and nobody else may write the directory.
    if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(dir_, n.c_str(), 0700) != 0) {
            ec = nb_errno_code(errno);
            return mount;
        }
    } else if (::mknodat(dir_, n.c_str(), S_IFSOCK | 0600, 0) != 0) {
        // A file is bound on a socket's inode, which nobody can open: one
        // who meets the name with nothing bound on it (an engine whose
        // mount namespace does not see the binding) reads no empty, clean
        // file there.
        ec = nb_errno_code(errno);
        return mount;
    }
    px_fd_t const tree = clone_tree(fd);
    if (!tree.valid() || !attach(tree, dir_, n)) {
        ec = nb_errno_code(errno);
        ::unlinkat(dir_, n.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        return mount;
    }
    mount.dir_ = shared_from_this();
    mount.name_ = n;
    mount.path_ = (path_ / n).string();
    return mount;
}

void px_handed_dir_t::detach(std::string const& n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    detach_all_at(dir_, n);
    struct stat st {};
    if (::fstatat(dir_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (::unlinkat(dir_, n.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        NB_LOG(NB_LOG_WARNING, "Cure: cannot remove " + nb_log_quoted((path_ / n).string()) + ": "
                                   + std::strerror(errno));
}

void px_handed_dir_t::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !var_lib_.valid())
        return;
    closed_ = true;
    // The directory's own binding goes with every one in it.
    detach_all_at(var_lib_, name);
    px_fd_t const under(::openat(var_lib_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::set<std::string> removed;
    if (under.valid())
        remove_names(under, removed);
    dir_.reset();
}

void px_handed_mount_t::detach()
{
    if (!dir_)
        return;
    dir_->detach(name_);
    dir_.reset();
    name_.clear();
    path_.clear();
}

std::shared_ptr<px_handed_dir_t> px_handed_places()
{
    std::lock_guard<std::mutex> lock(places_mutex());
    return places();
}

void px_set_handed_places(std::shared_ptr<px_handed_dir_t> dir)
{
    std::lock_guard<std::mutex> lock(places_mutex());
    places() = std::move(dir);
}

std::string px_handed_fd_path(int fd, bool through_places)
{
    std::shared_ptr<px_handed_dir_t> const places = through_places ? px_handed_places() : nullptr;
    if (places && !places->fd_prefix().empty())
        return places->fd_prefix() + std::to_string(fd);
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}
