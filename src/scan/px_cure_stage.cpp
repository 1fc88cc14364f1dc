#include "scan/px_cure_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_path_util.h"
#include "framework/px_owned_dir.h"
#include "scan/px_free_name.h"
#include "scan/px_quarantine_path.h"

namespace fs = boost::filesystem;

namespace {

// The mount points of the device `dev` in this process's mount table, those
// that show the file system's own root first.
std::vector<fs::path> mount_points_of(dev_t dev)
{
    std::vector<fs::path> roots, others;
    std::string text;
    try {
        text = px_read_file("/proc/self/mountinfo");
    } catch (std::exception const&) {
        return {};
    }
    std::istringstream table(text);
    std::string line;
    std::string const wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point) || numbers != wanted)
            continue;
        (root == "/" ? roots : others).emplace_back(px_unescape_octal(point));
    }
    roots.insert(roots.end(), others.begin(), others.end());
    return roots;
}

std::string random_hex()
{
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t const n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    char text[17];
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

// The qdir in the mount point held as `mount`: root's, a directory nobody
// else may enter; made when missing.
px_fd_t hold_qdir(int mount, boost::system::error_code& ec)
{
    if (::mkdirat(mount, px_qdir_name, 0700) != 0 && errno != EEXIST) {
        ec = nb_errno_code(errno);
        return px_fd_t();
    }
    px_fd_t qdir(nb_retry_eintr(
        [&] { return ::openat(mount, px_qdir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st {};
    if (!qdir.valid() || ::fstat(qdir, &st) != 0) {
        ec = nb_errno_code(errno);
        return px_fd_t();
    }
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
        ec = qm::make_error_code(qm::EC_PERMISSION_DENIED);
        return px_fd_t();
    }
    return qdir;
}

// Where the objects that a cure did not make go back, when known.
struct put_back_t
{
    int dir = -1;
    fs::path path;
    std::set<std::string> const* foreign = nullptr;
};

char const* kind_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFBLK:
    case S_IFCHR:
        return "a device";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFREG:
        return "a file";
    }
    return "an object";
}

// Empties the stage held as `dir` (named `stage` in log lines) of what a
// cure makes: the private link and the engine's regular files. Anything else
// goes back to `back.dir` under a free name, or stays when there is none.
void empty_stage_dir(int dir, std::string const& stage, put_back_t const& back)
{
    // A description of its own: a duplicate would share, and move, the
    // offset of the caller's.
    int const copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent const* e = ::readdir(listing)) {
        std::string const name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    for (auto const& name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        bool const foreign = back.foreign && back.foreign->count(name) != 0;
        if (S_ISREG(st.st_mode) && !foreign) {
            if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
                NB_LOG(NB_LOG_WARNING, "Cure: cannot remove " + nb_log_quoted(stage + "/" + name) + ": "
                                           + std::strerror(errno));
            continue;
        }
        std::string const what = kind_of(st.st_mode);
        if (back.dir < 0) {
            NB_LOG(NB_LOG_WARNING, "Cure: " + what + " that no cure made is left in the stage: "
                                       + nb_log_quoted(stage + "/" + name));
            continue;
        }
        boost::system::error_code ec;
        std::string const put = px_rename_to_free_name(dir, name, back.dir, name, ec);
        if (put.empty())
            NB_LOG(NB_LOG_WARNING, "Cure: cannot move " + what + " found in the stage, "
                                       + nb_log_quoted(stage + "/" + name) + ", back to "
                                       + nb_log_quoted(back.path.string()) + ": " + ec.message());
        else
            NB_LOG(NB_LOG_WARNING, "Cure: " + what + " found in the stage, " + nb_log_quoted(stage + "/" + name)
                                       + ", moved back to " + nb_log_quoted((back.path / put).string()));
    }
}

// The names of the stages this process holds: a start-up pass that runs
// while the first cures are made leaves them alone. A name is taken here
// before its directory is made and given back once it is removed.
std::mutex live_mutex;
std::set<std::string>& live_stages()
{
    static std::set<std::string> names;
    return names;
}

bool take_name(std::string const& name)
{
    std::lock_guard<std::mutex> lock(live_mutex);
    return live_stages().insert(name).second;
}

void give_back(std::string const& name)
{
    std::lock_guard<std::mutex> lock(live_mutex);
    live_stages().erase(name);
}

bool is_live(std::string const& name)
{
    std::lock_guard<std::mutex> lock(live_mutex);
    return live_stages().count(name) != 0;
}

// True when the stage went.
bool remove_stage(int parent, std::string const& name, std::string const& stage, put_back_t const& back)
{
    px_fd_t dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid())
        empty_stage_dir(dir, stage, back);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    NB_LOG(NB_LOG_WARNING, "Cure: cannot remove the stage " + name + ": " + std::strerror(errno));
    return false;
}

} // namespace

