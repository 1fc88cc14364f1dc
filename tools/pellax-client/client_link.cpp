#include "client_link.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_local_socket.h"

std::shared_ptr<client_link_t> client_link_t::connect(boost::asio::io_context& io, std::string const& path,
                                                      on_answer_t on_answer)
{
    std::shared_ptr<client_link_t> link(new client_link_t(io, std::move(on_answer)));
    link->socket = nb_connect_local_socket(io, path);
    link->async_read_message();
    return link;
}

client_link_t::client_link_t(boost::asio::io_context& io, on_answer_t on_answer)
    : nb_ipc_link_t(nb_ipc_max_message_size), io_(io), on_answer_(std::move(on_answer)), quiet_timer_(io)
{
}

client_link_t::end_t client_link_t::run(std::chrono::milliseconds quiet)
{
    quiet_ = quiet;
    running_ = true;
    arm_quiet_timer();
    io_.run();
    return end_;
}

void client_link_t::arm_quiet_timer()
{
    quiet_timer_.expires_after(quiet_);
    quiet_timer_.async_wait([this](boost::system::error_code const& ec) {
        if (!ec)
            finish(end_t::quiet, std::string());
    });
}

void client_link_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    px::ServerMessage message;
    if (!message.ParseFromZeroCopyStream(&input)) {
        finish(end_t::protocol_error, qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT).message());
        return;
    }
    on_answer_(message);
    if (running_)
        arm_quiet_timer();
}

void client_link_t::on_error(boost::system::error_code const& ec)
{
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset
        || ec == boost::asio::error::broken_pipe)
        finish(end_t::closed, "the daemon closed the connection");
    else
        finish(end_t::protocol_error, ec.message());
}

void client_link_t::finish(end_t end, std::string const& text)
{
    if (ended_)
        return;
    ended_ = true;
    end_ = end;
    error_text_ = text;
    quiet_timer_.cancel();
    try {
        close();
    } catch (std::exception const&) {
    }
    // Other links on the loop end with the run.
    if (running_)
        io_.stop();
}
