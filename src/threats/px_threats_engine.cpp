// The threats engine and its client connections.
#include "threats/px_threats_engine.h"

#include <ctime>
#include <sstream>
#include <utility>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "threats/px_threats_service.h"

using namespace px_threats;

// Each connection pairs one client's state with the service that all connections of an engine
// share. Registering a threat touches only the client's own state and returns a temporary id;
// operation and sync requests, which take a threat id, go on to the service, as do subscriptions
// and acknowledgements. Those two requests and neutralize pass the state as a shared pointer, so
// it can outlast the connection, while the other calls lend a reference. The engine starts the
// service once built and shuts it down when destroyed.
class px_threats_engine_t::impl_t : public service_t
{
public:
    using service_t::service_t;
};

namespace {

// One client's connection: its state lives as long as the connection or an
// operation of the client still running.
class connection_t : public px_threats_connection_t
{
public:
    connection_t(std::shared_ptr<service_t> service, std::weak_ptr<client_t> link)
        : service_(std::move(service))
        , client_(std::make_shared<client_state_t>(std::move(link)))
    {
        // A new client begins on the connected list, the same one unsubscribe_from_threats returns
        // it to, so it gets on the subscribers' side only by asking.
        service_->move_to(*client_, px_client_list_t::connected);
        debug("created");
    }

    ~connection_t() override
    {
        // The service lets go of the client first, while the state is still whole. The link is
        // cleared next because a running operation may keep the state after this object is gone,
        // and locking the link then yields null.
        service_->leave(*client_);
        client_->link.reset();
        // Its operations that wait go, and give their places back.
        client_->drop_ops();
        // Gives up only this connection's share; the state itself goes with its last holder.
        client_.reset();
        debug("destroyed");
    }

    void subscribe_to_threats() override
    {
        debug("subscribe_to_threats");
        service_->subscribe_to_threats(*client_);
    }

    void unsubscribe_from_threats() override
    {
        debug("unsubscribe_from_threats");
        service_->move_to(*client_, px_client_list_t::connected);
    }

    void my_threat_notification(std::int64_t history_id) override
    {
        debug("my_threat_notification: history_id=" + std::to_string(history_id));
        service_->acknowledge(*client_, history_id);
    }

    std::int64_t register_threat(qm::ScanReport const& report, std::uint64_t st_dev, std::uint64_t st_ino,
                                 boost::optional<std::uint32_t> task_id) override;

    // Counts both the threats registered but not yet taken up and the operations.
    std::uint64_t held_bytes() const override { return client_->pending_bytes() + client_->op_bytes(); }

    void op_request(std::uint32_t serial, std::int64_t threat_id, qm::ThreatOp op, qm::Application origin,
                    std::int32_t pid, std::string const& token, bool shell_trace, std::uint32_t uid) override
    {
        // The level is tested before the text is built, so a request costs no string work when
        // debug logging is off. Of the token only its presence is logged, not its content.
        if (debugging())
            debug("op_request: serial=" + std::to_string(serial) + " threat_id=" + std::to_string(threat_id) +
                  " op=" + nb_enum_text<qm::ThreatOp>(op) + " origin=" + nb_enum_text<qm::Application>(origin) +
                  " pid=" + std::to_string(pid) + (token.empty() ? "" : " +token") +
                  " shell_trace=" + (shell_trace ? "1" : "0") + " uid=" + std::to_string(uid));
        service_->op_request(client_, serial, threat_id, op, origin, pid, token, shell_trace, uid);
    }

    void sync_request(std::uint32_t serial, std::int64_t threat_id, qm::Application origin,
                      std::int32_t pid, std::uint32_t uid) override
    {
        if (debugging())
            debug("sync_request: serial=" + std::to_string(serial) + " threat_id=" + std::to_string(threat_id) +
                  " origin=" + nb_enum_text<qm::Application>(origin) + " pid=" + std::to_string(pid) +
                  " uid=" + std::to_string(uid));
        service_->sync_request(client_, serial, threat_id, origin, pid, uid);
    }

