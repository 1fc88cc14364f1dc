// The stand-in client's connection to a client socket of the daemon: sends
// px.ClientMessage frames and hands every px.ServerMessage it receives to a
// callback, on the message link the daemon itself uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/nb_ipc_link.h"
#include "pellax_client_ipc.pb.h"

class client_link_t : public std::enable_shared_from_this<client_link_t>, public nb_ipc_link_t
{
public:
    // How a run ended.
    enum class end_t
    {
        quiet,          // nothing arrived for the quiet time
        closed,         // the daemon closed the connection
        protocol_error, // a frame that is not a px.ServerMessage, or a failed read or write
    };

    using on_answer_t = std::function<void(px::ServerMessage const&)>;

    // Connects to the socket at `path`; throws on failure.
    static std::shared_ptr<client_link_t> connect(boost::asio::io_context& io, std::string const& path,
                                                  on_answer_t on_answer);

    void send(px::ClientMessage const& message) { async_send_message(message); }

    // Runs the event loop until the daemon has been quiet for `quiet` after
    // the last frame, closed the connection, or broke the protocol; other
    // links on the same loop stop with it. The
    // text of the failure is in error_text().
    end_t run(std::chrono::milliseconds quiet);
    std::string const& error_text() const { return error_text_; }
    // Ends the run now, as if the daemon had gone quiet.
    void end() { finish(end_t::quiet, std::string()); }

private:
    client_link_t(boost::asio::io_context& io, on_answer_t on_answer);

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override { return shared_from_this(); }
    void arm_quiet_timer();
    void finish(end_t end, std::string const& text);

    boost::asio::io_context& io_;
    on_answer_t on_answer_;
    boost::asio::steady_timer quiet_timer_;
    std::chrono::milliseconds quiet_{0};
    end_t end_ = end_t::quiet;
    bool ended_ = false;
    bool running_ = false;
    std::string error_text_;
};
