#include "threats/px_threats_engine.h"

#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "threats/px_threats_store.h"

using client_t = px_threats_connection_t::delegate_t;

// Answers on the next turn of the event loop, while both the connection and
// its client still exist.
class px_threats_engine_t::connection_t : public px_threats_connection_t
{
public:
    connection_t(px_threats_engine_t& engine, std::weak_ptr<client_t> client)
        : engine_(engine), client_(std::move(client)), alive_(std::make_shared<char>())
    {
    }

    ~connection_t() override
    {
        if (nb_log_threshold <= NB_LOG_DEBUG) {
            std::ostringstream s;
            s << "Threats connection " << static_cast<void const*>(this) << ": destroyed";
            nb_log(NB_LOG_DEBUG, s.str());
        }
    }

    void subscribe_to_threats() override
    {
        later([](client_t& d) { d.threats_alarm(not_ready()); });
    }

    void unsubscribe_from_threats() override {}

    void my_threat_notification(std::int64_t) override {}

    std::int64_t register_threat(qm::ScanReport const&, std::uint64_t, std::uint64_t,
                                 boost::optional<std::uint32_t>) override
    {
        return engine_.next_temporary_id_--;
    }

    void op_request(std::uint32_t serial, std::int64_t, qm::ThreatOp, qm::Application, std::int32_t,
                    std::string const&, bool, std::uint32_t) override
    {
        later([serial](client_t& d) { d.threats_op_response(not_ready(), serial, boost::none); });
    }

    void sync_request(std::uint32_t serial, std::int64_t, qm::Application, std::int32_t) override
    {
        later([serial](client_t& d) { d.threat_sync_response(not_ready(), serial, 0); });
    }

    void neutralize(qm::ThreatOp, qm::ScanReport const& report, std::uint64_t, std::uint64_t,
                    qm::Application, std::int32_t, std::uint32_t, px_hash_set_t) override
    {
        later([path = report.object()](client_t& d) { d.path_threat_handled(path); });
    }

private:
    static boost::system::error_code not_ready() { return qm::make_error_code(qm::EC_NOT_READY); }

    template <class F>
    void later(F call)
    {
        boost::asio::post(engine_.io_, [alive = std::weak_ptr<char>(alive_), client = client_, call] {
            if (alive.expired())
                return;
            if (auto d = client.lock())
                call(*d);
        });
    }

    px_threats_engine_t& engine_;
    std::weak_ptr<client_t> client_;
    std::shared_ptr<char> alive_;
};

// A broken database: the store has dropped it; ask for a new one.
class px_threats_engine_t::store_delegate_t : public px_threats_store_t::delegate_t
{
public:
    explicit store_delegate_t(px_threats_engine_t& engine) : engine_(engine) {}

    void on_database_error(boost::system::error_code const&) override
    {
        engine_.dbpath_.clear();
        engine_.request_database();
    }

private:
    px_threats_engine_t& engine_;
};

px_threats_engine_t::px_threats_engine_t(boost::asio::io_context& io, std::shared_ptr<delegate_t> delegate)
    : io_(io)
    , delegate_(std::move(delegate))
    , store_delegate_(std::make_unique<store_delegate_t>(*this))
    , store_(std::make_unique<px_threats_store_t>(io, store_delegate_.get()))
    , alive_(std::make_shared<char>())
{
    request_database();
}

px_threats_engine_t::~px_threats_engine_t()
{
    store_->stop();
    if (delegate_)
        delegate_->stop();
}

void px_threats_engine_t::request_database()
{
    if (!delegate_)
        return;
    std::weak_ptr<char> alive = alive_;
    delegate_->async_get_database(
        [this, alive](std::string const& path, std::shared_ptr<px_threats_data_base_t> const& database) {
            if (alive.expired())
                return;
            dbpath_ = path;
            store_->use_database(database);
        });
}

std::unique_ptr<px_threats_connection_t> px_threats_engine_t::create_connection(
    std::weak_ptr<client_t> const& client)
{
    return std::make_unique<connection_t>(*this, client);
}
