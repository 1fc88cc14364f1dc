#include "quarantine/px_quarantine_engine.h"

#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"

using delegate_t = px_quarantine_connection_t::delegate_t;

// Answers on the next turn of the event loop, while both the connection and
// its client still exist.
class px_quarantine_engine_t::connection_t : public px_quarantine_connection_t
{
public:
    connection_t(boost::asio::io_context& io, std::weak_ptr<delegate_t> client)
        : io_(io), client_(std::move(client)), alive_(std::make_shared<char>())
    {
    }

    ~connection_t() override
    {
        if (nb_log_threshold <= NB_LOG_DEBUG) {
            std::ostringstream s;
            s << "Quarantine connection " << static_cast<void const*>(this) << ": destroyed";
            nb_log(NB_LOG_DEBUG, s.str());
        }
    }

    void discovery_quarantine_request(std::vector<std::string> const&) override
    {
        later([](delegate_t& d) { d.discovery_quarantine_response(not_ready(), {}); });
    }

    void subscribe_to_quarantine() override
    {
        later([](delegate_t& d) { d.quarantine_alarm(not_ready()); });
    }

    void unsubscribe_from_quarantine() override {}

    void quarantine_op_request(std::uint32_t serial, qm::QEntryAction, std::int64_t,
                               std::string const&, std::string const&, std::uint32_t) override
    {
        later([serial](delegate_t& d) { d.quarantine_op_response(serial, not_ready(), boost::none); });
    }

    void quarantine_lock_request(std::uint32_t serial, std::int64_t) override
    {
        later([serial](delegate_t& d) { d.quarantine_lock_response(serial, not_ready(), std::string()); });
    }

    void quarantine_unlock_request(std::uint32_t, std::int64_t) override {}

private:
    static boost::system::error_code not_ready() { return qm::make_error_code(qm::EC_NOT_READY); }

    template <class F>
    void later(F call)
    {
        boost::asio::post(io_, [alive = std::weak_ptr<char>(alive_), client = client_, call] {
            if (alive.expired())
                return;
            if (auto d = client.lock())
                call(*d);
        });
    }

    boost::asio::io_context& io_;
    std::weak_ptr<delegate_t> client_;
    std::shared_ptr<char> alive_;
};

px_quarantine_engine_delegate_t::px_quarantine_engine_delegate_t(px_inventory_t&) {}

px_quarantine_engine_delegate_t::~px_quarantine_engine_delegate_t() = default;

px_quarantine_engine_t::px_quarantine_engine_t(boost::asio::io_context& io, std::shared_ptr<px_quarantine_engine_delegate_t> delegate)
    : io_(io), delegate_(std::move(delegate))
{
}

px_quarantine_engine_t::~px_quarantine_engine_t() = default;

std::unique_ptr<px_quarantine_connection_t> px_quarantine_engine_t::create_connection(
    std::weak_ptr<delegate_t> const& client)
{
    return std::make_unique<connection_t>(io_, client);
}
