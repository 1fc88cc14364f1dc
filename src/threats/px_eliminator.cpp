#include "threats/px_eliminator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_identity.h"
#include "framework/nb_log.h"
#include "framework/px_linkless_open.h"
#include "framework/px_path_util.h"
#include "scan/px_file.h"
#include "tasks/px_process_finder.h"

namespace {

// How long a batch waits for the processes it killed to be gone.
std::chrono::milliseconds const gone_limit(5000);
int const gone_slice_ms = 100;

void log_at(int level, std::string const& text)
{
    NB_LOG(level, text);
}

// Through the system calls themselves: the C library's header of these
// declares them without C linkage.
int open_process(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int kill_process(int process)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0u));
}

std::string who(int pid) { return "Malicious process " + std::to_string(pid); }

void log_failure(int pid, int err)
{
    if (err == ESRCH)
        log_at(NB_LOG_DEBUG, who(pid) + ": Not found");
    else
        log_at(NB_LOG_WARNING, who(pid) + ": kill: " + std::strerror(err));
}

// Whether the target's path still names the recorded inode, looked at as
// the requester: root's path not followed at its end; a user's through no
// link of any kind (a process's root in /proc would reach into the mount
// namespace of the user's choice).
bool still_recorded(px_elimination_target_t const& target)
{
    try {
        nb_fs_identity_t const identity(target.uid);
        nb_fs_identity_scope_t const as(&identity);
        boost::system::error_code ec;
        px_fd_t const fd = target.uid == 0 ? px_fd_t(::open(target.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC))
                                           : px_open_linkless(AT_FDCWD, target.path.string(), O_PATH, ec);
        struct stat st;
        // A link made at the name may even get the freed inode's number.
        return fd.valid() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
            && static_cast<std::uint64_t>(st.st_dev) == target.dev
            && static_cast<std::uint64_t>(st.st_ino) == target.ino;
    } catch (boost::system::system_error const&) {
        return false;
    }
}

// The files of a batch by who may have their processes killed: root's
// requests kill every user of a file (`anyone`), another user's only the
// processes that user could signal itself.
struct wanted_t
{
    bool anyone = false;
    std::uint32_t uid = 0;
    std::vector<px_file_key_t> files;
};

std::vector<wanted_t> group_targets(std::vector<px_elimination_target_t> const& targets,
                                    std::vector<px_file_key_t>& all)
{
    std::vector<wanted_t> groups;
    for (auto const& t : targets) {
        if (!still_recorded(t))
            continue;
        px_file_key_t const key{t.dev, t.ino};
        auto group = std::find_if(groups.begin(), groups.end(), [&](wanted_t const& g) {
            return g.anyone ? t.uid == 0 : g.uid == t.uid;
        });
        if (group == groups.end())
            group = groups.insert(groups.end(), wanted_t{t.uid == 0, t.uid, {}});
        group->files.push_back(key);
        all.push_back(key);
    }
    return groups;
}

// Whether a sender whose real and effective uid are `uid` may signal the
// process of `dir`: the kernel's rule for a sender without the right to
// kill, matching the target's real or saved set-user-ID.
bool may_signal(boost::filesystem::path const& dir, std::uint32_t uid)
{
    std::string const status = px_read_file(dir / "status");
    std::size_t const at = status.find("\nUid:");
    if (at == std::string::npos)
        return false;
    std::istringstream line(status.substr(at + 5));
    unsigned long real = 0, effective = 0, saved = 0;
    if (!(line >> real >> effective >> saved))
        return false;
    return real == uid || saved == uid;
}

// Whether the process of `dir` uses a file that `group` lets go.
bool wanted_for(wanted_t const& group, boost::filesystem::path const& dir, std::vector<char>& buffer)
{
    return px_process_uses(dir, group.files, buffer) && (group.anyone || may_signal(dir, group.uid));
}

