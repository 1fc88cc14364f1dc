// One client's operation handler: the requests the daemon hands to a client
// that took over cures, quarantines, deletes, restores, updates or
// discoveries for its paths (see px_op_handler_registry_t).
//
// Each request gets the next serial (the first is 1), its callback waits in
// `pending_` under that serial, and the client link (the delegate) sends the
// HANDLE_*_REQUEST at once. The client's HANDLE_*_RESPONSE of the same serial
// completes it through the on_*_response operations, which answer
// EC_INVALID_ARGUMENT when no request of that serial and kind is pending.
//
// A client never holds an operation for ever: a request unanswered after the
// wait limit (px_wait_limit) is cancelled, its callback gets ECANCELED (code
// 125) and a Warning names the handler's link; the answer that comes later is
// ignored. cancel() (the link went away) completes every pending request with
// its error, and every later request fails with it, posted to the event loop.
//
// Always owned by std::shared_ptr (std::make_shared). Event-loop thread only;
// callbacks run there too. Every callback is called at most once, never
// inside the request call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "error.pb.h"
#include "file.pb.h"
#include "quarantine.pb.h"
#include "scan_report.pb.h"

class px_op_handler_t : public std::enable_shared_from_this<px_op_handler_t>
{
public:
    using paths_t = std::vector<std::string>;
    using error_callback_t = std::function<void(qm::Error const&)>;
    using qentry_callback_t = std::function<void(qm::Error const&, qm::QEntry const&)>;
    using report_callback_t = std::function<void(qm::Error const&, qm::ScanReport const&)>;
    using paths_callback_t = std::function<void(qm::Error const&, paths_t const&)>;

    // The client link that sends the requests. Used only while the handler
    // is not cancelled; the link cancels it before it goes away.
    class delegate_t
    {
    public:
        virtual void handle_cure_request(std::uint32_t serial, std::string const& path) = 0;
        virtual void handle_quarantine_request(std::uint32_t serial, qm::QEntry qentry) = 0;
        virtual void handle_delete_request(std::uint32_t serial, std::string const& path, qm::FileStat stat) = 0;
        virtual void handle_restore_qentry_request(std::uint32_t serial, qm::QEntry qentry,
                                                   std::string const& restore_path, qm::FileStat dir_stat) = 0;
        virtual void handle_discovery_request(std::uint32_t serial, paths_t const& site, paths_t const& qpath) = 0;
        virtual void handle_update_qentry_request(std::uint32_t serial, qm::QEntry qentry) = 0;
        // How the link is named in log lines ("Client 0x1").
        virtual std::string const& handler_name() const = 0;

    protected:
        ~delegate_t() = default;
    };

    px_op_handler_t(boost::asio::io_context& io, delegate_t& delegate, std::chrono::milliseconds wait_limit);
    // Whatever is still pending is dropped uncalled.
    ~px_op_handler_t();

    px_op_handler_t(px_op_handler_t const&) = delete;
    px_op_handler_t& operator=(px_op_handler_t const&) = delete;

    void async_cure(std::string const& path, report_callback_t callback);
    void async_quarantine(qm::QEntry qentry, qentry_callback_t callback);
    void async_delete(std::string const& path, std::uint64_t st_dev, std::uint64_t st_ino,
                      error_callback_t callback);
    void async_restore_qentry(qm::QEntry qentry, std::string const& restore_path, std::uint64_t st_dev,
                              std::uint64_t st_ino, error_callback_t callback);
    void async_discovery(paths_t const& site, paths_t const& qpath, paths_callback_t callback);
    void async_update_qentry(qm::QEntry qentry, error_callback_t callback);

    // The client's answers. EC_INVALID_ARGUMENT ("qm.Error") when no request
    // of that serial and kind is pending (it then stays pending); success
    // for the late answer of a request that was timed out (it is ignored).
    boost::system::error_code on_cure_response(std::uint32_t serial, qm::ScanReport const& report);
    boost::system::error_code on_quarantine_response(std::uint32_t serial, qm::QEntry const& qentry,
                                                     qm::Error const& error);
    boost::system::error_code on_delete_response(std::uint32_t serial, qm::Error const& error);
    boost::system::error_code on_restore_qentry_response(std::uint32_t serial, qm::Error const& error);
    boost::system::error_code on_update_qentry_response(std::uint32_t serial, qm::Error const& error);
    boost::system::error_code on_discovery_response(std::uint32_t serial, paths_t const& qpath,
                                                    qm::Error const& error);

    // Completes every pending request with `ec` (what "Link disconnected"
    // for EC_LINK_DISCONNECTED), in serial order, at once; later requests
    // fail with it.
    void cancel(boost::system::error_code const& ec);
    bool cancelled() const { return error_.has_code(); }

private:
    using callback_t = std::variant<error_callback_t, qentry_callback_t, report_callback_t, paths_callback_t>;

    struct pending_t
    {
        callback_t callback;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    // Posts `callback` with the standing error when cancelled (true).
    bool refuse(callback_t const& callback);
    // Files the callback under a new serial and arms its time limit.
    std::uint32_t file(callback_t callback);
    void on_time_out(std::uint32_t serial);
    // Takes the callback of `serial` out when it is of kind `K`.
    template <class K>
    boost::system::error_code complete(std::uint32_t serial, std::function<void(K&)> const& call);
    static void fail(callback_t const& callback, qm::Error const& error);
    void remember_timed_out(std::uint32_t serial);

    // The most timed-out serials whose late answers are remembered.
    static constexpr std::size_t max_timed_out = 1024;

    boost::asio::io_context& io_;
    delegate_t* delegate_;
    std::chrono::milliseconds wait_limit_;
    std::uint32_t serial_ = 0;
    // Unset (no code) while working; set by cancel().
    qm::Error error_;
    std::map<std::uint32_t, pending_t> pending_;
    // Serials given up on time, oldest first; their late answers are ignored.
    std::set<std::uint32_t> timed_out_;
    std::deque<std::uint32_t> timed_out_order_;
};
