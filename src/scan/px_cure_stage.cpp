#include "scan/px_cure_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "core/px_engine_made.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_path_util.h"
#include "framework/px_mount_table.h"
#include "framework/px_owned_dir.h"
#include "scan/px_cure_place.h"
#include "scan/px_free_name.h"

namespace fs = boost::filesystem;

namespace {

// Where the objects that a cure did not make go back, when known.
struct put_back_t
{
    int dir = -1;
    fs::path path;
    std::set<std::string> const* foreign = nullptr;
};

// Empties the stage held as `dir` (named `stage` in log lines) of what a
// cure makes: the private link and the engine's regular files go at once,
// any other object the engine made goes with a Warning, removed where it is
// without following anything. What came in from the file's directory (an
// exchange whose undo failed) goes back to `back.dir` under a free name.
// Without `back.dir` (a stage a crash left, where what came in is not
// known) only regular files go.
void empty_stage_dir(int dir, std::string const& stage, put_back_t const& back)
{
    px_engine_place_t const place(dir);
    for (auto const& name : px_dir_names(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        bool const foreign = back.foreign && back.foreign->count(name) != 0;
        std::string const shown = stage + "/" + name;
        std::string const what = px_object_kind(st.st_mode);
        if (back.dir < 0 && (foreign || !S_ISREG(st.st_mode))) {
            NB_LOG(NB_LOG_WARNING, "Cure: " + what + " that no cure made is left in a cure's private directory: "
                                       + nb_log_quoted(shown));
            continue;
        }
        if (!foreign) {
            // The engine's, not the user's: it never leaves the stage.
            px_remove_engine_made(place, name, st, shown);
            continue;
        }
        boost::system::error_code ec;
        std::string const put = px_rename_to_free_name(dir, name, back.dir, name, ec);
        if (put.empty())
            NB_LOG(NB_LOG_WARNING, "Cure: cannot move " + what + " found in the cure's private directory, "
                                       + nb_log_quoted(shown) + ", back to " + nb_log_quoted(back.path.string()) + ": "
                                       + ec.message());
        else
            NB_LOG(NB_LOG_WARNING, "Cure: " + what + " found in the cure's private directory, " + nb_log_quoted(shown)
                                       + ", moved back to " + nb_log_quoted((back.path / put).string()));
    }
}

// The names of the stages this process holds: a start-up pass that runs
// while the first cures are made leaves them alone. A name is taken here
// before its directory is made and given back once it is removed. Never
// destroyed: a worker abandoned at shutdown (the start-up pass, a cure's
// lifter) may still use it while the process exits.
struct live_stages_t
{
    std::mutex mutex;
    std::set<std::string> names;
};

live_stages_t& live_stages()
{
    static live_stages_t* const live = new live_stages_t;
    return *live;
}

bool take_name(std::string const& name)
{
    live_stages_t& live = live_stages();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.names.insert(name).second;
}

void give_back(std::string const& name)
{
    live_stages_t& live = live_stages();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.names.erase(name);
}

bool is_live(std::string const& name)
{
    live_stages_t& live = live_stages();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.names.count(name) != 0;
}

// True when the stage went.
bool remove_stage(int parent, std::string const& name, std::string const& stage, put_back_t const& back)
{
    px_fd_t dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid())
        empty_stage_dir(dir, stage, back);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    NB_LOG(NB_LOG_WARNING, "Cure: cannot remove the cure's private directory " + name + ": " + std::strerror(errno));
    return false;
}

} // namespace