// Whether the process that `process` stands for has ended.
bool ended(int process)
{
    pollfd p{process, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// Sends SIGKILL to `pid` if it still uses a file of `groups` that lets it
// go; the process's descriptor when it was sent, to wait on. The descriptor
// is taken before the second look, so the signal reaches the very process
// that was seen, never another one that got its pid meanwhile (one that has
// ended by the end of the look is left alone: what was read may be another's).
px_fd_t kill_one(int pid, boost::filesystem::path const& proc, std::vector<wanted_t> const& groups,
                 std::vector<char>& buffer)
{
    px_fd_t process(open_process(pid));
    if (!process.valid() && errno != ENOSYS) {
        log_failure(pid, errno);
        return px_fd_t();
    }
    bool wanted = false;
    try {
        boost::filesystem::path const dir = proc / std::to_string(pid);
        for (auto const& group : groups)
            if ((wanted = wanted_for(group, dir, buffer)))
                break;
    } catch (std::exception const&) {
    }
    if (!wanted || (process.valid() && ended(process))) {
        log_failure(pid, ESRCH);
        return px_fd_t();
    }
    int const sent = process.valid() ? kill_process(process) : ::kill(pid, SIGKILL);
    if (sent != 0) {
        log_failure(pid, errno);
        return px_fd_t();
    }
    log_at(NB_LOG_INFO, who(pid) + " is forced to be terminated");
    return process;
}

// Waits, for a limited time, until each process has ended (a descriptor of
// a process that has ended reads as ready); a stop of the worker ends the
// wait too.
void wait_gone(std::vector<px_fd_t>& processes)
{
    auto const until = std::chrono::steady_clock::now() + gone_limit;
    std::vector<pollfd> fds;
    for (auto const& p : processes)
        if (p.valid())
            fds.push_back(pollfd{p.get(), POLLIN, 0});
    while (!fds.empty() && std::chrono::steady_clock::now() < until) {
        boost::this_thread::interruption_point();
        int const n = ::poll(fds.data(), fds.size(), gone_slice_ms);
        if (n < 0 && errno != EINTR)
            return;
        for (std::size_t i = fds.size(); i-- > 0;)
            if (fds[i].revents != 0)
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

} // namespace

px_eliminator_t::px_eliminator_t(boost::asio::io_context& io)
    : task_queue_(px_task_queue_t::create(io))
{
}

px_eliminator_t::~px_eliminator_t()
{
    task_queue_->stop();
}

void px_eliminator_t::async_eliminate(px_elimination_target_t const& target, callback_t callback)
{
    targets_.push_back(target);
    callbacks_.push_back(std::move(callback));
    if (callbacks_.size() == 1)
        start_batch();
}

void px_eliminator_t::start_batch()
{
    auto batch = std::make_shared<std::vector<px_elimination_target_t>>(std::move(targets_));
    targets_.clear();
    std::weak_ptr<px_task_queue_t> const queue = task_queue_;
    task_queue_->enqueue([this, batch, queue] {
        boost::system::error_code const result = do_elimination(*batch);
        if (auto q = queue.lock())
            q->post([this, batch, result] { complete(batch->size(), result); });
    });
}

boost::system::error_code px_eliminator_t::do_elimination(std::vector<px_elimination_target_t> const& targets,
                                                          boost::filesystem::path const& proc)
{
    try {
        std::vector<px_file_key_t> files;
        std::vector<wanted_t> const groups = group_targets(targets, files);
        if (files.empty())
            return boost::system::error_code();
        int const self = static_cast<int>(::getpid());
        std::vector<char> buffer;
        std::vector<px_fd_t> killed;
        for (int pid : px_get_pids_for_files(files, proc))
            if (pid != self)
                killed.push_back(kill_one(pid, proc, groups, buffer));
        wait_gone(killed);
        return boost::system::error_code();
    } catch (std::exception const& e) {
        try {
            log_at(NB_LOG_ERROR, nb_exception_text(e));
        } catch (...) {
        }
        return nb_exception_to_error_code(e);
    }
}

void px_eliminator_t::complete(std::size_t count, boost::system::error_code const& result)
{
    for (std::size_t i = 0; i < count && !callbacks_.empty(); ++i) {
        callback_t callback = std::move(callbacks_.front());
        callbacks_.pop_front();
        callback(result);
    }
    if (!targets_.empty())
        start_batch();
}
