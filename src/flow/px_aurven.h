// Cloud daemon client.
//
// px_aurven_t answers one question for the scan pipeline: is a file with this
// SHA-1 known to the cloud as clean, as malicious, or not at all. It also tells
// the cloud daemon about threats the engine found. The link is made on demand,
// at the first request, to the socket path that the configuration daemon gives
// for GET_AURVEN_REQUEST. A failed lookup, a failed connect or a lost link
// makes the client unavailable for 5 s; while unavailable, questions are
// answered unknown on the next turn of the event loop and detections are
// dropped. Answers reach every listener through four signals keyed by the raw
// SHA-1.
//
// Everything runs on the event-loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "aurven_client_ipc.pb.h"
#include "error.pb.h"
#include "framework/nb_ipc_link.h"
#include "scan/px_cloud_lookup.h"
#include "scan_report.pb.h"

class px_inventory_t;
class px_config_t;

// Upper-case hex text of raw digest bytes ("00ABFF" for 00 AB FF).
std::string px_sha1_to_hex(std::string const& raw);
// The raw bytes of hex text made by px_sha1_to_hex (either case accepted).
// Throws boost::algorithm::hex_decode_error on text that is not hex.
std::string px_sha1_from_hex(std::string const& hex);

// The message link to the cloud daemon.
class px_aurven_tie_t : public std::enable_shared_from_this<px_aurven_tie_t>, public nb_ipc_link_t
{
public:
    // Implemented by the owner of the link. SHA-1 values are hex text here.
    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;
        // CHECK_FILE_RESPONSE with result 0 and no virus.
        virtual void on_clean(std::string const& sha1_hex) = 0;
        // CHECK_FILE_RESPONSE with EC_RECORD_NOT_FOUND.
        virtual void on_unknown(std::string const& sha1_hex) = 0;
        // CHECK_FILE_RESPONSE with result 0 and a virus.
        virtual void on_virus(std::string const& sha1_hex, qm::Virus const& virus) = 0;
        // Any other answer to a question, including one without a verdict.
        virtual void on_error(std::string const& sha1_hex) = 0;
        // The link failed or a received message was refused.
        virtual void on_disconnected(std::exception_ptr const& error) = 0;
    };

    // Connects synchronously and starts reading. Throws
    // boost::system::system_error (ENAMETOOLONG) for a path of 108 bytes or
    // more and boost::filesystem::filesystem_error ("connect", the path) when
    // the socket cannot be opened or connected.
    static std::shared_ptr<px_aurven_tie_t> create(boost::asio::io_context& io,
                                                   boost::filesystem::path const& socket_path);

    ~px_aurven_tie_t() override;

    // Set right after create, in the same turn of the event loop.
    void set_delegate(delegate_t* d) { delegate_ = d; }

    // CHECK_FILE_REQUEST with the next serial (from 1 on this link). The
    // second form takes the file's fields over instead of copying them.
    void check_file(au::File const& file);
    void check_file(au::File&& file);
    // DETECT_NOTIFICATION; no serial, no answer.
    void notify_detect(au::Detect const& detect);

    // Number of questions still waiting for their answer.
    std::size_t pending_count() const { return pending_.size(); }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override;

private:
    explicit px_aurven_tie_t(std::shared_ptr<boost::asio::local::stream_protocol::socket> connected);

    void handle_message(google::protobuf::io::ZeroCopyInputStream& input);
    void on_check_file_response(au::ServerMessage const& message);

    delegate_t* delegate_ = nullptr;
    std::uint32_t serial_ = 0;
    std::map<std::uint32_t, std::string> pending_;
};

class px_aurven_t : public px_aurven_tie_t::delegate_t, public px_cloud_lookup_t
{
public:
    explicit px_aurven_t(px_inventory_t& inventory);
    ~px_aurven_t() override;

    px_aurven_t(px_aurven_t const&) = delete;
    px_aurven_t& operator=(px_aurven_t const&) = delete;

    // use_cloud is on and no failure is standing (whether or not a link exists).
    bool is_available() const;

    // How long the client stays unavailable after a failed lookup or a lost
    // link; tests shorten it.
    std::chrono::milliseconds reconnect_delay{5000};

    // Asks about one file: raw SHA-1, path, size (low 32 bits), source URL
    // (empty when unknown).
    void check_file(std::string const& sha1, std::string const& path, std::uint32_t size,
                    std::string const& source_url);
    // Announces a threat the engine found; dropped while unavailable.
    void notify_detect(qm::Application origin, qm::Virus const& virus, std::string const& sha1,
                       std::string const& path, std::uint32_t size, std::string const& source_url);

    // px_cloud_lookup_t: is_available, check_file and notify_detect without
    // a source URL. The answers come on the lookup's four signals.
    bool lookup_available() const override { return is_available(); }
    void lookup(std::string const& sha1, std::string const& path, std::uint32_t size) override
    {
        check_file(sha1, path, size, std::string());
    }
    void tell_detect(qm::Application origin, qm::Virus const& virus, std::string const& sha1,
                     std::string const& path, std::uint32_t size) override
    {
        notify_detect(origin, virus, sha1, path, size, std::string());
    }

    // px_aurven_tie_t::delegate_t, called by the link only.
    void on_clean(std::string const& sha1_hex) override;
    void on_unknown(std::string const& sha1_hex) override;
    void on_virus(std::string const& sha1_hex, qm::Virus const& virus) override;
    void on_error(std::string const& sha1_hex) override;
    void on_disconnected(std::exception_ptr const& error) override;

private:
    void connect();
    void on_socket_path(boost::system::error_code const& ec, boost::filesystem::path const& path);
    // Queued checks answered unknown, queued detections dropped, retry later.
    void fail_lookup(qm::ErrorCode code);
    void schedule_reconnect(qm::ErrorCode code);
    void on_timer(boost::system::error_code const& ec);
    void close_link();
    void on_config(px_config_t const& config);

    px_inventory_t& registry_;
    std::shared_ptr<px_aurven_tie_t> link_;
    std::int32_t standing_error_ = 0;
    std::deque<au::File> queued_checks_;
    std::deque<au::Detect> queued_detections_;
    bool connecting_ = false;
    boost::asio::steady_timer reconnect_timer_;
    boost::signals2::scoped_connection config_connection_;
};
