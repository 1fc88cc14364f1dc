#include "threats/px_threat_authorizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/px_linkless_open.h"
#include "scan/px_file.h"

namespace {

// The kernel's refusals become the protocol's; other failures stay what they are.
boost::system::error_code refusal_or(int err)
{
    if (err == EACCES || err == EPERM)
        return qm::make_error_code(qm::EC_PERMISSION_DENIED);
    return nb_errno_code(err);
}

// The same for a failed resolution, where a link in the way is refused too.
boost::system::error_code refusal_or(boost::system::error_code const& ec)
{
    return px_user_path_error(ec);
}

// access(2) on a descriptor, judged with the thread's filesystem identity
// (AT_EACCESS): the system call itself, since the C library may answer
// AT_EACCESS from the process's effective ids instead.
boost::system::error_code access_fd(int fd, int mode)
{
    if (::syscall(SYS_faccessat2, fd, "", mode, AT_EACCESS | AT_EMPTY_PATH) != 0)
        return refusal_or(errno);
    return {};
}

// The file the user's path reaches, through no link of any kind, opened
// without reading rights (O_PATH) as the calling thread's user: a link in
// the way is the user's refusal.
px_fd_t open_reached(std::string const& path, int flags, boost::system::error_code& ec)
{
    px_fd_t fd = px_open_linkless(AT_FDCWD, path, O_PATH | flags, ec);
    if (!fd.valid())
        ec = refusal_or(ec);
    return fd;
}

boost::system::error_code check_write(std::string const& path)
{
    boost::system::error_code ec;
    px_fd_t const fd = open_reached(path, 0, ec);
    if (!fd.valid())
        return ec;
    return access_fd(fd, W_OK);
}

boost::system::error_code check_unlink(std::uint32_t uid, std::string const& path)
{
    boost::filesystem::path const p(path);
    std::string const name = p.filename().string();
    if (!p.has_parent_path() || name.empty() || name == "." || name == "..")
        return nb_errno_code(EINVAL);
    boost::system::error_code ec;
    px_fd_t const dir = open_reached(p.parent_path().string(), O_DIRECTORY, ec);
    if (!dir.valid())
        return ec;
    if (auto refused = access_fd(dir, W_OK | X_OK))
        return refused;
    struct stat dir_st{}, st{};
    if (::fstat(dir, &dir_st) != 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return refusal_or(errno);
    // The daemon never removes or moves a link for a user.
    if (S_ISLNK(st.st_mode))
        return qm::make_error_code(qm::EC_PERMISSION_DENIED);
    if ((dir_st.st_mode & S_ISVTX) && st.st_uid != uid && dir_st.st_uid != uid)
        return qm::make_error_code(qm::EC_PERMISSION_DENIED);
    return {};
}

// Root looks at the name as it stands; a user's path must reach it through
// no link.
boost::system::error_code check_present(nb_fs_identity_t const& who, std::string const& path)
{
    if (!who.is_root()) {
        boost::system::error_code ec;
        px_fd_t const fd = open_reached(path, 0, ec);
        return ec;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return refusal_or(errno);
    return {};
}

} // namespace

// The checks waiting for their answer, with what they answer; the loop is
// kept running while there are any. Event loop only: the worker never holds
// an answer, so that one left behind at shutdown keeps nothing alive.
struct px_threat_authorizer_t::state_t
{
    using guard_t = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void answer(std::uint64_t id, boost::system::error_code const& ec)
    {
        auto const i = waiting.find(id);
        if (i == waiting.end())
            return;
        done_t const done = std::move(i->second);
        waiting.erase(i);
        if (waiting.empty())
            guard.reset();
        done(ec);
    }

    bool stopped = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, done_t> waiting;
    boost::optional<guard_t> guard;
};

px_threat_authorizer_t::px_threat_authorizer_t(boost::asio::io_context& io)
    : io_(io)
    , queue_(px_task_queue_t::create(io))
    , state_(std::make_shared<state_t>())
{
}

px_threat_authorizer_t::~px_threat_authorizer_t() { stop(); }

void px_threat_authorizer_t::stop()
{
    if (state_->stopped)
        return;
    state_->stopped = true;
    state_->waiting.clear();
    state_->guard.reset();
    // Never joined: a check may be stuck on a hung mount.
    queue_->abandon();
}

void px_threat_authorizer_t::async_check(std::uint32_t uid, std::string const& path, need_t need, done_t done)
{
    if (state_->stopped)
        return;
    if (uid == 0 && need != need_t::present) {
        // The guard keeps the loop running until the answer has run.
        auto guard = std::make_shared<state_t::guard_t>(io_.get_executor());
        boost::asio::post(io_, [state = state_, done = std::move(done), guard] {
            if (!state->stopped)
                done({});
        });
        return;
    }
    run([uid, path, need] {
        nb_fs_identity_t const who(uid);
        nb_fs_identity_scope_t as_user(&who);
        return check(who, path, need);
    }, std::move(done));
}

void px_threat_authorizer_t::async_check_as_daemon(std::function<boost::system::error_code()> check, done_t done)
{
    if (state_->stopped)
        return;
    run(std::move(check), std::move(done));
}

void px_threat_authorizer_t::run(std::function<boost::system::error_code()> check, done_t done)
{
    std::uint64_t const id = state_->next++;
    state_->waiting.emplace(id, std::move(done));
    if (!state_->guard)
        state_->guard.emplace(io_.get_executor());
    std::weak_ptr<state_t> const state = state_;
    std::weak_ptr<px_task_queue_t> const queue = queue_;
    try {
        queue_->enqueue([check = std::move(check), id, state, queue] {
            boost::system::error_code ec;
            try {
                ec = check();
            } catch (boost::system::system_error const& e) {
                ec = e.code();
            }
            // Runs nothing once the queue has been abandoned.
            if (auto q = queue.lock())
                q->post([state, id, ec] {
                    if (auto s = state.lock())
                        s->answer(id, ec);
                });
        });
    } catch (...) {
        state_->waiting.erase(id);
        if (state_->waiting.empty())
            state_->guard.reset();
        throw;
    }
}

boost::system::error_code px_threat_authorizer_t::check(nb_fs_identity_t const& who, std::string const& path,
                                                        need_t need)
{
    switch (need) {
    case need_t::write_file:
        return check_write(path);
    case need_t::unlink_file:
        return check_unlink(who.uid(), path);
    default:
        return check_present(who, path);
    }
}
