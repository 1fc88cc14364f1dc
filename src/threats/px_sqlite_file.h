// The opening of a database file, the same for every database of the
// daemon, given what is the database's own (px_sqlite_schema_t): the
// connection (px_sqlite_db_t) with the database's busy wait and log prefix;
// the version check and the database's check of a file it may refuse, before
// anything can write the file; then, in one transaction, for a new file the
// version rows, its tables and, when it replaces another file, ids above
// those of the replaced one; for an existing file the version rows brought up
// to date, the migration when they were missing or older, and the purge of
// every opening. Last the Debug line "Database opened successfully: <file>".
//
// Built on the opener's worker, then used by the worker of the database's
// store alone; no locks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "threats/px_sqlite.h"
#include "threats/px_sqlite_transactions.h"
#include "threats/px_sqlite_version.h"

struct px_sqlite_schema_t
{
    // Before every line of the connection.
    char const* log_prefix;
    px_sqlite_db_t::busy_handler_t busy;
    px_sqlite_version_t version;
    // A new file's statements, after the version rows.
    std::vector<char const*> create;
    // The tables whose AUTOINCREMENT sequences a new file that replaces
    // another starts above those of the replaced one, or above
    // `unreadable_id_floor` when it cannot be read.
    std::vector<std::string> id_tables;
    std::int64_t unreadable_id_floor;
    // The check of a file after the version check, `stored` filled; none
    // when empty.
    std::function<void(sqlite3* db, px_sqlite_stored_t const& stored)> check;
    // An existing file whose version rows were missing or older, after they
    // were written; none when empty.
    std::function<void(sqlite3* db)> migrate;
    // Every opening of an existing file, last.
    std::function<void(sqlite3* db)> purge;
};

class px_sqlite_file_t
{
public:
    // Opens `file_name` as above. Throws px_db_error_t (broken() for a file
    // to pass over) or another std::exception; nothing stays open then.
    px_sqlite_file_t(std::string const& file_name, int journal_mode, int synchronous, bool trace,
                     std::string const& replaced, px_sqlite_schema_t const& schema);
    px_sqlite_file_t(px_sqlite_file_t const&) = delete;
    px_sqlite_file_t& operator=(px_sqlite_file_t const&) = delete;

    sqlite3* handle() const noexcept { return db.handle(); }
    // Whether this opening created the file's tables.
    bool is_new() const noexcept { return is_new_; }

private:
    // What the opening found; read during the opening only.
    px_sqlite_stored_t stored_;

public:
    // Destroyed in reverse order: the transactions' statements first, the
    // connection last.
    px_sqlite_db_t db;
    px_sqlite_transactions_t transactions;

private:
    void create(std::string const& replaced, px_sqlite_schema_t const& schema);

    bool is_new_ = false;
};
