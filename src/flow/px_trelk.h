// Mesh daemon client.
//
// px_trelk_t takes lookups (ask) and clean reports (report_clean) from the
// scan pipeline, obtains the socket path of the mesh daemon's file channel
// from the configuration daemon, keeps the link, queues work while there is
// none, retries, and broadcasts clean answers on its clean signal. Both entries
// act only while px_config_t::use_trelk answers true, which it never does in
// this daemon: the client is built, offers its signal, and stays idle.
//
// px_trelk_file_t is the link to the file channel; every frame in either
// direction holds one tk.channel.file.Post.
//
// Everything runs on the event-loop thread.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/system/error_code.hpp>

#include "framework/nb_ipc_link.h"
#include "scan/px_cloud_lookup.h"
#include "tk/channel/file/protocol.pb.h"

class px_inventory_t;

class px_trelk_file_t : public std::enable_shared_from_this<px_trelk_file_t>, public nb_ipc_link_t
{
public:
    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;
        // The mesh daemon knows the SHA-1 (raw bytes) as clean.
        virtual void on_clean(std::string const& sha1) = 0;
        // The link failed or a received post was refused.
        virtual void on_disconnected(std::exception_ptr const& error) = 0;
    };

    // Connects synchronously on the registry's event loop and starts reading.
    // Throws boost::system::system_error (ENAMETOOLONG) for a path longer than
    // 107 bytes and boost::filesystem::filesystem_error ("connect", the path)
    // when the connection fails.
    static std::shared_ptr<px_trelk_file_t> create(px_inventory_t& inventory,
                                                   boost::filesystem::path const& socket_path);

    explicit px_trelk_file_t(px_inventory_t& inventory);
    ~px_trelk_file_t() override;

    void set_delegate(delegate_t* d) { delegate_ = d; }

    // Gathers the SHA-1 into the Ask sent at the end of this turn of the loop.
    void ask(std::string const& sha1);
    // Sends a Clean post at once once the mesh daemon asked for them;
    // dropped otherwise.
    void report_clean(std::string const& sha1, std::string const& fingerprint);

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override;

private:
    void handle_message(google::protobuf::io::ZeroCopyInputStream& input);
    void on_answer(tk::channel::file::Answer const& answer);
    void on_extensions(tk::channel::file::Extensions const& extensions);
    void flush_asks();

    boost::asio::io_context& io_;
    delegate_t* delegate_ = nullptr;
    std::string fingerprint_;
    bool report_clean_ = false;
    tk::channel::file::Post pending_post_;
    boost::signals2::scoped_connection fingerprint_connection_;
};

class px_trelk_t : public px_trelk_file_t::delegate_t, public px_cloud_lookup_t
{
public:
    explicit px_trelk_t(px_inventory_t& inventory);
    ~px_trelk_t() override;

    px_trelk_t(px_trelk_t const&) = delete;
    px_trelk_t& operator=(px_trelk_t const&) = delete;

    // Asks the mesh daemon about one raw SHA-1.
    void ask(std::string const& sha1);
    // Tells the mesh daemon the engine found the file clean under `fingerprint`.
    void report_clean(std::string const& sha1, std::string const& fingerprint);

    // px_trelk_file_t::delegate_t, called by the link only.
    void on_clean(std::string const& sha1) override;
    void on_disconnected(std::exception_ptr const& error) override;

    // px_cloud_lookup_t: available while px_config_t::use_trelk answers
    // true; a lookup is ask, and detections are not the mesh daemon's. Only
    // clean_signal is ever emitted, with a raw SHA-1 the mesh daemon
    // reported clean.
    bool lookup_available() const override;
    void lookup(std::string const& sha1, std::string const&, std::uint32_t) override { ask(sha1); }
    void tell_detect(qm::Application, qm::Virus const&, std::string const&, std::string const&,
                     std::uint32_t) override
    {
    }

private:
    void connect();
    void on_channel_path(boost::system::error_code const& ec, boost::filesystem::path const& path);
    void fail_channel();
    void on_retry_timer(boost::system::error_code const& ec);
    void clear_queues();
    void close_link();

    px_inventory_t& registry_;
    std::shared_ptr<px_trelk_file_t> link_;
    std::deque<std::string> pending_asks_;
    std::deque<std::pair<std::string, std::string>> pending_clean_reports_;
    bool requesting_ = false;
    boost::asio::steady_timer retry_timer_;
};
