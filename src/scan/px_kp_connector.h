// Client of the scanning-engine service: one message link per component that
// scans through the engine (file scanner, boot scanner, flow, open proxy,
// healer).
//
// The connector keeps one request template per kind. Its owner sets options
// in the templates once or before each request; a request rewrites only the
// serial, the path and (where it says so) the priority or the disk list, so
// everything else stays as last set. Requests are numbered by the owner or by
// the connector; a file request's serial must not be in flight already.
// There is no reconnection. Answers and the loss of the link go to the
// owner's delegate.
//
// An engine that never answers a file does not hold its owner for ever: a
// file request still unanswered its scan time-out plus the grace after it
// left (ten graces when it has no time-out) is given up with a Warning, and
// the owner hears of it through on_scan_given_up. A file result whose serial
// matches no file request in flight (given up, answered already, never
// asked) is dropped; the first one of a link is logged at Warning.
//
// Nothing the connector tells its owner, the loss of the link included,
// comes from inside a call the owner made into it: what a request meets at
// once (no form of the daemon's files that the engine opens, a boot
// request that cannot be made) reaches the owner from the event loop, after
// the call has returned, so an owner may end itself in any delegate call.
//
// A boot-record request first has its disk flushed and the machine's disks
// listed off the event loop (the owner's disk steps), then goes out. Its
// result waits 500 ms on a timer before the owner hears of it; after a cured
// boot record the disk's partition table is then re-read off the event loop
// and another 500 ms pass. Whatever the link brings meanwhile (later answers,
// its failure) waits behind that result, so the owner hears everything in
// the order it arrived.
//
// Everything runs on the event-loop thread; the probe's binding of a handed
// place (px_kp_probe.h) is made and taken back on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <google/protobuf/repeated_field.h>

#include "disk.pb.h"
#include "framework/nb_ipc_link.h"
#include "framework/px_peer_mounts.h"
#include "kp_client_ipc.pb.h"
#include "pellax_client_ipc.pb.h"
#include "scan/px_file.h"
#include "scan/px_kp_probe.h"
#include "scan_report.pb.h"