    // Takes the report and the file's device and inode directly, so no register_threat call has to
    // come first.
    void neutralize(qm::ThreatOp op, qm::ScanReport const& report, std::uint64_t st_dev, std::uint64_t st_ino,
                    qm::Application origin, std::int32_t pid, std::uint32_t uid, px_hash_set_t hashes) override
    {
        if (debugging())
            debug("neutralize: " + nb_log_quoted(report.object()) + " op=" + nb_enum_text<qm::ThreatOp>(op) +
                  " dev=" + std::to_string(st_dev) + " ino=" + std::to_string(st_ino) +
                  " origin=" + nb_enum_text<qm::Application>(origin) + " pid=" + std::to_string(pid) +
                  " uid=" + std::to_string(uid) + (hashes.sha1.empty() ? "" : " +sha1") +
                  (hashes.sha256.empty() ? "" : " +sha256"));
        service_->neutralize(client_, op, report, st_dev, st_ino, origin, pid, uid, hashes);
    }

private:
    static bool debugging() { return nb_log_threshold <= NB_LOG_DEBUG; }

    void debug(std::string const& text) const
    {
        // Tested again here for the callers that pass a short text without asking first.
        if (!debugging())
            return;
        std::ostringstream s;
        // The object's address tells apart the lines of connections that are open together.
        s << "Threats connection " << static_cast<void const*>(this) << ": " << text;
        nb_log(NB_LOG_DEBUG, s.str());
    }

    // Shared ownership: the service object stays valid for this connection even after the engine
    // that made it is destroyed.
    std::shared_ptr<service_t> service_;
    client_ptr_t client_;
};

// The threat waits, unprepared, for the client's operation or sync request.
std::int64_t connection_t::register_threat(qm::ScanReport const& report, std::uint64_t st_dev,
                                           std::uint64_t st_ino, boost::optional<std::uint32_t> task_id)
{
    if (debugging())
        debug("register_threat: " + nb_log_quoted(report.object()) + " dev=" + std::to_string(st_dev) +
              " ino=" + std::to_string(st_ino) + (task_id ? " task_id=" + std::to_string(*task_id) : ""));
    // Temporary ids count downwards: if the counter stands at -5, this threat gets -5 and the next
    // one -6.
    std::int64_t const id = client_->next_temporary_id;
    auto threat = std::make_shared<px_threat_t>(id, static_cast<std::int64_t>(std::time(nullptr)), st_dev, st_ino,
                                                report);
    if (debugging())
        nb_log(NB_LOG_DEBUG, "Threats: register_threat: threat_id=" + std::to_string(id));
    // Task id 0 is a value like any other, so has_task, not the number, says whether there is a
    // task; the database leaves task_id NULL without it.
    if (task_id) {
        threat->has_task = true;
        threat->task_id = *task_id;
    }
    client_->add_pending(threat);
    if (threat->has_task)
        client_->tracker.add_threat(threat->task_id, id);
    // Moved on only after the threat is in the pending set, so an add_pending that throws uses up
    // no id.
    --client_->next_temporary_id;
    return id;
}

} // namespace

px_threats_engine_t::px_threats_engine_t(boost::asio::io_context& io, std::shared_ptr<delegate_t> delegate)
    : impl_(std::make_shared<impl_t>(io, std::move(delegate)))
{
    impl_->start();
}

// An explicit shutdown is needed because connections may still hold the service, and dropping
// impl_ alone would not end it.
px_threats_engine_t::~px_threats_engine_t() { impl_->shutdown(); }

std::unique_ptr<px_threats_connection_t> px_threats_engine_t::create_connection(
    std::weak_ptr<client_t> const& client)
{
    return std::make_unique<connection_t>(impl_, client);
}

std::unique_ptr<px_threats_connection_lorvik_t> px_threats_engine_t::create_lorvik_connection(
    std::weak_ptr<px_threats_connection_lorvik_t::delegate_t> const& link)
{
    return make_lorvik_connection(impl_, link);
}
