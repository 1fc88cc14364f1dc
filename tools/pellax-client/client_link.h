// The stand-in client's connection to a client socket of the daemon: sends
// px.ClientMessage frames and hands every px.ServerMessage it receives to a
// callback, on the message link the daemon itself uses. Event-loop thread
// only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "framework/nb_ipc_link.h"
#include "framework/px_fd.h"
#include "pellax_client_ipc.pb.h"

class client_link_t : public std::enable_shared_from_this<client_link_t>, public nb_ipc_link_t
{
public:
    using on_answer_t = std::function<void(px::ServerMessage const&)>;
    // The link ended without end() being called: the daemon closed it, or a
    // frame was not a px.ServerMessage, or a read or write failed; the text
    // says which.
    using on_lost_t = std::function<void(std::string const& text)>;

    // Connects to the socket at `path` and starts reading; throws on failure.
    // The callbacks run on the loop of `io` and must outlive the link's use.
    static std::shared_ptr<client_link_t> connect(boost::asio::io_context& io, std::string const& path,
                                                  on_answer_t on_answer, on_lost_t on_lost);

    void send(px::ClientMessage const& message) { async_send_message(message); }
    // The daemon's process, as the socket's peer at the connection (a pidfd
    // that becomes readable once the process has ended, whatever pid it had
    // is given to another process since); an invalid descriptor when the
    // kernel could not name it (a peer in another pid namespace). Asked
    // right after connect(), while the link is open; the descriptor is the
    // caller's and outlives the link.
    px_fd_t peer_process() const;
    // Closes the link; no callback runs after it.
    void end();

private:
    client_link_t(on_answer_t on_answer, on_lost_t on_lost);

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override { return shared_from_this(); }
    void lose(std::string const& text);

    on_answer_t on_answer_;
    on_lost_t on_lost_;
    bool ended_ = false;
};