class px_kp_connector_t : public std::enable_shared_from_this<px_kp_connector_t>,
                          public nb_ipc_link_t,
                          private px_kp_probe_t::link_t
{
public:
    // Implemented by the owner of a connector.
    class delegate
    {
    public:
        virtual ~delegate() = default;
        // The engine's result for the request with that serial (a boot result
        // arrives after the disk post-scan).
        virtual void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) = 0;
        // The same, with a report the owner may take over (swap out); what
        // it leaves there is dropped. By default passed on as above.
        virtual void take_scan_report(std::uint32_t serial, qm::ScanReport& report)
        {
            on_scan_report(serial, report);
        }
        // The file request with that serial went unanswered too long and is
        // given up; an answer to it that comes later is dropped. By default
        // nothing is done.
        virtual void on_scan_given_up(std::uint32_t serial);
        // Progress: the chain of nested objects being scanned, outermost first.
        virtual void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) = 0;
        // The link failed; the connector has already closed its socket.
        virtual void on_link_error(boost::system::error_code const& ec) = 0;
        // The boot request with that serial could not be made or sent (the
        // disk list failed, the message is over the size limit): it never
        // reaches the engine. Only owners that scan boot records get it.
        virtual void on_boot_not_sent(std::uint32_t serial, std::exception_ptr const& error);
    };

    using disk_list_t = google::protobuf::RepeatedPtrField<qm::Disk>;
    // Called on the event loop with the disk list, or with what listing threw.
    using prepared_t = std::function<void(disk_list_t& disks, std::exception_ptr const& error)>;

    // The disk work around a boot-record scan, which blocks on disks and so
    // runs off the event loop; both steps answer on the event loop, at once
    // or later. The scan registry's disk worker provides the real steps;
    // tests substitute their own so that no real disk is flushed or re-read.
    struct disk_ops_t
    {
        // Flushes the device's disk, then lists the machine's disks (devices
        // only). Failures of the flush are logged and do not stop the request.
        std::function<void(std::string const& device, prepared_t const& done)> prepare;
        // After a cured boot record: sync and re-read of the partition table
        // of the device's disk; done(false) when it failed (logged).
        std::function<void(std::string const& device, std::function<void(bool)> const& done)> reread;
        // Each wait after a boot result.
        std::chrono::milliseconds pause{500};
    };

    // Added to a file request's scan time-out to make the longest wait for
    // its answer; a request without a time-out waits ten times this. 30 s in
    // the daemon. Tests shorten it: in the process they set it, and a
    // daemon they start takes COM_QUELM_ENGINE_GRACE_MS (milliseconds) from
    // its environment, once, before the first connector is made.
    static std::chrono::milliseconds answer_grace;

    // Connects synchronously (the event loop waits) and starts reading.
    // Throws boost::system::system_error (ENAMETOOLONG) for a path of 108
    // bytes or more, before anything is opened, and
    // boost::filesystem::filesystem_error ("connect", the path) when the
    // socket cannot be opened or connected.
    static std::shared_ptr<px_kp_connector_t> create(boost::asio::io_context& io,
                                                     boost::filesystem::path const& socket_path);
    // What an owner tells its requester when create throws `e`: the code
    // the owner fails with (EC_UNEXPECTED_ERROR) with a text that says the
    // engine cannot be connected to, and why ("Connection refused").
    static boost::system::error_code connect_error(std::exception const& e);

    ~px_kp_connector_t() override;

    // Set right after create, in the same turn of the event loop.
    void set_delegate(delegate* d) { owner_delegate = d; }
    // Needed before the first scan_boot.
    void set_disk_ops(disk_ops_t ops) { disk_ops = std::move(ops); }

    // SCAN_FILE_REQUEST template.
    void set_scan_options(px::ScanRequest const& options);
    void set_scan_options(px::FlowOptions const& options);
    void set_scan_options(px::ProxyOptions const& options);
    void set_cure(bool cure);
    void set_info_interval_ms(std::uint32_t interval_ms);
    kp::ScanFileRequest& mutable_file_request();

    // SCAN_BOOT_REQUEST template.
    void set_boot_scan_timeout_ms(std::uint32_t timeout_ms);
    void set_boot_cure(bool cure);
    void set_boot_heuristic_analysis(bool on);
    void set_boot_shell_trace(bool on);

    // Requests: each queues its template and returns at once.
    void scan_file(std::uint32_t serial, std::string const& path);
    void scan_file(std::uint32_t serial, std::string const& path, kp::Priority priority);
    // Numbered by the connector; returns the serial.
    std::uint32_t scan_file(std::string const& path, kp::Priority priority);
    // Takes the connector's next serial and returns it; the request goes out
    // once the disk steps have flushed the device's disk and listed the
    // disks, with that fresh device-only list. Boot requests leave in the
    // order they were made. Nothing goes out once the link is closed; a
    // request that cannot be made goes to on_boot_not_sent, never from
    // inside this call. Throws
    // std::logic_error without disk steps (no serial is taken), and what the
    // prepare step throws when it cannot start (the serial stays used,
    // nothing goes out).
    std::uint32_t scan_boot(std::string const& device_path);

    // The connected socket's descriptor, for the owner to ask the kernel
    // about its peer; -1 once closed.
    int native_socket() const { return socket && socket->is_open() ? socket->native_handle() : -1; }

    // What the engine reaches of the daemon's is known by trying it
    // (px_kp_probe.h): the first request of a link that needs a form is
    // preceded by the probe of it. Requests made while the probe runs wait
    // for it, in their order, and none of the owners' goes out while it
    // runs. The probe is bounded as a request of a 10 s scan time-out: an
    // engine that leaves it unanswered loses the link (EC_NO_KELPRA, saying
    // so), which the owner hears of as any lost link.
    static constexpr std::uint32_t probe_serials = px_kp_probe_t::serials;
    // A scan of `file`, which the daemon holds open (its fd): the request
    // goes out naming the descriptor by a form this engine was seen to
    // open, the handed places' binding while they are known to be reached,
    // else "/proc/<pid>/fd/<n>". A change on the way to var_lib_dir fails
    // no request: while the places are looked at again it goes by /proc's
    // form (probed first when not yet tried), or, where the engine opens
    // only the binding, waits until they are known again, at most
    // places_wait. The connector holds `file` until its answer.
    //
    // The answer is the file's only when it names the path handed and
    // carries the file's size (a report without a size only as an error
    // without a threat), and, handed through the places, only when they
    // have not moved since: any other is asked again (after the file's
    // size is taken again off the event loop), by the form that leads to
    // the file now, at most max_sends requests in all, then answered with
    // an error report (KP_FILE_BUSY when the file's size kept changing,
    // else KP_READ_ERROR) and a Warning that says why; never with another
    // file's verdict. "File not found" for the file the daemon holds, or
    // "Not a regular file" when it holds a regular one, is no verdict
    // either: the forms are probed again and the request goes by one that
    // has not failed it. The owner hears the answer with the file's path as
    // its object.
    //
    // With no form left the link fails with EC_NO_KELPRA and a reason that
    // says which (the engine cannot see the daemon's files, or does not
    // find those it is handed), logged at Error once per change.
    void scan_held(std::uint32_t serial, std::shared_ptr<px_file_t const> const& file);
    void scan_held(std::uint32_t serial, std::shared_ptr<px_file_t const> const& file, kp::Priority priority);
    static constexpr unsigned max_sends = 3;
    // The longest a held request waits for the handed places to be known
    // again; 30 s in the daemon, shorter in tests.
    static std::chrono::milliseconds places_wait;
    // A boot-record scan of the device held open as `fd`: as scan_boot,
    // the disk steps given "/proc/<pid>/fd/<fd>" (the daemon's own view of
    // it), the engine the descriptor by a form it opens; the owner hears
    // the report with `shown` for the path handed.
    std::uint32_t scan_boot_held(int fd, std::string const& shown);
    // Calls `then` from the event loop once the link knows whether the
    // engine reaches the handed places (probing them first when not yet
    // tried), never from inside this call. Not called once the link is
    // closed or failed.
    void when_places_known(std::function<void()> then);
    // Known, and the engine was not seen to reach the handed places:
    // cures are refused with blind_reason().
    bool places_known() const { return probe_.places_known(); }
    // Why a cure cannot be handed to this engine (a text for the client
    // and the log); empty when it can, or when nothing is known against it
    // (no handed places to try, or not tried yet).
    std::string blind_reason() const { return probe_.blind_reason(); }
    // The engine answered "not found" or "not a regular file" for a handed
    // place the daemon still held: it does not see them (its mount
    // namespace changed since the probe, say). Later cures on this link are
    // refused; the Error is logged as for a probe that found it so.
    void places_not_reached() { probe_.places_not_reached(); }
    // Whether the engine's process (the one that made its listening socket)
    // shares this process's mount namespace, as found at the connection:
    // used for the words of a refusal, never to decide one.
    px_peer_mounts_t const& engine_mounts() const { return probe_.engine_mounts(); }
    // What the engine is asked to read for the descriptor `fd` this
    // process holds, by the form the probe found it opens (the handed
    // places' binding, else "/proc/<pid>/fd/<n>"); empty when it opens
    // none, or before the probe has run.
    std::string descriptor_path(int fd) const { return probe_.descriptor_path(fd); }

    // What begins the link's log lines: "Kelpra 0x", the link's number in
    // hex (never its address) and ": ".
    std::string log_prefix() const override;

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override;

