// The quarantine engine: keeps the quarantine database in step with the
// quarantine directories on disk, serves every client's connection
// (subscriptions, notifications, discovery) and tells subscribers which
// entries changed.
//
// Threads: the constructor, the destructor, create_connection and every
// delegate call and callback run on the event-loop thread. All database,
// directory and entry work runs on the engine's own worker (the quarantine
// thread), which hands results back to the event loop; the event loop never
// waits for it. The destructor abandons it (px_task_queue_t::abandon): a
// task stuck in a system call ends on its own, with nothing of the engine's
// or the daemon's that is gone, and reports nothing.
// Entry operations wait while another operation's client holds a lock on
// their file id; locks are held by client connections until they unlock
// or leave. Operations of a client that left while they waited are dropped.
// References: `io` outlives the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "core/px_lifetime.h"
#include "file.pb.h"
#include "quarantine.pb.h"
#include "quarantine/px_quarantine_connection.h"
#include "quarantine/px_quarantine_connection_lorvik.h"

class px_quarantine_data_base_t;
class px_task_queue_t;

class px_quarantine_engine_t
{
public:
    // The file-level quarantine operations, on the quarantine thread only.
    // Failures are thrown (boost::system::system_error or
    // boost::filesystem::filesystem_error).
    class quarantine_t
    {
    public:
        virtual ~quarantine_t() = default;
        // Selects the quarantine directory at `path`: its dev, ino and ctime,
        // or a stat without dev and ino (nothing selected) when there is no
        // trusted directory there.
        virtual qm::FileStat select_qdir(std::string const& path) = 0;
        // These four need a selected directory.
        virtual std::shared_ptr<qm::QEntry> read_entry(std::string const& entry_id) = 0;
        virtual std::vector<std::string> list_uuids() = 0;
        virtual bool is_lorvik_quarantine() = 0;
        virtual bool op_request(qm::QEntry& entry, qm::QEntryAction action, std::string const& restore_path,
                                unsigned int uid) = 0;
        // A cure that op_request handed to the healer (px_handed_cure_t) has
        // ended with `report`: recorded as op_request would have, from
        // `read`, the entry as the cure read it, whose data file was then
        // (`dev`, `ino`). EC_RECORD_NOT_FOUND when the row's `entry` is
        // another one by now.
        virtual bool cure_finished(qm::QEntry& entry, qm::QEntry const& read, qm::ScanReport const& report,
                                   std::uint64_t dev, std::uint64_t ino) = 0;
        // An entry whose cure is under way: a discovery or a subscription
        // passes over it.
        virtual bool entry_busy(std::string const&) { return false; }
        // Marks an entry as being cured, or no longer (any thread).
        virtual void set_curing(std::string const&, bool) {}
        // A restore that op_request handed to a client's restore handler
        // (px_handed_restore_t) was done by the client: recorded as
        // op_request would have, with `read`, the entry as op_request read
        // it, restored to `target`. EC_RECORD_NOT_FOUND when the row's
        // `entry` is another one by now.
        virtual bool restore_finished(qm::QEntry& entry, qm::QEntry const& read, std::string const& target) = 0;
        virtual void home_quarantines(std::vector<std::string>& paths) = 0;
        virtual void volume_quarantines(std::vector<std::string>& paths) = 0;
        virtual std::string canonical(std::string const& path) = 0;
    };

    // The engine's view of the daemon. Event-loop thread; callbacks run there.
    class delegate_t
    {
    public:
        using database_callback_t =
            std::function<void(std::string const&, std::shared_ptr<px_quarantine_data_base_t> const&)>;
        using new_entry_t = std::function<void(std::shared_ptr<qm::QEntry> const&)>;
        // Records a quarantine directory before the daemon's first entry
        // goes into it; `done` is called on the event loop with the outcome
        // and how long the record holds (px_quarantine_t::set_qdir_recorder).
        using record_qdir_t = std::function<void(
            std::string const& qdir,
            std::function<void(boost::system::error_code const&, px_lifetime_t::guard_t const&)> const& done)>;

        virtual ~delegate_t() = default;
        // No other call follows.
        virtual void stop() = 0;
        // The actor; `new_entry` hears of every entry the daemon quarantines,
        // and `record_qdir` is asked for every directory before its first
        // entry, until stop(). The actor reaches the event loop only through
        // `queue`, the quarantine thread's (px_task_queue_t::post), and may
        // outlive the delegate on a quarantine thread abandoned at shutdown.
        virtual std::unique_ptr<quarantine_t> create_quarantine(new_entry_t const& new_entry,
                                                                record_qdir_t const& record_qdir,
                                                                std::shared_ptr<px_task_queue_t> const& queue) = 0;
        // Called once a database is open (a new file after every call); never
        // with a failure.
        virtual void async_get_database(database_callback_t const& callback) = 0;
        // EC_NOT_READY with its reason while the configuration places no
        // usable database (var_lib_dir unset, missing, or refused by its
        // checks): no database is to be waited for until a later
        // configuration places one. Success otherwise, also before the first
        // configuration.
        virtual boost::system::error_code database_refusal() = 0;
        virtual void async_check_token(std::string const& token, std::function<void(bool)> const& callback) = 0;
        // Whether any client is registered to be asked for discoveries.
        virtual bool has_discovery_handlers() = 0;
        // The quarantine directories that clients' discovery handlers add;
        // the callback runs later, never inside the call.
        virtual void async_handle_discovery(std::vector<std::string> const& sites,
                                            std::vector<std::string> const& qpaths,
                                            std::function<void(std::vector<std::string>)> const& callback) = 0;
        // `function` runs after every applied configuration.
        virtual boost::signals2::connection connect_config(std::function<void()> const& function) = 0;
    };

    px_quarantine_engine_t(boost::asio::io_context& io, std::shared_ptr<delegate_t> const& delegate);
    // Stops the quarantine thread (abandons it, see above) and the delegate.
    ~px_quarantine_engine_t();

    px_quarantine_engine_t(px_quarantine_engine_t const&) = delete;
    px_quarantine_engine_t& operator=(px_quarantine_engine_t const&) = delete;

    // A new connection of one client; the engine reaches the client only
    // through `client`, on later turns of the event loop, while the
    // connection lives.
    std::unique_ptr<px_quarantine_connection_t> create_connection(
        std::weak_ptr<px_quarantine_connection_t::delegate_t> const& client);

    // The network-storage monitor's connection; it becomes the current one.
    std::unique_ptr<px_quarantine_connection_lorvik_t> create_lorvik_connection(
        std::weak_ptr<px_quarantine_connection_lorvik_t::delegate_t> const& link);

    class impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};
