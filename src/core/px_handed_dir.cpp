#include "core/px_handed_dir.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_path_util.h"

namespace fs = boost::filesystem;

char const* const px_handed_dir_t::name = ".pellax-handed";

namespace {

// The most bindings an earlier run can have stacked on the directory that
// a start takes off.
constexpr int max_stacked = 64;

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
// directory that a binding was on); the number removed.
unsigned remove_names(int dir)
{
    std::vector<std::string> const names = px_dir_names(dir);
    unsigned removed = 0;
    for (auto const& n : names) {
        detach_all_at(dir, n);
        struct stat st {};
        if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (::unlinkat(dir, n.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0)
            ++removed;
        else
            NB_LOG(NB_LOG_WARNING, "Cure: cannot remove " + nb_log_quoted(n) + " from the handed places: "
                                       + std::strerror(errno));
    }
    return removed;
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
    // What an earlier run of this daemon left bound, all at once.
    detach_all_at(made->var_lib_, name);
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
    if (unsigned const removed = remove_names(under))
        NB_LOG(NB_LOG_INFO, "Cure: detached " + std::to_string(removed) + " place(s) an earlier run left in "
                                + nb_log_quoted(made->path_.string()));
    // Bound onto itself, as a private mount: nothing bound in it reaches
    // another mount namespace.
    px_fd_t const tree = clone_tree(under);
    if (!tree.valid() || !attach(tree, made->var_lib_, name))
        return failed("cannot bind " + nb_log_quoted(made->path_.string()));
    made->dir_.reset(::openat(made->var_lib_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made->dir_.valid() || ::mount(nullptr, through(made->dir_, "").c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
        int const err = errno;
        detach_all_at(made->var_lib_, name);
        errno = err;
        return failed("cannot make " + nb_log_quoted(made->path_.string()) + " a private mount");
    }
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
                                        "cannot bind them in the handed places: ")
                                + std::strerror(errno));
    return made;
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
    if (under.valid())
        remove_names(under);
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