private:
    px_kp_connector_t(boost::asio::io_context& io, std::shared_ptr<boost::asio::local::stream_protocol::socket> connected);

    // What the link brought, in arrival order, until the owner hears of it.
    struct arrival_t
    {
        enum kind_t { REPORT, INFO, FAILURE, NOT_SENT };
        kind_t kind = REPORT;
        std::uint32_t serial = 0;
        qm::ScanReport report;
        kp::ScanFileInfo info;
        boost::system::error_code ec;
        std::string text;
        std::exception_ptr error;
        // A boot result of one of our requests: the device whose disk the
        // post-scan steps are for, and whether they are done.
        std::string post_scan_device;
        bool post_scan_done = true;
    };

    // Fails the link; the owner hears of it from the event loop.
    void fail(boost::system::error_code const& ec, std::string const& text);
    void send_file_request(std::uint32_t serial, std::string const& path);
    void send_file_message(kp::ClientMessage& message, std::uint32_t serial, std::string const& path);
    // px_kp_probe_t::link_t
    void send_probe(kp::ClientMessage& message, std::uint32_t serial, std::string const& path) override;
    bool usable() const override { return is_open() && !failed; }
    void probe_settled() override;
    std::shared_ptr<void> keep_alive() override { return shared_from_this(); }
    // Whether requests wait: the probe runs, or the handed places are
    // being looked at again.
    bool holding() const { return probe_.probing() || places_waiting_; }
    // Runs `step` now, or queues it until nothing holds requests (at the
    // front when it waited already).
    void after_hold(std::function<void()> step, bool again = false);
    // Runs the steps that waited, in order, while nothing holds them.
    void go_on();

    // A held file's request (px_kp_connector_held.cpp).
    struct held_t
    {
        std::shared_ptr<px_file_t const> file;
        // The template as it stood when the owner asked.
        kp::ClientMessage message;
        // How it went last: the path, its form, and the places' moves then.
        std::string sent;
        px_kp_probe_t::form_t form = px_kp_probe_t::form_t::fd_proc;
        std::uint64_t moves = 0;
        // The size its answer must carry, and whether the file's own size
        // was found changed.
        std::uint64_t size = 0;
        bool resized = false;
        // Forms that did not find the file, and requests sent.
        unsigned excluded = 0;
        unsigned sends = 0;
    };
    void go_held(std::uint32_t serial, bool again);
    void wait_places();
    void look_at_places_later();
    void on_places_timer();
    // An engine result for a held file: true when it is the file's (its
    // object is then the file's path), false when it is asked again or
    // failed instead.
    bool take_held_result(std::uint32_t serial, qm::ScanReport& report);
    void ask_again(std::uint32_t serial);
    // The progress of a held file names its path.
    void name_held_info(std::uint32_t serial, kp::ScanFileInfo& info) const;
    void no_form(unsigned excluded);
    void deliver_later();
    std::uint32_t start_boot(std::string const& device, int fd, std::string const& shown);
    void take_boot_list(std::uint32_t serial, std::string const& device, disk_list_t& disks,
                        std::exception_ptr const& error);
    void send_boot_request(std::uint32_t serial, std::string const& device, disk_list_t& disks,
                           std::exception_ptr error);
    void not_sent(std::uint32_t serial, std::exception_ptr const& error);
    void arrive(arrival_t arrival);
    void deliver_arrivals();
    void post_scan(arrival_t& result);
    void after_pause(std::function<void()> then);
    void post_scan_done();
    // A file result's serial leaves the requests in flight; false when it
    // was not there (the first such answer of the link is logged).
    bool take_in_flight(std::uint32_t serial);
    void arm_answer_timer(std::chrono::steady_clock::time_point deadline);
    void on_answer_timer();

    // Engine answers of at most this many bytes are parsed into answer_.
    static constexpr int reused_answer_limit = 4096;

    // The link's number in this process, for its log lines; never reused.
    std::uint64_t const number_;
    std::uint32_t next_serial = 1;
    kp::ServerMessage answer_;
    kp::ClientMessage file_request;
    kp::ClientMessage boot_request;
    delegate* owner_delegate = nullptr;
    disk_ops_t disk_ops;
    // Each boot request still waiting for its result, by serial: the
    // device whose disk is flushed and re-read after the scan (the one that
    // was asked for, whatever the answer names), and for a held device the
    // path handed and the one its owner knows it by.
    struct boot_t
    {
        std::string device;
        std::string sent;
        std::string shown;
    };
    std::map<std::uint32_t, boot_t> boot_devices;
    std::deque<arrival_t> arrivals;
    bool post_scan_running = false;
    // The link failed; the failure waits in `arrivals` behind a boot result.
    bool failed = false;
    boost::asio::steady_timer pause_timer;
    // File requests waiting for their result: when each is given up, and
    // after how many milliseconds.
    struct in_flight_t
    {
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t limit_ms = 0;
    };
    boost::unordered_flat_map<std::uint32_t, in_flight_t> in_flight;
    boost::asio::steady_timer answer_timer;
    // When answer_timer fires; the time point's maximum while it is idle.
    std::chrono::steady_clock::time_point answer_timer_at = std::chrono::steady_clock::time_point::max();
    bool stray_logged = false;
    // The descriptor of each held boot request not sent yet, and the path
    // its owner knows it by, by serial.
    std::map<std::uint32_t, std::pair<int, std::string>> boot_fds_;
    px_kp_probe_t probe_;
    // Held file requests until their answer.
    std::unordered_map<std::uint32_t, held_t> held_;
    // Steps waiting while requests are held, in order.
    std::deque<std::function<void()>> held_back_;
    // The handed places are being looked at again: held requests wait.
    bool places_waiting_ = false;
    std::chrono::steady_clock::time_point places_deadline_;
    boost::asio::steady_timer places_timer_;
    // A delivery to the owner is posted.
    bool delivery_posted_ = false;
};
