// Directory listings for clients (LIST_DIR_REQUEST). A listing reads a whole
// directory, which may take long, so it runs on a worker thread and its
// answer is delivered on the event loop.
//
// For a user other than root the worker thread acts with that user's
// filesystem identity while it lists: the kernel resolves the directory,
// follows each entry's link and decides every right as it would for the
// user (access control lists included). The directory is opened once and
// everything else is decided on that opened directory (each entry's kind by
// fstatat on it), so a link swapped in afterwards cannot redirect the
// listing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "client/px_listing_budget.h"
#include "core/px_request_bound.h"
#include "framework/nb_ipc_link.h"
#include "pellax_client_ipc.pb.h"

class px_task_queue_t;

// Where the Debug lines of one listing go: "<prefix> <text>", written only
// when `debug` was on (the link's debug_client_ipc when the request came).
struct px_list_dir_log_t
{
    std::string prefix;
    bool debug = false;

    void write(std::string const& text) const;
};

// The LIST_DIR_RESPONSE for `dir` listed for `uid`: the entries, or the
// error and no entries (px_list_dir_t::list_framed, parsed back). Any
// thread; never throws but boost's thread interruption and std::bad_alloc.
px::ServerMessage px_list_directory(std::uint32_t serial, std::uint32_t uid,
                                    boost::filesystem::path const& dir,
                                    px_list_dir_log_t const& log);

// LIST_DIR_RESPONSE with `serial` and the error of `ec`.
px::ServerMessage px_list_dir_error(std::uint32_t serial, boost::system::error_code const& ec);

class px_list_dir_t
{
public:
    // Sends one answer, framed for the client link (nb_ipc_append_frame), on
    // the event loop, taking the bytes out of the frame; may throw.
    using answer_t = std::function<void(nb_ipc_buffer_t& frame)>;

    // The requests of one link that may wait at once, from their arrival
    // (a token check included) until their answers are handed to the link,
    // and the bytes of paths and tokens they may hold together.
    static constexpr unsigned max_pending = px_request_bound_t::default_count;
    static constexpr std::uint64_t max_pending_bytes = px_request_bound_t::default_bytes;
    using ticket_ptr_t = px_request_bound_t::ticket_ptr_t;

    // `max_frame`: the largest body the link answered on takes.
    explicit px_list_dir_t(boost::asio::io_context& io, std::uint64_t max_frame = nb_ipc_max_message_size);
    // Stops the worker (see stop()).
    ~px_list_dir_t();

    px_list_dir_t(px_list_dir_t const&) = delete;
    px_list_dir_t& operator=(px_list_dir_t const&) = delete;

    // Event loop: a place for a request holding `bytes` of path and token,
    // or none when max_pending requests wait or their bytes would pass
    // max_pending_bytes; such a request is refused (answer_error with
    // EC_LIMIT_REACHED) and holds nothing.
    ticket_ptr_t admit(std::uint64_t bytes) { return bound_.admit(bytes); }

    // Event loop: lists `dir` for `uid` on the worker, which frames the
    // response too (a listing of a big directory is megabytes: neither
    // serialising nor freeing it holds up the event loop), then, on the
    // event loop, passes the frame to `answer` and logs "--> LIST_DIR_RESPONSE
    // (OK)" or the error's message, and releases `ticket`. An answer too
    // large for a frame, or one that cannot be sent, is replaced by the
    // error's answer. Listings of one object run one after the other, in
    // request order, so one listing at a time holds its entries.
    void list(ticket_ptr_t const& ticket, std::uint32_t serial, std::uint32_t uid,
              boost::filesystem::path const& dir, px_list_dir_log_t const& log, answer_t const& answer);

    // Event loop: sends the error's answer at once, as list() would.
    static void answer_error(std::uint32_t serial, boost::system::error_code const& ec,
                             px_list_dir_log_t const& log, answer_t const& answer);

    // Event loop: interrupts the listing in progress and drops those queued;
    // their answers are never sent. Never waits for the worker: one stuck
    // in a system call ends on its own (px_task_queue_t::abandon).
    void stop();

    // One response framed, with what its log line says of it, and the
    // room it takes of the listing budget until it is destroyed.
    struct framed_t
    {
        std::uint32_t serial = 0;
        bool is_error = false;
        std::string outcome; // "OK" or the error's message
        nb_ipc_buffer_t frame;
        px_listing_budget_t::reservation_t room;
    };

    // Any thread: lists `dir` for `uid` into `out`, framed as it is read,
    // or its error's answer: among others EC_BAD_MESSAGE_SIZE for an answer
    // with a body above `max_frame`, found at the entry that passes it, and
    // EC_LIMIT_REACHED when the listings of the daemon held all the memory
    // they may (px_listing_budget_t) for too long. Throws std::bad_alloc and
    // boost's thread interruption only.
    static void list_framed(std::uint32_t serial, std::uint32_t uid, boost::filesystem::path const& dir,
                            px_list_dir_log_t const& log, std::uint64_t max_frame, framed_t& out);

private:
    // Frames `response`; one with a body above `max_frame` is replaced by
    // its error.
    static void frame_response(px::ServerMessage const& response, std::uint64_t max_frame,
                               px_list_dir_log_t const& log, framed_t& out);
    static void deliver(framed_t& framed, px_list_dir_log_t const& log, answer_t const& answer);

    boost::asio::io_context& io_;
    std::uint64_t const max_frame_;
    std::shared_ptr<px_task_queue_t> queue_;
    px_request_bound_t bound_;
};
