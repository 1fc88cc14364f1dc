// The monitor link: the daemon's one connection to its configuration daemon,
// on the socket inherited at start. Over it the daemon asks for and applies
// its configuration, reports information and statistics, creates client
// sockets on request, and looks up the engine's, the cloud daemon's and the
// mesh daemon's socket paths and the owners of client tokens. Any failure of
// the link or any message that cannot be handled ends the daemon (status 1).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "framework/nb_ipc_link.h"
#include "morvad_pellax_ipc.pb.h"
#include "pellax_appstat.pb.h"
#include "trelk_channel.pb.h"

class px_inventory_t;

class px_morvad_tie_t : public std::enable_shared_from_this<px_morvad_tie_t>, public nb_ipc_link_t
{
public:
    // Error (category "qm.Error") or success, and the socket path.
    using socket_callback_t =
        std::function<void(boost::system::error_code const&, boost::filesystem::path const&)>;
    // The application the token was issued to, or none when it is not valid.
    using token_callback_t = std::function<void(boost::optional<qm::Application> const&)>;

    // Make the listening sockets the configuration daemon asks for: a
    // client socket of a uid (CREATE_SOCKET_REQUEST) and the storage
    // monitor's (CREATE_LORVIK_SOCKET_REQUEST). Each returns the socket's
    // path or throws.
    struct socket_factories_t
    {
        std::function<boost::filesystem::path(std::uint32_t uid)> client;
        std::function<boost::filesystem::path()> lorvik;
    };

    // Adopts the inherited connected descriptor and starts reading. Throws
    // boost::system::system_error ("assign") when it cannot be registered.
    static std::shared_ptr<px_morvad_tie_t> create(px_inventory_t& inventory, int fd,
                                                   socket_factories_t factories);

    ~px_morvad_tie_t() override;

    void get_config_request();
    void my_stat_notification(qm::PellaxAppStat const& stat);

    // Lookups. Callers of one kind (per token, per mesh channel) that wait at
    // the same time share one request and one answer; callbacks run on the
    // event loop while the answer is handled, never inside the call.
    void async_get_kp(socket_callback_t callback);
    void async_get_aurven(socket_callback_t callback);
    void async_get_trelk(qm::TrelkChannel channel, socket_callback_t callback);
    void async_check_token(std::string const& token, token_callback_t callback);

private:
    px_morvad_tie_t(px_inventory_t& inventory, socket_factories_t factories);

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override;

    // Handlers throw a boost::system::error_code ("qm.Error") for a bad message.
    void dispatch(qm::Morvad2PellaxMessage& message);
    void on_get_config_response(qm::Morvad2PellaxMessage& message);
    void on_create_socket_request(qm::Morvad2PellaxMessage const& message);
    void on_get_kp_response(qm::Morvad2PellaxMessage const& message);
    void on_appinfo_notification(qm::Morvad2PellaxMessage const& message);
    void on_check_token_response(qm::Morvad2PellaxMessage const& message);
    void on_get_trelk_response(qm::Morvad2PellaxMessage const& message);
    void on_create_lorvik_socket_request(qm::Morvad2PellaxMessage const& message);
    void on_get_aurven_response(qm::Morvad2PellaxMessage const& message);

    void send(qm::Pellax2MorvadMessage const& message);
    static void answer_waiters(std::deque<socket_callback_t>& waiters,
                               qm::Morvad2PellaxMessage const& message);

    px_inventory_t& inventory_;
    socket_factories_t factories_;
    bool configured_ = false;
    std::deque<std::unique_ptr<qm::Morvad2PellaxMessage>> queued_requests_;
    std::deque<socket_callback_t> kp_waiters_;
    std::multimap<std::string, token_callback_t> token_waiters_;
    std::multimap<qm::TrelkChannel, socket_callback_t> trelk_waiters_;
    std::deque<socket_callback_t> aurven_waiters_;
};
