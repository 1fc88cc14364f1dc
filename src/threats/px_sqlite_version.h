// What a database file holds beside its tables, the same in both databases:
// the schema version rows, the checks of a stored file before anything can
// write it, and the ids a new file starts from when it replaces another.
//
// The version rows, in both databases:
//
//     CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);
//     ('version_major', '<decimal>'), ('version_minor', '<decimal>')
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "threats/px_sqlite.h"

struct px_sqlite_version_t
{
    int major;
    int minor;
};

// <0, 0, >0 as `a` is older than, equal to or newer than `b`.
int px_sqlite_compare(px_sqlite_version_t a, px_sqlite_version_t b) noexcept;

bool px_sqlite_has_schema(sqlite3* db);
void px_sqlite_create_version(sqlite3* db, px_sqlite_version_t v);
void px_sqlite_update_version(sqlite3* db, px_sqlite_version_t v);
// Empty without a property table; throws px_db_error_t "No version
// information" for a missing row or NULL value, boost::bad_lexical_cast for
// a value that is not a number.
boost::optional<px_sqlite_version_t> px_sqlite_read_version(sqlite3* db);

// What an opening found in a file before anything could write it.
struct px_sqlite_stored_t
{
    bool has_schema = false;
    boost::optional<px_sqlite_version_t> version;
};

// The check of an opening (px_sqlite_db_t): fills `stored` (which must live
// through the opening), logs "Version M.m" at Debug after the prefix, and
// refuses a version newer than `current` with px_db_error_t "Incompatible
// database version".
px_sqlite_db_t::check_t px_sqlite_version_check(px_sqlite_stored_t& stored, char const* log_prefix,
                                                px_sqlite_version_t current);

// Part of the check of a file with tables, before anything can write it:
// each table has at least the named columns. Throws px_db_error_t "Foreign
// database schema" (the file is given up) otherwise.
struct px_sqlite_table_t
{
    char const* name;
    std::vector<char const*> columns;
};
void px_sqlite_check_tables(sqlite3* db, std::vector<px_sqlite_table_t> const& tables);

// For a file with tables: writes the version rows `current` when they are
// missing or older; true when it did (the file is of an earlier layout).
bool px_sqlite_bring_version(sqlite3* db, px_sqlite_stored_t const& stored, px_sqlite_version_t current);

// For a new file that replaces `replaced`: starts the AUTOINCREMENT sequence
// of every table in `tables` above the largest id `replaced` handed out, or
// above `floor` when `replaced` cannot be read, so that no id is ever handed
// out twice. Within the caller's transaction on `db`.
void px_sqlite_seed_ids(sqlite3* db, std::string const& replaced, std::vector<std::string> const& tables,
                        std::int64_t floor);