bool px_cure_stage_t::make(int file, struct stat const& st, std::string const& name, boost::system::error_code& ec)
{
    remove();
    why_.clear();
    px_cure_place_t place;
    if (!px_find_cure_place(file, st, place, why_, ec))
        return false;
    // A name taken first (by a user where others may write) is passed
    // over: mkdir makes the directory or fails.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string const hex = px_random_hex(8);
        std::string const dir_name = px_cure_stage_prefix + hex;
        if (hex.size() != 16) {
            ec = nb_errno_code(EIO);
            why_ = "no random name";
            return false;
        }
        if (!take_name(dir_name))
            continue;
        if (::mkdirat(place.dir, dir_name.c_str(), 0700) != 0) {
            int const err = errno;
            give_back(dir_name);
            if (err == EEXIST)
                continue;
            ec = nb_errno_code(err);
            why_ = "cannot make a directory in " + nb_log_quoted(place.path.string()) + ": " + std::strerror(err);
            return false;
        }
        parent_ = std::move(place.dir);
        dir_name_ = dir_name;
        dir_.reset(::openat(parent_, dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat dst {};
        // The lock marks the stage as live for the start-up pass of any
        // process; the kernel lets it go with the process.
        if (!dir_.valid() || ::flock(dir_, LOCK_EX | LOCK_NB) != 0 || ::fchmod(dir_, 0700) != 0
            || ::fstat(dir_, &dst) != 0) {
            ec = nb_errno_code(errno);
        } else if (dst.st_uid != 0 || !S_ISDIR(dst.st_mode)) {
            // Nobody but root can have put anything else at that name.
            ec = nb_errno_code(EACCES);
        } else if (::linkat(file, "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) {
            path_ = place.path / dir_name;
            // As this process reaches it, until the caller hands a binding.
            handed_dir_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(static_cast<int>(dir_));
            name_ = name;
            return true;
        } else {
            ec = nb_errno_code(errno);
        }
        why_ = "no link in " + nb_log_quoted((place.path / dir_name).string()) + ": " + ec.message();
        remove();
        return false;
    }
    ec = nb_errno_code(EEXIST);
    why_ = "every name tried in " + nb_log_quoted(place.path.string()) + " was taken";
    return false;
}

namespace {

// What follows "<dir>/" in `path`; empty when `path` is not below `dir`.
std::string rest_below(std::string const& path, std::string const& dir)
{
    if (dir.empty() || path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0
        || path[dir.size()] != '/')
        return {};
    return path.substr(dir.size() + 1);
}

} // namespace

std::string px_cure_stage_t::name_of(std::string const& reported) const
{
    if (!made())
        return {};
    std::string name = rest_below(reported, handed_dir_);
    if (name.empty())
        name = rest_below(reported, path_.string());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return {};
    return name;
}

std::string px_cure_stage_t::shown(std::string const& reported) const
{
    if (!made())
        return reported;
    if (reported == handed_dir_)
        return path_.string();
    std::string const rest = rest_below(reported, handed_dir_);
    return rest.empty() ? reported : (path_ / rest).string();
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
    handed_dir_.clear();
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

char const px_cure_stage_prefix[] = ".pellax-cure.";

bool px_is_cure_stage_name(std::string const& name)
{
    std::size_t const prefix = sizeof px_cure_stage_prefix - 1;
    if (name.size() != prefix + 16 || name.compare(0, prefix, px_cure_stage_prefix) != 0)
        return false;
    for (std::size_t i = prefix; i < name.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

unsigned px_remove_cure_stages(int dir)
{
    std::vector<std::string> stages;
    for (auto& name : px_dir_names(dir))
        if (px_is_cure_stage_name(name) && !is_live(name))
            stages.push_back(std::move(name));
    unsigned removed = 0;
    for (auto const& name : stages) {
        struct stat st {};
        // Only what root made for a cure: a name alike is someone else's.
        // One that a process holds locked is a cure under way (of another
        // daemon, as in tests).
        px_fd_t const held(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held.valid() || ::fstat(held, &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700
            || ::flock(held, LOCK_EX | LOCK_NB) != 0)
            continue;
        if (remove_stage(dir, name, name, put_back_t()))
            ++removed;
    }
    return removed;
}

unsigned px_remove_all_cure_stages(std::function<bool()> const& stopped)
{
    unsigned total = 0;
    for (auto const& place : px_cure_place_candidates()) {
        if (stopped && stopped())
            break;
        px_fd_t dir;
        try {
            dir = px_open_owned_dir(place, "top directory", px_owned_last_t::on_the_way);
        } catch (std::exception const&) {
            // No stage can have been made there.
            continue;
        }
        if (unsigned const removed = px_remove_cure_stages(dir)) {
            NB_LOG(NB_LOG_INFO, "Cure: removed " + std::to_string(removed)
                                    + (removed == 1 ? " private directory" : " private directories")
                                    + " of cures a crash left in "
                                    + nb_log_quoted(place.string()));
            total += removed;
        }
    }
    return total;
}
