// The threats engine and the interface through which it reaches the rest of
// the daemon. Every threat a scan task, an open proxy or a flow finds reaches
// the engine through its client's connection; the engine prepares it (owner,
// identity, digests), has the neutraliser carry out the operation asked for,
// records it in the threats database through its store, answers the client
// and notifies the subscribed clients. It keeps the database open through
// the store, asking the delegate for a new one whenever the store reports
// the database broken. Event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "file.pb.h"
#include "scan/px_hash_set.h"
#include "threats/px_threat_neutralizer.h"
#include "threats/px_threats_connection.h"
#include "threats/px_threats_connection_lorvik.h"
#include "threats/px_threats_data_base.h"

class px_threats_engine_t
{
public:
    // Also the neutraliser's delegate: the engine's neutraliser calls it
    // directly (async_delete, async_cure, async_cure_boot, async_quarantine,
    // async_eliminate, async_check_ignore).
    class delegate_t : public px_threat_neutralizer_t::delegate_t
    {
    public:
        using database_callback_t =
            std::function<void(std::string const& path, std::shared_ptr<px_threats_data_base_t> const& database)>;
        using hashes_callback_t =
            std::function<void(boost::system::error_code const& ec, px_hash_set_t const& hashes)>;

        ~delegate_t() override = default;
        // Ends every operation in progress; nothing may be called afterwards.
        virtual void stop() = 0;
        // Opens the threats database (a new file when called again after a
        // failure); the callback runs on the event loop, once with an open
        // database and, before that, with an empty path and no database after
        // every try that failed (database_refusal() then says why).
        virtual void async_get_database(database_callback_t callback) = 0;
        // EC_NOT_READY with its reason while the configuration places no
        // usable database (var_lib_dir unset, missing, or refused by its
        // checks): no database is to be waited for until a later
        // configuration places one; and while the last try to open the file
        // failed. Success otherwise, also before the first configuration.
        virtual boost::system::error_code database_refusal() = 0;
        // The SHA-1 and SHA-256 (raw bytes) of the file at the threat's
        // detection path, which must still be the recorded inode, asked for
        // by `uid` (root's request counts in the file owner's share of
        // digest work); the callback runs on the event loop, with empty
        // digests on failure and, without an error, for a file too large or
        // too slow to digest, or when the digests are not there within the
        // wait limit.
        virtual void async_compute_hashes(threat_ptr_t const& threat, std::uint32_t uid,
                                          hashes_callback_t callback) = 0;
        // True when the configuration daemon accepts the token; the callback
        // runs on the event loop.
        virtual void async_check_token(std::string const& token, std::function<void(bool)> callback) = 0;
        // Fills dev, ino, uid and ctime of `stat` from an lstat of `path`
        // and `user` with the owner's name when the owner has a passwd
        // entry; throws boost::filesystem::filesystem_error when the lstat
        // fails.
        virtual void get_owner(boost::filesystem::path const& path, qm::FileStat& stat, std::string& user) = 0;
        // `slot` runs after every applied configuration while the
        // connection lasts.
        virtual boost::signals2::connection connect_config(std::function<void()> slot) = 0;
        // A stored history event of the client (origin, pid), for the
        // statistics.
        virtual void count_threat_event(qm::Application origin, std::int32_t pid, std::int32_t event) = 0;
    };

    // Builds the service and asks `delegate` for the database; the delegate
    // is needed for the engine's whole life.
    px_threats_engine_t(boost::asio::io_context& io, std::shared_ptr<delegate_t> delegate);
    // Shuts the service down: nothing answers afterwards; connections may
    // still hold it.
    ~px_threats_engine_t();

    px_threats_engine_t(px_threats_engine_t const&) = delete;
    px_threats_engine_t& operator=(px_threats_engine_t const&) = delete;

    // A new connection of one client; the engine reaches the client only
    // through `client`, on later turns of the event loop, while the
    // connection lives. Temporary threat ids are the connection's own: -1,
    // -2, ... on each.
    std::unique_ptr<px_threats_connection_t> create_connection(
        std::weak_ptr<px_threats_connection_t::delegate_t> const& client);

    // The network-storage monitor's connection; it becomes the current one,
    // and the monitor is told the database's path when one is in use.
    std::unique_ptr<px_threats_connection_lorvik_t> create_lorvik_connection(
        std::weak_ptr<px_threats_connection_lorvik_t::delegate_t> const& link);

    class impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};
