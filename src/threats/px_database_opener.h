// Opens a database in the configured var_lib_dir through a connector: at
// once when the held configuration's var_lib_dir passed its checks
// (core/px_var_lib_dir.h), otherwise at the first later configuration whose
// var_lib_dir does. The database is opened through the held descriptor of
// the directory, never by its path, and only once this daemon holds the
// directory's lock (px_var_lib_mark_t): before each try, the lock is taken
// unless held; while it cannot be (no room for its file, something else at
// its name) the try fails as a shortage does, the same file tried again,
// and when another daemon took it meanwhile this one ends
// (qm::EC_BAD_CONFIG, an Error naming the holder). Then the database file's
// writers' mark is taken (px_var_lib_mark_t::hold_writers): while another
// daemon holds it (one that reaches the same file by whatever name) the
// try fails the same way, and the opening that follows says at Notice that
// the other daemon has ended. A database is never opened without both; a
// mark that can be made only without a name (no room left in /run, say)
// is said once per reason at Warning, and the database is opened all the
// same. While the tries to open a
// file there fail, requests are refused at once with the reason
// (refusal()), and each configuration lets the connector say a failure it
// keeps meeting once more.
//
// Event-loop thread; the registry and the connector outlive the opener.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "framework/px_fd.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_connector.h"

class px_config_t;
class px_inventory_t;

// What an opening is handed.
struct px_database_place_t
{
    // The file through the held directory ("/proc/self/fd/<n>/<name>.db"),
    // and the file it replaces the same way (empty for none): what SQLite
    // opens.
    std::string file;
    std::string replaced;
    // The file by the held directory's real path (px_var_lib_dir_t::real_path),
    // as clients are given it.
    std::string shown;
    // The held directory: whatever is opened through it keeps it open as
    // long as it uses the names above.
    std::shared_ptr<px_fd_t const> dir;
    // The marks the database is written under (core/px_var_lib_mark.h):
    // kept until the database is closed, so that they go only after it.
    std::shared_ptr<void const> marks;
};

// The database of `place` as `Sqlite` (a database class of the SQLite layer,
// made from the file, the journal mode, the synchronous mode, whether to
// trace and the file it replaces), handed out as `Base`: journal mode WAL,
// synchronous NORMAL. It keeps the place's directory open as long as it
// lives.
template <class Sqlite, class Base>
std::shared_ptr<Base> px_make_database(px_database_place_t const& place, bool trace)
{
    int const synchronous_normal = 1;
    auto const dir = place.dir;
    auto const marks = place.marks;
    return std::shared_ptr<Base>(new Sqlite(place.file, px_sqlite_db_t::journal_mode_wal, synchronous_normal, trace, place.replaced),
                                 [dir, marks](Base* db) { delete db; });
}

class px_database_opener_t
{
public:
    // Runs on the connector's worker as px_sqlite_connector_t::open_t does.
    using open_t = std::function<void(px_database_place_t const& place, px_task_queue_t& queue)>;
    // Runs on the event loop after a try that failed, refusal() saying why.
    using failed_t = std::function<void()>;

    // `stem`: the database's name in var_lib_dir, without ".db".
    px_database_opener_t(px_inventory_t& registry, std::string stem);

    // Queues one opening on the connector; a later call replaces an opening
    // still waiting for its configuration. The connector outlives the
    // opener's use of it.
    void open(px_sqlite_connector_t& connector, open_t const& open, failed_t const& failed = {});

    // Success while a database may be had: before the first configuration
    // (which may still name a directory) and while the held configuration's
    // var_lib_dir passed its checks and the last try to open a file there did
    // not fail. Otherwise EC_NOT_READY with the reason: the directory's
    // (px_var_lib_dir_t::refusal; nothing opens until a later configuration),
    // the lock's ("no database: var_lib_dir <dir> is not marked as this
    // daemon's: <what and what to do>") or the file's failure in words until
    // a try succeeds (px_db_refusal_text).
    boost::system::error_code refusal() const;

private:
    // What the tries of the connector's worker tell the event loop.
    struct tried_t
    {
        boost::system::error_code failure;
    };

    px_inventory_t& registry_;
    std::string stem_;
    std::shared_ptr<tried_t> tried_;
    // The slot waiting for a configuration.
    boost::signals2::scoped_connection config_connection_;
    // The slot telling the connector of every configuration.
    boost::signals2::scoped_connection repeat_connection_;
};
