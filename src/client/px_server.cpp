#include "client/px_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <sstream>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "client/px_client_tie.h"
#include "client/px_link_quota.h"
#include "client/px_socket_dir.h"
#include "quarantine/px_lorvik_tie.h"
#include "core/px_inventory.h"
#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_local_socket.h"
#include "framework/nb_log.h"

namespace fs = boost::filesystem;

namespace {

constexpr mode_t dir_mode = 0711;

// Restores the process umask when it leaves scope.
class umask_guard_t
{
public:
    explicit umask_guard_t(mode_t mask) : old_(::umask(mask)) {}
    ~umask_guard_t() { ::umask(old_); }
    umask_guard_t(umask_guard_t const&) = delete;
    umask_guard_t& operator=(umask_guard_t const&) = delete;

private:
    mode_t old_;
};

// Accept errors after which the socket is worth accepting on again: the
// process or the system is short of descriptors or buffers for a moment, or
// one peer gave up while waiting.
bool is_transient(boost::system::error_code const& ec)
{
    if (ec.category() != boost::system::system_category())
        return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
        return true;
    default:
        return false;
    }
}

bool needs_pause(boost::system::error_code const& ec)
{
    return ec.category() == boost::system::system_category()
           && (ec.value() == EMFILE || ec.value() == ENFILE);
}

constexpr std::chrono::milliseconds accept_pause(100);

// Removes what stands at the socket's name in the held directory: a stale
// socket or other file, or an empty directory. Nothing there is no error.
void remove_entry(int dir_fd, std::string const& name, fs::path const& path)
{
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno == EISDIR && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0)
        return;
    throw nb_fs_error("remove", path, errno);
}

} // namespace

// One listening socket's accepting, kept from one accept to the next.
struct px_server_t::accept_state_t
{
    std::shared_ptr<acceptor_t> acceptor;
    link_factory_t factory;
    std::shared_ptr<socket_t> socket;
    std::string path;
    // An accept failed and no accept has succeeded since: the failure was
    // logged once, its retries are not.
    bool failing = false;
};

px_server_t::px_server_t(px_inventory_t& inventory)
    : inventory_(inventory)
    , frame_checker_(px_task_queue_t::create(inventory.io))
{
}

px_server_t::~px_server_t()
{
    close_acceptors();
    if (dir_.empty())
        return;
    try {
        fs::remove_all(dir_);
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_DEBUG, std::string("Server: on destruction: ") + nb_exception_text(e));
    } catch (...) {
        NB_LOG(NB_LOG_DEBUG, "Server: on destruction: unexpected exception");
    }
}

void px_server_t::close_acceptors() noexcept
{
    closed_ = true;
    try {
        frame_checker_->stop();
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_ERROR, std::string("Server: ") + nb_exception_text(e));
    }
    for (auto& entry : acceptors_) {
        if (auto state = entry.second.lock()) {
            boost::system::error_code ignored;
            state->acceptor->close(ignored);
        }
    }
}

// Nobody can reach the old sockets once their files are gone: stop listening
// on them. A client that connected before, accepted already or still waiting
// to be, is served all the same. The files go first, so that the connections
// to take over end with those already made.
void px_server_t::abandon_directory()
{
    boost::system::error_code ignored;
    fs::remove_all(dir_, ignored);
    for (auto& entry : acceptors_)
        if (auto state = entry.second.lock())
            retire(*state);
    acceptors_.clear();
}

boost::system::error_code px_server_t::retire(accept_state_t& state)
{
    acceptor_t& acceptor = *state.acceptor;
    boost::system::error_code ec;
    if (!acceptor.is_open())
        return ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
        auto socket = std::make_shared<socket_t>(acceptor.get_executor());
        acceptor.accept(*socket, ec);
        if (!ec)
            hand_over(state, socket);
    }
    // An empty backlog ends the loop; any other failure drops what still waits.
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again && !state.failing)
        NB_LOG(NB_LOG_ERROR, "Server " + nb_log_quoted(state.path) + ": " + ec.message());
    acceptor.close(ec);
    return ec;
}

fs::path px_server_t::create_client_socket(std::uint32_t uid)
{
    // chown reads (uid_t)-1 as "leave the owner unchanged": the socket would
    // stay root's while the request looked served.
    if (uid == static_cast<std::uint32_t>(static_cast<uid_t>(-1)))
        throw boost::system::system_error(qm::make_error_code(qm::EC_INVALID_ARGUMENT),
                                          "Server: uid " + std::to_string(uid));
    return create_socket(std::to_string(uid), static_cast<uid_t>(uid),
                         [this, uid](std::shared_ptr<socket_t> const& s) { make_client_link(s, uid); });
}

fs::path px_server_t::create_lorvik_socket()
{
    return create_socket("lorvik", ::getuid(),
                         [this](std::shared_ptr<socket_t> const& s) { make_lorvik_link(s); });
}

// The directory is checked (and made, and its mode repaired) at every
// request, and held by a descriptor while the socket is made in it. A
// directory that is refused is never taken into use: nothing there is
// removed when run_dir changes or the server goes.
fs::path px_server_t::socket_path(std::string const& name, px_fd_t& held)
{
    fs::path const dir = inventory_.config.socket_dir();
    if (dir != dir_ && !dir_.empty()) {
        abandon_directory();
        dir_.clear();
    }
    held = px_hold_socket_dir(dir, dir_mode);
    dir_ = dir;
    return dir_ / name;
}

