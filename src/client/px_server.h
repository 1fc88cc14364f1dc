// The listening local stream sockets through which the daemon is reached:
// one per client uid and one named "lorvik" for the network-storage monitor,
// all in one hidden socket directory below the configured run_dir. Sockets are
// made only on the configuration daemon's request (through the monitor link);
// each accepted connection is handed to a link factory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "framework/px_fd.h"


class px_inventory_t;
class px_task_queue_t;

class px_server_t
{
public:
    using socket_t = boost::asio::local::stream_protocol::socket;
    using acceptor_t = boost::asio::local::stream_protocol::acceptor;
    // Turns one accepted connection into a link; the link keeps itself alive.
    using link_factory_t = std::function<void(std::shared_ptr<socket_t> const&)>;

    static constexpr int backlog = 128;

    explicit px_server_t(px_inventory_t& inventory);
    // Closes the listening sockets and removes the socket directory; never throws.
    ~px_server_t();

    px_server_t(px_server_t const&) = delete;
    px_server_t& operator=(px_server_t const&) = delete;

    // The listening socket of `uid` (new, or the one already listening),
    // owned by that uid with mode 0700. Throws on failure.
    boost::filesystem::path create_client_socket(std::uint32_t uid);
    // The storage monitor's socket "lorvik", owned by the daemon's uid.
    boost::filesystem::path create_lorvik_socket();

    // Closes every listening socket; pending accepts end silently, and a
    // connection accepted before is closed at once. The frame checker stops:
    // the frames it holds are dropped unanswered. Used at shutdown so that
    // no new connection arrives while the daemon goes down. (A socket
    // directory left behind for a new run_dir also stops listening, but the
    // connections made through it are served.)
    void close_acceptors() noexcept;

    // The socket directory in use: the last one checked and taken into use
    // (empty before the first request that got so far).
    boost::filesystem::path const& directory() const noexcept { return dir_; }

    // The worker on which client links parse their large frames, off the
    // event loop; stopped by close_acceptors().
    std::shared_ptr<px_task_queue_t> const& frame_checker() const noexcept { return frame_checker_; }

private:
    struct accept_state_t;

    // The socket's path in the socket directory, which is checked, made when
    // missing and held in `held`.
    boost::filesystem::path socket_path(std::string const& name, px_fd_t& held);
    boost::filesystem::path create_socket(std::string const& name, uid_t owner,
                                          link_factory_t factory);
    // Stops listening on every socket of the directory in use and removes it.
    void abandon_directory();
    // Hands each connection still waiting on the socket to its link, then
    // closes the socket; the close's error is returned.
    static boost::system::error_code retire(accept_state_t& state);
    static std::shared_ptr<accept_state_t> start_accept(std::shared_ptr<acceptor_t> const& acceptor,
                                                        link_factory_t const& factory);
    static void accept_next(std::shared_ptr<accept_state_t> const& state);
    static void on_accept(std::shared_ptr<accept_state_t> const& state,
                          boost::system::error_code const& ec);
    static void hand_over(accept_state_t& state, std::shared_ptr<socket_t> const& socket);

    // Link factories for accepted connections.
    void make_client_link(std::shared_ptr<socket_t> const& socket, std::uint32_t uid);
    void make_lorvik_link(std::shared_ptr<socket_t> const& socket);

    px_inventory_t& inventory_;
    boost::filesystem::path dir_;
    // Each listening socket's accepting, by path; kept alive by its pending accept.
    std::map<boost::filesystem::path, std::weak_ptr<accept_state_t>> acceptors_;
    // Set by close_acceptors(): connections are refused from then on.
    bool closed_ = false;
    std::shared_ptr<px_task_queue_t> const frame_checker_;
};
