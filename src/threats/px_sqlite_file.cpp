/*
 * Opens a database file and makes it ready for use within the constructor. The check given to the
 * connection fills stored_, whose has_schema then picks between creating the tables and updating
 * an existing file. Both branches share one transaction, committed last.
 */
#include "threats/px_sqlite_file.h"

#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

namespace {

// The version check, then the database's own.
px_sqlite_db_t::check_t check_of(px_sqlite_stored_t& stored, px_sqlite_schema_t const& schema)
{
    auto const version = px_sqlite_version_check(stored, schema.log_prefix, schema.version);
    if (!schema.check)
        return version;
    auto const check = schema.check;
    // Holds stored by reference, so stored_ is declared before db and outlives it; check is a copy
    // and needs no schema later.
    return [&stored, version, check](sqlite3* db) {
        version(db);
        check(db, stored);
    };
}

}  // namespace

px_sqlite_file_t::px_sqlite_file_t(std::string const& file_name, int journal_mode, int synchronous, bool trace,
                                   std::string const& replaced, px_sqlite_schema_t const& schema)
    : db(file_name, journal_mode, synchronous, trace, schema.log_prefix, schema.busy, check_of(stored_, schema))
    , transactions(db.handle())
{
    {
        px_sqlite_transaction_guard_t transaction(transactions);
        if (!stored_.has_schema) {
            create(replaced, schema);
        } else {
            // The version call stands first, so the rows are brought up to date even when no
            // migration is set.
            if (px_sqlite_bring_version(db.handle(), stored_, schema.version) && schema.migrate)
                schema.migrate(db.handle());
            schema.purge(db.handle());
        }
        transaction.commit();
    }
    if (nb_log_threshold <= NB_LOG_DEBUG)
        nb_log(NB_LOG_DEBUG,
               std::string(schema.log_prefix) + "Database opened successfully: "
                   + nb_log_quoted(px_sqlite_shown_name(file_name)));
}

void px_sqlite_file_t::create(std::string const& replaced, px_sqlite_schema_t const& schema)
{
    sqlite3* const handle = db.handle();
    px_sqlite_create_version(handle, schema.version);
    for (char const* sql : schema.create)
        px_sqlite_exec(handle, sql);
    // Comes after the tables because SQLite makes sqlite_sequence only with the first
    // AUTOINCREMENT table.
    if (!replaced.empty())
        px_sqlite_seed_ids(handle, replaced, schema.id_tables, schema.unreadable_id_floor);
    is_new_ = true;
}
