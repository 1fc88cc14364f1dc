// Inside the quarantine engine: the state of the network-storage monitor's
// connections, the synchronisations that wait for it and the entry
// operations forwarded to it. Not for use outside px_quarantine_engine*.cpp.
//
// One connection is current: a newer one replaces it, and the replaced one's
// waiting requests fail with ECANCELED. A connection becomes synchronising
// at its first synchronisation (or when it connects while clients are
// subscribed); from then on it is told the path of every database opened.
// Synchronisations wait in the order asked, each answered by the monitor's
// next QUARANTINE_DB_SYNCED. A waiting synchronisation or forwarded
// operation is answered once: by the
// monitor, by a failure of its connection, or, when the monitor is silent
// for px_wait_limit(), with ECANCELED and a Warning; the monitor's late
// answer is then dropped.
//
// Threads: event loop only. References: `io` outlives the object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "quarantine/px_quarantine_connection.h"
#include "quarantine/px_quarantine_connection_lorvik.h"

class px_quarantine_lorvik_t
{
public:
    using link_t = px_quarantine_connection_lorvik_t::delegate_t;
    using client_t = px_quarantine_connection_t::delegate_t;
    // Answers the requester of a synchronisation: success once the monitor
    // has synchronised, else the failure.
    using answer_t = std::function<void(boost::system::error_code const&)>;

    struct state_t;

    explicit px_quarantine_lorvik_t(boost::asio::io_context& io);
    ~px_quarantine_lorvik_t();
    px_quarantine_lorvik_t(px_quarantine_lorvik_t const&) = delete;
    px_quarantine_lorvik_t& operator=(px_quarantine_lorvik_t const&) = delete;

    // A new connection's state, now the current one.
    std::shared_ptr<state_t> attach(std::weak_ptr<link_t> const& link);
    // The connection went: when current, its requests fail with ECANCELED
    // and no monitor is current.
    void detach(state_t& state);
    bool is_current(state_t const& state) const;
    // The connection's link failed: when current, its requests fail with `ec`.
    void fail(state_t& state, boost::system::error_code const& ec);
    // The engine's end: as detach() of the current state; nothing is
    // current afterwards.
    void stop();

    // The current monitor synchronises from now on, and is asked to now
    // when `db_path` is not empty.
    void synchronise(std::string const& db_path);
    // A database was opened: a synchronising monitor is told its path.
    void database_opened(std::string const& db_path);
    // Asks the current monitor to synchronise the database at `db_path` for
    // a requester, answered through `answer` (at the latest after
    // px_wait_limit(), ECANCELED); false (`answer` dropped) when no monitor
    // is connected. Nothing waits for the answer meanwhile.
    bool ask_sync(std::string const& db_path, answer_t answer);
    // The monitor's QUARANTINE_DB_SYNCED, which answers the oldest
    // synchronisation asked; false when unexpected.
    bool synced(state_t& state);

    // Forwards an entry operation to the current monitor; its answer goes to
    // `client` under `client_serial`. Throws boost::system::system_error:
    // EC_NO_LORVIK without a monitor, or the link's failure to send.
    void forward(std::weak_ptr<client_t> const& client, std::uint32_t client_serial, qm::QEntryAction action,
                 std::int64_t file_id, std::string const& restore_path);
    // The monitor's QUARANTINE_OP_RESPONSE; false when unexpected.
    bool answered(state_t& state, std::uint32_t serial, boost::system::error_code const& ec,
                  boost::optional<qm::QEntryAction> action);

private:
    void fail_requests(state_t& state, boost::system::error_code const& ec);
    static void expire_op(std::shared_ptr<state_t> const& state, std::uint32_t serial);
    static void expire_sync(state_t& state, std::uint64_t id);

    boost::asio::io_context& io_;
    std::shared_ptr<state_t> current_;
    bool stopped_ = false;
};
