#include "core/px_handed_dir.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/px_engine_made.h"
#include "core/px_handed_reach.h"
#include "core/px_var_lib_held.h"
#include "core/px_var_lib_lock.h"
#include "error.pb.h"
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
char const handed_source[] = "pellax-handed";

// The file system of a handed file's place: room for what an engine may
// make beside the file (a temporary copy, a few names) for that cure alone.
constexpr unsigned place_names = 128;
char const place_size[] = "256k";
char const place_source[] = "pellax-handed-place";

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

// Takes off every binding at `name` in `dir`; how many there were.
int detach_all_at(int dir, std::string const& name)
{
    std::string const path = through(dir, name);
    int i = 0;
    while (i < max_stacked && ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
        ++i;
    return i;
}

// Empties the place of a handed file held as `place` (shown as `shown`):
// the file's binding at `own` is taken off and the daemon's name under it
// removed; everything else there the engine made, and it goes as from a
// cure's stage, with a Warning. With `own` empty (a place an earlier run
// left), the daemon's name is the one a binding was on.
void empty_place(int place, std::string const& shown, std::string const& own)
{
    px_engine_place_t const where(place);
    for (auto const& n : px_dir_names(place)) {
        bool const bound = (own.empty() || n == own) && detach_all_at(place, n) > 0;
        struct stat st {};
        if (::fstatat(place, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if ((n == own || bound) && S_ISSOCK(st.st_mode)) {
            if (::unlinkat(place, n.c_str(), 0) != 0)
                NB_LOG(NB_LOG_WARNING, "Cure: cannot remove " + nb_log_quoted(shown + "/" + n) + ": "
                                           + std::strerror(errno));
            continue;
        }
        px_remove_engine_made(where, n, st, shown + "/" + n);
    }
}

// Empties the places of handed files an earlier run left in the handed
// places held as `top` (shown as `shown`): those mounted there as places,
// as the mount table tells; a stage's binding is no place.
void empty_places_left(int top, std::string const& shown)
{
    std::vector<px_mount_entry_t> table;
    try {
        table = px_get_mount_entries();
    } catch (std::exception const&) {
        // Their file systems go with the handed places all the same.
        return;
    }
    for (auto const& n : px_dir_names(top)) {
        px_fd_t const place(::openat(top, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::uint64_t id = 0;
        if (!place.valid() || !px_mount_id_of(place, id))
            continue;
        for (auto const& entry : table)
            if (entry.id == id && entry.source == place_source && entry.type == "tmpfs")
                empty_place(place, shown + "/" + n, std::string());
    }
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
    if (top.valid()) {
        empty_places_left(top, shown);
        for (auto const& n : px_dir_names(top))
            names.insert(n);
    }
    detach_all_at(var_lib, px_handed_dir_t::name);
    px_fd_t const under(::openat(var_lib, px_handed_dir_t::name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (under.valid())
        remove_names(under, names);
    if (!names.empty())
        NB_LOG(NB_LOG_INFO, "Cure: detached " + std::to_string(names.size())
                                + (names.size() == 1 ? " mount" : " mounts") + " for the engine an earlier run left in "
                                + nb_log_quoted(shown));
}

// A new tmpfs for the handed places (`source` "pellax-handed", room for the
// names of the cures at the engine and no more) or for a handed file's
// place, not yet attached anywhere: root's, 0700, of `size` and `names`.
px_fd_t new_file_system(char const* source, char const* size, unsigned names)
{
    px_fd_t const context(static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC)));
    if (!context.valid())
        return px_fd_t();
    auto const set = [&](char const* key, std::string const& value) {
        return ::syscall(SYS_fsconfig, static_cast<int>(context), FSCONFIG_SET_STRING, key, value.c_str(), 0) == 0;
    };
    if (!set("source", source) || !set("mode", "0700") || !set("uid", std::to_string(::geteuid()))
        || !set("gid", std::to_string(::getegid())) || !set("size", size) || !set("nr_inodes", std::to_string(names))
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

// Who hears of the handed places set, under its own lock.
std::mutex& hook_mutex()
{
    static std::mutex* const m = new std::mutex;
    return *m;
}

std::function<void()>& places_hook()
{
    static auto* const f = new std::function<void()>;
    return *f;
}

} // namespace

std::shared_ptr<px_handed_dir_t> px_handed_dir_t::open(int var_lib, fs::path const& var_lib_path, std::string& why)
{
    std::shared_ptr<px_handed_dir_t> made(new px_handed_dir_t);
    made->var_lib_.reset(::fcntl(var_lib, F_DUPFD_CLOEXEC, 0));
    made->path_ = var_lib_path / name;
    made->var_lib_path_ = var_lib_path;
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
    px_fd_t const tree = new_file_system(handed_source, handed_size, max_names);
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
        made->fd_bound_ = true;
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

px_handed_mount_t px_handed_dir_t::hand(int fd, std::string const& name, boost::system::error_code& ec)
{
    px_handed_mount_t mount;
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st {};
    if (closed_ || !dir_.valid()) {
        ec = nb_errno_code(ESHUTDOWN);
        return mount;
    }
    // Only where the path leads to these places now.
    std::string why;
    if (!follow(why)) {
        ec = nb_text_code(qm::EC_INVALID_STATE, why);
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
    if (S_ISREG(st.st_mode))
        return hand_file(fd, n, name.empty() ? std::string("file") : name, ec);
    // The name is the daemon's, made here: a fresh random one is never
    // taken, and nobody else may write the directory.
    if (::mkdirat(dir_, n.c_str(), 0700) != 0) {
        ec = nb_errno_code(errno);
        return mount;
    }
    px_fd_t const tree = clone_tree(fd);
    if (!tree.valid() || !attach(tree, dir_, n)) {
        ec = nb_errno_code(errno);
        ::unlinkat(dir_, n.c_str(), AT_REMOVEDIR);
        return mount;
    }
    mount.dir_ = shared_from_this();
    mount.name_ = n;
    mount.path_ = (path() / n).string();
    return mount;
}

px_handed_mount_t px_handed_dir_t::hand_file(int fd, std::string const& n, std::string const& name,
                                             boost::system::error_code& ec)
{
    px_handed_mount_t mount;
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
        ec = nb_errno_code(EINVAL);
        return mount;
    }
    auto const failed = [&](int err) {
        ec = nb_errno_code(err);
        detach_all_at(dir_, n);
        ::unlinkat(dir_, n.c_str(), AT_REMOVEDIR);
        return px_handed_mount_t();
    };
    if (::mkdirat(dir_, n.c_str(), 0700) != 0) {
        ec = nb_errno_code(errno);
        return mount;
    }
    // The place: a file system of the cure's own, mounted at the name, and
    // held from here on as what was mounted there.
    px_fd_t const tree = new_file_system(place_source, place_size, place_names);
    std::uint64_t made = 0;
    if (!tree.valid() || !px_mount_id_of(tree, made) || !attach(tree, dir_, n))
        return failed(errno);
    place_t place;
    place.file = name;
    place.dir.reset(::openat(dir_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::uint64_t met = 0;
    if (!place.dir.valid() || !px_mount_id_of(place.dir, met))
        return failed(errno);
    if (met != made)
        return failed(EXDEV);
    // A file is bound on a socket's inode, which nobody can open: one who
    // meets the name with nothing bound on it (an engine whose mount
    // namespace does not see the binding) reads no empty, clean file there.
    if (::mknodat(place.dir, name.c_str(), S_IFSOCK | 0600, 0) != 0)
        return failed(errno);
    px_fd_t const file = clone_tree(fd);
    if (!file.valid() || !attach(file, place.dir, name))
        return failed(errno);
    places_[n] = std::move(place);
    mount.dir_ = shared_from_this();
    mount.name_ = n;
    mount.path_ = (path() / n / name).string();
    return mount;
}

bool px_handed_dir_t::no_room(std::string const& n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto const place = places_.find(n);
    struct statvfs fs {};
    if (place == places_.end() || ::fstatvfs(place->second.dir, &fs) != 0)
        return false;
    return (fs.f_blocks > 0 && fs.f_bfree == 0) || (fs.f_files > 0 && fs.f_ffree == 0);
}

void px_handed_dir_t::detach(std::string const& n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    auto const place = places_.find(n);
    if (place != places_.end()) {
        empty_place(place->second.dir, (path() / n).string(), place->second.file);
        places_.erase(place);
    }
    detach_all_at(dir_, n);
    struct stat st {};
    if (::fstatat(dir_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    // What stays is said; its random name is never made again.
    if (::unlinkat(dir_, n.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        NB_LOG(NB_LOG_WARNING, "Cure: cannot remove " + nb_log_quoted((path() / n).string()) + ": "
                                   + std::strerror(errno));
}

std::string px_handed_dir_t::fd_prefix() const
{
    std::lock_guard<std::mutex> lock(where_mutex_);
    if (!fd_bound_ || unsure_ || !why_not_.empty())
        return std::string();
    return (path_ / "fd").string() + "/";
}

fs::path px_handed_dir_t::path() const
{
    std::lock_guard<std::mutex> lock(where_mutex_);
    return path_;
}

fs::path px_handed_dir_t::var_lib_path() const
{
    std::lock_guard<std::mutex> lock(where_mutex_);
    return var_lib_path_;
}

void px_handed_dir_t::unsure()
{
    std::lock_guard<std::mutex> lock(where_mutex_);
    unsure_ = true;
    ++moves_;
}

std::uint64_t px_handed_dir_t::moves() const
{
    std::lock_guard<std::mutex> lock(where_mutex_);
    return moves_;
}

bool px_handed_dir_t::follow(std::string& why)
{
    std::lock_guard<std::mutex> looking(follow_mutex_);
    fs::path before;
    {
        std::lock_guard<std::mutex> lock(where_mutex_);
        before = path_.parent_path();
    }
    px_handed_reach_t const now = px_handed_reach(var_lib_, name, dev_, ino_, before);
    std::string was_not;
    {
        std::lock_guard<std::mutex> lock(where_mutex_);
        was_not = why_not_;
        if (now.why_not.empty() != why_not_.empty() || (now.reached() && path_ != now.var_lib / name))
            ++moves_;
        why_not_ = now.why_not;
        unsure_ = false;
        var_lib_path_ = now.var_lib;
        if (now.reached())
            path_ = now.var_lib / name;
    }
    why = now.why_not;
    if (!now.reached()) {
        if (now.why_not != was_not)
            NB_LOG(NB_LOG_ERROR, "Cure: the engine's mounts cannot be reached by their path: " + now.why_not
                                     + "; cures are refused, and scans hand the engine this process's descriptors "
                                       "by its pid, until they are reached again or the daemon is started again");
        return false;
    }
    std::string const at = nb_log_quoted(now.var_lib.string());
    if (!was_not.empty())
        NB_LOG(NB_LOG_WARNING, "Cure: the engine's mounts are reached again, in " + at);
    else if (now.var_lib != before)
        NB_LOG(NB_LOG_WARNING, "var_lib_dir " + nb_log_quoted(before.string()) + " is " + at
                                   + " now (renamed while the daemon runs): the engine is handed paths in it");
    return true;
}

void px_handed_dir_t::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !var_lib_.valid())
        return;
    closed_ = true;
    // What the engine made in the places of files still handed goes as it
    // would at their answers.
    for (auto const& place : places_)
        empty_place(place.second.dir, (path() / place.first).string(), place.second.file);
    places_.clear();
    // The directory's own binding goes with every one in it.
    detach_all_at(var_lib_, name);
    px_fd_t const under(::openat(var_lib_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::set<std::string> removed;
    if (under.valid())
        remove_names(under, removed);
    dir_.reset();
}

bool px_handed_mount_t::no_room() const { return dir_ && dir_->no_room(name_); }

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
    {
        std::lock_guard<std::mutex> lock(places_mutex());
        places() = std::move(dir);
    }
    std::lock_guard<std::mutex> lock(hook_mutex());
    if (places_hook())
        places_hook()();
}

void px_on_handed_places_set(std::function<void()> changed)
{
    std::lock_guard<std::mutex> lock(hook_mutex());
    places_hook() = std::move(changed);
}

std::string px_handed_fd_path(int fd, bool through_places)
{
    std::shared_ptr<px_handed_dir_t> const places = through_places ? px_handed_places() : nullptr;
    std::string const prefix = places ? places->fd_prefix() : std::string();
    if (!prefix.empty())
        return prefix + std::to_string(fd);
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}