fs::path px_server_t::create_socket(std::string const& name, uid_t owner, link_factory_t factory)
{
    px_fd_t dir_fd;
    fs::path const path = socket_path(name, dir_fd);

    auto found = acceptors_.find(path);
    if (found != acceptors_.end()) {
        if (auto alive = found->second.lock()) {
            struct stat st;
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                return path;
            if (errno != ENOENT)
                throw nb_fs_error("status", path, errno);
            if (auto const ec = retire(*alive))
                throw boost::system::system_error(ec, "close");
        }
        acceptors_.erase(found);
    }

    auto acceptor = std::make_shared<acceptor_t>(inventory_.io);

    boost::system::error_code ec;
    nb_open_local_socket(*acceptor, ec);
    if (ec)
        throw boost::system::system_error(ec, "open");
    {
        umask_guard_t umask_guard(077);
        auto const endpoint = nb_local_endpoint(path);
        remove_entry(dir_fd, name, path);
        // bind takes a path: every directory on it was checked to be out of
        // other users' reach, so it names the held directory still.
        acceptor->bind(endpoint, ec);
        if (ec)
            throw fs::filesystem_error("bind", path, ec);
    }
    // A socket that cannot be given to its owner or cannot listen is not
    // left behind at its name, where it would only refuse connections.
    try {
        if (::fchownat(dir_fd, name.c_str(), owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
            throw nb_fs_error("chown", path, errno);
        acceptor->listen(backlog, ec);
        if (ec)
            throw boost::system::system_error(ec, "listen");
        acceptors_[path] = start_accept(acceptor, factory);
    } catch (...) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        ::unlinkat(dir_fd, name.c_str(), 0);
        throw;
    }

    if (nb_log_threshold <= NB_LOG_DEBUG) {
        std::ostringstream s;
        s << "Server: socket " << nb_log_quoted(path) << " created";
        nb_log(NB_LOG_DEBUG, s.str());
    }
    return path;
}

std::shared_ptr<px_server_t::accept_state_t> px_server_t::start_accept(
    std::shared_ptr<acceptor_t> const& acceptor, link_factory_t const& factory)
{
    auto state = std::make_shared<accept_state_t>();
    state->acceptor = acceptor;
    state->factory = factory;
    boost::system::error_code ec;
    auto const local = acceptor->local_endpoint(ec);
    if (ec)
        throw boost::system::system_error(ec, "local_endpoint");
    state->path = local.path();
    accept_next(state);
    return state;
}

void px_server_t::accept_next(std::shared_ptr<accept_state_t> const& state)
{
    state->socket = std::make_shared<socket_t>(state->acceptor->get_executor());
    state->acceptor->async_accept(*state->socket,
                                  [state](boost::system::error_code const& e) { on_accept(state, e); });
}

void px_server_t::on_accept(std::shared_ptr<accept_state_t> const& state,
                            boost::system::error_code const& ec)
{
    if (ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        // A socket that keeps failing (out of descriptors for a while) logs
        // its first failure only, not every retry.
        if (!state->failing)
            NB_LOG(NB_LOG_ERROR, "Server " + nb_log_quoted(state->path) + ": " + ec.message());
        state->failing = true;
        if (!is_transient(ec) || !state->acceptor->is_open())
            return;
        if (!needs_pause(ec)) {
            accept_next(state);
            return;
        }
        // Out of descriptors: the connection stays in the backlog, so accepting
        // again at once would fail at once. Try again after a pause.
        auto timer = std::make_shared<boost::asio::steady_timer>(state->acceptor->get_executor(),
                                                                 accept_pause);
        timer->async_wait([timer, state](boost::system::error_code const& e) {
            if (!e && state->acceptor->is_open())
                accept_next(state);
        });
        return;
    }
    if (state->failing) {
        state->failing = false;
        NB_LOG(NB_LOG_NOTICE, "Server " + nb_log_quoted(state->path) + ": accepting again");
    }
    // A connection accepted just before the socket was closed is served too
    // (its link refuses it when the daemon stops); a closed socket accepts no
    // more.
    hand_over(*state, state->socket);
    if (state->acceptor->is_open())
        accept_next(state);
}

void px_server_t::hand_over(accept_state_t& state, std::shared_ptr<socket_t> const& socket)
{
    // Accepted connections are made without close-on-exec.
    nb_set_close_on_exec(socket->native_handle());
    state.factory(socket);
}

// A connection before the first configuration or once the daemon stops is
// closed at once, as is one that would give its uid more client links than
// the link quota allows.
void px_server_t::make_client_link(std::shared_ptr<socket_t> const& socket, std::uint32_t uid)
{
    if (!inventory_.config.has_config() || closed_) {
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    auto const& quota = px_link_quota_t::instance();
    if (!quota.may_open(uid)) {
        NB_LOG(NB_LOG_WARNING, "Server: uid " + std::to_string(uid) + " has "
                                   + std::to_string(quota.max_links())
                                   + " client links, the most one user may have; connection refused");
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    px_client_tie_t::create(inventory_, uid, socket);
}

// The link keeps itself alive through its pending operations.
void px_server_t::make_lorvik_link(std::shared_ptr<socket_t> const& socket)
{
    px_lorvik_tie_t::create(inventory_, socket);
}
