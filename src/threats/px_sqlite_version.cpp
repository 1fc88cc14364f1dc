/*
 * Keeps a schema version in a database's property table, judges a stored file by it, and carries
 * id sequences over from a replaced file. An opening runs the callback from
 * px_sqlite_version_check, which records in a px_sqlite_stored_t what the file holds and throws on
 * a newer version. px_sqlite_bring_version later acts on that record instead of reading the rows
 * again, so the check must have run first. Seeding ids is a separate path that opens the replaced
 * file on a connection of its own.
 */
#include "threats/px_sqlite_version.h"

#include <string>

#include <boost/lexical_cast.hpp>

#include "framework/nb_log.h"
#include "threats/px_sqlite_vfs.h"

namespace {

bool has_row(sqlite3* db, char const* sql)
{
    px_sqlite_stmt_t stmt(db, sql);
    // step() returns true once there are no more rows, so a false first step means that at least
    // one row exists.
    return !stmt.step();
}

int read_version_part(sqlite3* db, char const* sql)
{
    px_sqlite_stmt_t stmt(db, sql);
    if (stmt.step() || stmt.column_is_null(0))
        throw px_db_error_t("No version information");
    return boost::lexical_cast<int>(stmt.column_text(0));
}

}  // namespace

int px_sqlite_compare(px_sqlite_version_t a, px_sqlite_version_t b) noexcept
{
    if (a.major != b.major)
        return a.major < b.major ? -1 : 1;
    // Minors count only between equal majors, and as numbers: 1.10 against 1.9 gives 1, while 1.9
    // against 2.0 was already settled as -1 above.
    return a.minor == b.minor ? 0 : a.minor < b.minor ? -1 : 1;
}

bool px_sqlite_has_schema(sqlite3* db) { return has_row(db, "SELECT 1 FROM sqlite_master;"); }

void px_sqlite_check_tables(sqlite3* db, std::vector<px_sqlite_table_t> const& tables)
{
    for (auto const& table : tables) {
        std::vector<std::string> present;
        {
            // The names are ours, never the file's: no binding is needed.
            px_sqlite_stmt_t info(db, std::string("SELECT name FROM pragma_table_info('") + table.name + "');");
            while (!info.step())
                present.push_back(info.column_text(0));
        }
        for (char const* column : table.columns)
            if (std::find(present.begin(), present.end(), column) == present.end())
                throw px_db_error_t(std::string("Foreign database schema: no column ") + table.name + "." + column);
    }
}

void px_sqlite_create_version(sqlite3* db, px_sqlite_version_t v)
{
    px_sqlite_exec(db, "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);");
    px_sqlite_exec(db, "INSERT INTO property (name, value) VALUES ('version_major', '" + std::to_string(v.major) + "');");
    px_sqlite_exec(db, "INSERT INTO property (name, value) VALUES ('version_minor', '" + std::to_string(v.minor) + "');");
}

void px_sqlite_update_version(sqlite3* db, px_sqlite_version_t v)
{
    // UPDATE changes nothing and reports no error when its row is missing, so this relies on both
    // rows having been read before.
    px_sqlite_exec(db, "UPDATE property SET value='" + std::to_string(v.major) + "' WHERE name='version_major';");
    px_sqlite_exec(db, "UPDATE property SET value='" + std::to_string(v.minor) + "' WHERE name='version_minor';");
}

boost::optional<px_sqlite_version_t> px_sqlite_read_version(sqlite3* db)
{
    if (!has_row(db, "SELECT 1 FROM sqlite_master WHERE name='property';"))
        return boost::none;
    int const major = read_version_part(db, "SELECT value FROM property WHERE name='version_major';");
    int const minor = read_version_part(db, "SELECT value FROM property WHERE name='version_minor';");
    return px_sqlite_version_t{major, minor};
}

namespace {

// The largest ids `file` handed out in each table, or none when it cannot be
// read.
boost::optional<std::vector<std::int64_t>> handed_out_ids(std::string const& file,
                                                          std::vector<std::string> const& tables)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, px_sqlite_vfs());
    // SQLite usually hands out a connection even when the open fails, so it is owned before the
    // result is tested.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK)
        return boost::none;
    sqlite3_busy_timeout(raw, 2000);
    std::vector<std::int64_t> ids;
    try {
        // MAX gives one row even when nothing matches, and IFNULL turns its NULL into 0: a table
        // that never handed out an id counts as 0.
        px_sqlite_stmt_t stmt(raw, "SELECT IFNULL(MAX(seq), 0) FROM sqlite_sequence WHERE name=?;");
        for (auto const& table : tables) {
            stmt.bind_text(1, table);
            if (stmt.step())
                return boost::none;
            ids.push_back(stmt.column_int64(0));
            stmt.reset();
            stmt.clear_bindings();
        }
    } catch (px_db_error_t const&) {
        return boost::none;
    }
    return ids;
}

}  // namespace

void px_sqlite_seed_ids(sqlite3* db, std::string const& replaced, std::vector<std::string> const& tables,
                        std::int64_t floor)
{
    auto ids = handed_out_ids(replaced, tables);
    // One unreadable table discards the values of the others too, so each sequence then starts
    // from the floor.
    if (!ids)
        ids = std::vector<std::int64_t>(tables.size(), floor);
    px_sqlite_stmt_t seed(db, "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?);");
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // AUTOINCREMENT continues after the stored seq: with 41 here, the next id is 42 in a still
        // empty table. sqlite_sequence exists only once an AUTOINCREMENT table has been created.
        seed.bind_text(1, tables[i]).bind_int64(2, (*ids)[i]).step();
        seed.reset();
        seed.clear_bindings();
    }
}

px_sqlite_db_t::check_t px_sqlite_version_check(px_sqlite_stored_t& stored, char const* log_prefix,
                                                px_sqlite_version_t current)
{
    // The callback keeps the log_prefix pointer, not a copy of its text, so that string must also
    // outlive the opening.
    return [&stored, log_prefix, current](sqlite3* db) {
        stored.has_schema = px_sqlite_has_schema(db);
        if (!stored.has_schema)
            return;
        stored.version = px_sqlite_read_version(db);
        if (!stored.version)
            return;
        if (nb_log_threshold <= NB_LOG_DEBUG)
            nb_log(NB_LOG_DEBUG, std::string(log_prefix) + "Version " + std::to_string(stored.version->major) + "." +
                                     std::to_string(stored.version->minor));
        if (px_sqlite_compare(*stored.version, current) > 0)
            throw px_db_error_t("Incompatible database version");
    };
}

bool px_sqlite_bring_version(sqlite3* db, px_sqlite_stored_t const& stored, px_sqlite_version_t current)
{
    // An empty version means there was no property table, so creating it cannot clash with an
    // existing one.
    if (!stored.version)
        px_sqlite_create_version(db, current);
    else if (px_sqlite_compare(*stored.version, current) < 0)
        px_sqlite_update_version(db, current);
    else
        return false;
    return true;
}