bool px_cure_stage_t::make(int file, struct stat const& st, std::string const& name, boost::system::error_code& ec)
{
    remove();
    ec = nb_errno_code(ENOENT);
    for (auto const& point : mount_points_of(st.st_dev)) {
        px_fd_t mount;
        try {
            mount = px_open_owned_dir(point, "the mount point", px_owned_last_t::on_the_way);
        } catch (boost::filesystem::filesystem_error const& e) {
            ec = e.code();
            continue;
        }
        px_fd_t parent = hold_qdir(mount, ec);
        if (!parent.valid())
            continue;
        std::string const dir_name = "cure." + random_hex();
        if (dir_name.size() != 21 || !take_name(dir_name)) {
            ec = nb_errno_code(EIO);
            continue;
        }
        if (::mkdirat(parent, dir_name.c_str(), 0700) != 0) {
            ec = nb_errno_code(errno);
            give_back(dir_name);
            continue;
        }
        parent_ = std::move(parent);
        dir_name_ = dir_name;
        dir_.reset(::openat(parent_, dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir_.valid() || ::linkat(file, "", dir_, name.c_str(), AT_EMPTY_PATH) != 0) {
            // Another mount of the same file system (a bind mount) is not
            // the file's own: the link is refused across it.
            ec = nb_errno_code(errno);
            remove();
            continue;
        }
        path_ = point / px_qdir_name / dir_name;
        name_ = name;
        return true;
    }
    return false;
}

std::string px_cure_stage_t::name_of(std::string const& reported) const
{
    std::string const dir = path_.string();
    if (!made() || reported.size() <= dir.size() + 1 || reported.compare(0, dir.size(), dir) != 0
        || reported[dir.size()] != '/')
        return {};
    std::string name = reported.substr(dir.size() + 1);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return {};
    return name;
}

bool px_cure_stage_t::look(std::string const& name, struct stat& st, boost::system::error_code& ec) const
{
    if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    ec = nb_errno_code(errno);
    return false;
}

void px_cure_stage_t::remove()
{
    if (parent_.valid() && !dir_name_.empty()) {
        put_back_t back;
        back.dir = back_dir_.valid() ? static_cast<int>(back_dir_) : -1;
        back.path = back_path_;
        back.foreign = &foreign_;
        remove_stage(parent_, dir_name_, path_.empty() ? dir_name_ : path_.string(), back);
        give_back(dir_name_);
    }
    dir_.reset();
    parent_.reset();
    dir_name_.clear();
    path_.clear();
    name_.clear();
    back_dir_.reset();
    back_path_.clear();
    foreign_.clear();
}

void px_cure_stage_t::put_back_to(int dir, boost::filesystem::path const& dir_path)
{
    back_dir_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    back_path_ = dir_path;
}

void px_cure_stage_t::hand_back(std::string const& name) { foreign_.insert(name); }

bool px_is_cure_stage_name(std::string const& name)
{
    if (name.size() != 21 || name.compare(0, 5, "cure.") != 0)
        return false;
    for (std::size_t i = 5; i < name.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

unsigned px_remove_cure_stages(int qdir)
{
    int const copy = ::openat(qdir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return 0;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return 0;
    }
    std::vector<std::string> stages;
    while (struct dirent const* e = ::readdir(listing))
        if (px_is_cure_stage_name(e->d_name) && !is_live(e->d_name))
            stages.emplace_back(e->d_name);
    ::closedir(listing);
    unsigned removed = 0;
    for (auto const& name : stages) {
        struct stat st {};
        if (::fstatat(qdir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (remove_stage(qdir, name, name, put_back_t()))
            ++removed;
    }
    return removed;
}
