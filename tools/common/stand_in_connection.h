// A connection of a stand-in server in tools/: the message link on an
// accepted socket, numbered from 1 in the order of acceptance, whose failures
// are lines "<name>: #<number>: <reason>" on standard error. Header-only:
// every tool is built on its own.
//
//     class connection_t : public stand_in_connection_t<connection_t>
//     {
//         void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
//         {
//             kp::ClientMessage request;
//             if (!parse(input, request, "request"))
//                 return;
//             ...
//         }
//     };
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "framework/nb_ipc_link.h"

template <class Connection>
class stand_in_connection_t : public std::enable_shared_from_this<Connection>, public nb_ipc_link_t
{
public:
    // Closes the link; a failure to close is a line "<name>: <reason>".
    virtual void close_quietly()
    {
        try {
            close();
        } catch (std::exception const& e) {
            std::cerr << name_ << ": " << e.what() << "\n";
        }
    }

protected:
    stand_in_connection_t(char const* name, unsigned number,
                          std::shared_ptr<boost::asio::local::stream_protocol::socket> s)
        : nb_ipc_link_t(nb_ipc_max_message_size)
        , name_(name)
        , number_(number)
    {
        socket = std::move(s);
    }

    // Takes the frame's body as `message`; a body that is none ends the
    // connection, after a line "<name>: #<number>: unparsable <what>, closing".
    template <class Message>
    bool parse(google::protobuf::io::ZeroCopyInputStream& input, Message& message, char const* what)
    {
        if (nb_parse_ipc_body(input, message))
            return true;
        std::cerr << name_ << ": #" << number_ << ": unparsable " << what << ", closing\n";
        close_quietly();
        return false;
    }

    // The peer's end of file closes silently; any other error is a line first.
    void on_error(boost::system::error_code const& ec) override
    {
        if (ec != boost::asio::error::eof)
            std::cerr << name_ << ": #" << number_ << ": " << ec.message() << "\n";
        close_quietly();
    }

    std::shared_ptr<nb_ipc_link_t> shared_link() override { return this->shared_from_this(); }

    char const* const name_;
    unsigned const number_;
};
