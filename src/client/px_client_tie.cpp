#include "client/px_client_tie.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "core/px_stat_collector.h"
#include "flow/px_flow_cmds.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "quarantine/px_quarantine_engine.h"
#include "threats/px_threats_engine.h"

namespace {

// The number of the last link started in this process.
std::uint32_t link_counter = 0;

std::string hex(std::uint32_t n)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[n % 16]);
        n /= 16;
    } while (n != 0);
    return text;
}

} // namespace

std::shared_ptr<px_client_tie_t> px_client_tie_t::create(px_inventory_t& registry, std::uint32_t uid,
                                                         std::shared_ptr<socket_t> const& socket)
{
    std::shared_ptr<px_client_tie_t> link(new px_client_tie_t(registry, uid));
    link->start(socket);
    return link;
}

px_client_tie_t::px_client_tie_t(px_inventory_t& registry, std::uint32_t uid)
    : nb_ipc_link_t(nb_ipc_max_message_size), registry_(registry), uid_(uid)
    , list_dir_(new px_list_dir_t(registry.io, max_message_size))
    , disk_lister_(new px_disk_lister_t(registry.io))
    , client_scan_(registry)
{
}

px_client_tie_t::~px_client_tie_t() = default;

void px_client_tie_t::start(std::shared_ptr<socket_t> const& socket)
{
    prefix_ = "Client 0x" + hex(++link_counter);
    debug("Created");
    threats_ = registry_.threats_engine->create_connection(
        std::weak_ptr<px_threats_connection_t::delegate_t>(shared_from_this()));
    quarantine_ = registry_.quarantine_engine->create_connection(
        std::weak_ptr<px_quarantine_connection_t::delegate_t>(shared_from_this()));
    flows_.reset(new px_flow_cmds_t(*this));
    this->socket = socket;
    async_read_message();
    // At shutdown every link still up is torn down before the registry's
    // components go.
    stop_connection_ = registry_.connect_stop([this] { disconnect(); });
    counted_ = true;
    px_client_count_signal(1);
}

bool px_client_tie_t::debug_ipc() const
{
    return registry_.config.debug_client_ipc();
}

void px_client_tie_t::debug(std::string const& text) const
{
    if (nb_log_threshold <= NB_LOG_DEBUG && debug_ipc())
        nb_log(NB_LOG_DEBUG, prefix_ + " " + text);
}

void px_client_tie_t::warning(std::string const& text) const
{
    if (nb_log_threshold <= NB_LOG_WARNING)
        nb_log(NB_LOG_WARNING, prefix_ + ": " + text);
}

std::shared_ptr<nb_ipc_link_t> px_client_tie_t::shared_link()
{
    return shared_from_this();
}

void px_client_tie_t::send(px::ServerMessage const& message)
{
    if (torn_down_ || !is_open())
        return;
    async_send_message(message);
    if (queued_bytes() > max_queued_bytes)
        close_as_too_slow();
}

void px_client_tie_t::send_frames(nb_ipc_buffer_t& frames)
{
    if (torn_down_ || !is_open())
        return;
    async_send_frames(frames);
    if (queued_bytes() > max_queued_bytes)
        close_as_too_slow();
}

void px_client_tie_t::close_as_too_slow()
{
    warning("Client does not read its answers, " + std::to_string(queued_bytes())
            + " bytes wait; closing the link");
    try {
        close();
    } catch (std::exception const& e) {
        warning(nb_exception_text(e));
    }
    boost::asio::post(registry_.io, [self = shared_from_this()] { self->disconnect(); });
}

void px_client_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    try {
        px::ClientMessage message;
        // The complete parse: a required field missing anywhere (a tag outside
        // its enum included) fails it, and the library logs which one.
        if (!message.ParseFromZeroCopyStream(&input))
            throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT));
        dispatch(message);
    } catch (std::exception const& e) {
        fail(e);
    }
}

void px_client_tie_t::fail(std::exception const& e)
{
    if (torn_down_)
        return;
    warning(nb_exception_text(e));
    on_error(nb_exception_to_error_code(e));
}

void px_client_tie_t::on_error(boost::system::error_code const& ec)
{
    if (ec == boost::asio::error::eof)
        debug("Disconnected");
    else
        warning(ec.message());
    disconnect();
}

void px_client_tie_t::disconnect()
{
    if (torn_down_)
        return;
    torn_down_ = true;
    stop_connection_.disconnect();
    // The client's tasks end with it (their engine links close with them).
    client_scan_.interrupt_all(qm::EC_LINK_DISCONNECTED);
    if (counted_)
        px_client_count_signal(-1);
    try {
        close();
    } catch (std::exception const& e) {
        warning(nb_exception_text(e));
    }
    if (nexus_) {
        nexus_->detach();
        nexus_.reset();
    }
    if (flows_)
        flows_->stop();
    proxy_.stop();
    quarantine_.reset();
    threats_.reset();
    list_dir_->stop();
    disk_lister_->stop();
    debug("Destroyed");
}
