// Message link: the base of every connection of the daemon.
//
// A frame is a 4-byte unsigned body length in host byte order followed by one
// serialized protocol-buffer message. The link keeps exactly one read and at
// most one write outstanding; messages sent while a write is in progress are
// collected and written together by the next write. Received bodies are handed
// synchronously to on_message; failures go to on_error. The base never logs
// and never closes the socket by itself: that is the derived link's decision.
//
// All operations and completions belong to the event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include "framework/nb_error.h"

// The largest message body every link of the daemon accepts, both ways.
constexpr std::uint64_t nb_ipc_max_message_size = 67108864;  // 64 MiB

// Growable byte buffer of a link. It never shrinks, so a link that has
// carried its largest frame allocates nothing more.
struct nb_ipc_buffer_t
{
    enum mode_t : int
    {
        keep = 0,       // keep the contents
        keep_wipe = 1,  // keep the contents, wipe every byte given up
        discard = 2,    // contents need not be preserved
    };

    std::uint64_t capacity = 0;
    std::uint64_t size = 0;
    std::uint8_t* data = nullptr;

    nb_ipc_buffer_t() = default;
    ~nb_ipc_buffer_t();
    nb_ipc_buffer_t(nb_ipc_buffer_t const&) = delete;
    nb_ipc_buffer_t& operator=(nb_ipc_buffer_t const&) = delete;

    void resize(std::uint64_t new_size, int mode);
    // Overwrites the bytes in use (OPENSSL_cleanse).
    void wipe() noexcept;
    // Exchanges the arrays; nothing is copied.
    void swap(nb_ipc_buffer_t& other) noexcept;
};

// How the link asks its stream whether it is open and closes it.
template <class Stream>
struct basic_socket_traits
{
    static bool is_open(Stream& s) { return s.native_handle() != -1; }
    static void close(Stream& s, boost::system::error_code& ec) { s.close(ec); }
};

template <class Stream, class Traits = basic_socket_traits<Stream>>
class nb_basic_ipc_link_t
{
public:
    using stream_type = Stream;
    using traits_type = Traits;

    virtual ~nb_basic_ipc_link_t()
    {
        if (pending_wiped)
            pending.wipe();
        if (in_flight_wiped)
            in_flight.wipe();
    }

    nb_basic_ipc_link_t(nb_basic_ipc_link_t const&) = delete;
    nb_basic_ipc_link_t& operator=(nb_basic_ipc_link_t const&) = delete;

    // Starts the read loop; called once, right after `socket` was assigned.
    void async_read_message()
    {
        read_buffer.resize(4, nb_ipc_buffer_t::discard);
        auto self = shared_link();
        boost::asio::async_read(*socket, boost::asio::buffer(read_buffer.data, 4),
            [this, self](boost::system::error_code const& ec, std::size_t) { on_header_read(ec); });
    }

    // Frames the message and queues it for writing; returns at once. Throws
    // boost::system::system_error (EC_BAD_MESSAGE_SIZE, "async_send_message")
    // when the message is larger than max_message_size; nothing is queued then.
    void async_send_message(google::protobuf::Message const& message)
    {
        std::size_t const n = message.ByteSizeLong();
        if (n > max_message_size)
            throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE),
                                              "async_send_message");
        std::uint32_t const length = static_cast<std::uint32_t>(n);
        std::uint64_t const offset = pending.size;
        pending.resize(offset + 4 + length,
                       pending_wiped ? nb_ipc_buffer_t::keep_wipe : nb_ipc_buffer_t::keep);
        std::memcpy(pending.data + offset, &length, 4);
        message.SerializeWithCachedSizesToArray(pending.data + offset + 4);
        write_pending();
    }

    // Closes the socket when there is one; outstanding operations then end
    // silently. Throws boost::system::system_error ("close") on failure.
    void close()
    {
        if (!socket)
            return;
        boost::system::error_code ec;
        Traits::close(*socket, ec);
        if (ec)
            throw boost::system::system_error(ec, "close");
    }

    bool is_open() const { return socket && Traits::is_open(*socket); }

    // Bytes of frames sent and not yet written to the socket.
    std::uint64_t queued_bytes() const { return pending.size + in_flight.size; }

protected:
    explicit nb_basic_ipc_link_t(std::uint64_t max_size = nb_ipc_max_message_size)
        : max_message_size(max_size)
    {
    }

    // One whole received body.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream& input) = 0;
    // The link failed; operation_aborted never arrives here.
    virtual void on_error(boost::system::error_code const& ec) = 0;
    // A strong reference to this link, held by every outstanding operation.
    virtual std::shared_ptr<nb_basic_ipc_link_t> shared_link() = 0;
    virtual void on_write_begin() {}
    virtual void on_write_end() {}
    // A completed write left nothing queued.
    virtual void on_write_idle() {}

    // Drops operation_aborted, passes every other error to on_error.
    void handle_error(boost::system::error_code const& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return;
        on_error(ec);
    }

    std::uint64_t max_message_size;
    std::shared_ptr<Stream> socket;
    nb_ipc_buffer_t read_buffer;
    nb_ipc_buffer_t pending;
    nb_ipc_buffer_t in_flight;
    bool pending_wiped = false;
    bool in_flight_wiped = false;

private:
    void on_header_read(boost::system::error_code const& ec)
    {
        if (!is_open())
            return;
        if (ec) {
            handle_error(ec);
            return;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, read_buffer.data, 4);
        if (length == 0 || length > max_message_size) {
            handle_error(qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE));
            return;
        }
        read_buffer.resize(length, nb_ipc_buffer_t::discard);
        auto self = shared_link();
        boost::asio::async_read(*socket, boost::asio::buffer(read_buffer.data, length),
            [this, self](boost::system::error_code const& e, std::size_t) { on_body_read(e); });
    }

    void on_body_read(boost::system::error_code const& ec)
    {
        if (!is_open())
            return;
        if (ec) {
            handle_error(ec);
            return;
        }
        {
            google::protobuf::io::ArrayInputStream input(read_buffer.data,
                                                         static_cast<int>(read_buffer.size));
            on_message(input);
        }
        read_buffer.resize(0, nb_ipc_buffer_t::discard);
        if (is_open())
            async_read_message();
    }

    void write_pending()
    {
        if (in_flight.size != 0)
            return;  // the next write takes the new frames
        if (pending.size == 0) {
            on_write_idle();
            return;
        }
        if (!socket)
            return;  // no stream yet: the frames wait for the next send
        pending.swap(in_flight);
        in_flight_wiped = pending_wiped;
        pending_wiped = false;
        on_write_begin();
        auto self = shared_link();
        boost::asio::async_write(*socket, boost::asio::buffer(in_flight.data, in_flight.size),
            [this, self](boost::system::error_code const& ec, std::size_t) { on_write_done(ec); });
    }

    void on_write_done(boost::system::error_code const& ec)
    {
        if (!is_open())
            return;
        if (ec) {
            handle_error(ec);  // in_flight keeps its bytes: no further write
            return;
        }
        if (in_flight_wiped) {
            in_flight_wiped = false;
            in_flight.wipe();
        }
        in_flight.resize(0, nb_ipc_buffer_t::discard);
        on_write_end();
        write_pending();
    }
};

// The link over local stream sockets, the one every connection of the daemon uses.
using nb_ipc_link_t = nb_basic_ipc_link_t<boost::asio::local::stream_protocol::socket>;
