#include "database_lines.h"

#include <sqlite3.h>

#include <memory>

#include "framework/nb_error.h"
#include "quarantine.pb.h"

namespace {

using db_t = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using stmt_t = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// The file as an SQLite URI: its characters that a URI gives a meaning to
// are escaped.
std::string file_uri(std::string const& path)
{
    static char const hex[] = "0123456789abcdef";
    std::string uri = "file:";
    for (unsigned char const c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri;
}

// A read-only connection that waits a while for the daemon's writes. It
// never writes the wal-index either (readonly_shm), which is written through
// a mapping: a full file system cannot end the client there, run by root
// too.
db_t open_read_only(std::string const& path, std::string& why)
{
    sqlite3* raw = nullptr;
    int const rc = sqlite3_open_v2((file_uri(path) + "?readonly_shm=1").c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    db_t db(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        db.reset();
        return db;
    }
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

// The first step of a statement. A reader that never writes the wal-index
// may meet its header half-written by the daemon in that moment, which
// SQLite says as SQLITE_READONLY_RECOVERY: the step is tried again.
int first_step(sqlite3_stmt* stmt)
{
    int rc = sqlite3_step(stmt);
    for (int i = 0; i < 100 && rc == SQLITE_READONLY_RECOVERY; ++i) {
        sqlite3_reset(stmt);
        sqlite3_sleep(10);
        rc = sqlite3_step(stmt);
    }
    return rc;
}

stmt_t prepare(sqlite3* db, char const* sql, std::string& why)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        why = sqlite3_errmsg(db);
    return stmt_t(raw, sqlite3_finalize);
}

std::string text_column(sqlite3_stmt* stmt, int i)
{
    auto const* p = static_cast<char const*>(sqlite3_column_blob(stmt, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
}

void collect_names(qm::ScanReport const& report, std::string& names)
{
    for (auto const& virus : report.virus())
        names += (names.empty() ? "" : ", ") + virus.name();
    for (auto const& item : report.item())
        collect_names(item, names);
}

// What a history event's code says happened, or was tried when it failed.
char const* event_text(int event, bool failed)
{
    switch (event) {
    case 1:
        return failed ? "detection" : "detected";
    case 2:
        return failed ? "cure" : "cured";
    case 3:
        return failed ? "quarantine" : "quarantined";
    case 4:
        return failed ? "delete" : "deleted";
    case 5:
        return failed ? "ignore" : "ignored";
    case 6:
        return failed ? "repeat" : "met again";
    }
    return "event";
}

// The event's own report, and the first one recorded for its threat (its
// detection's).
char const* const history_sql =
    "SELECT t.path, h.event, h.error_code, h.error_what, h.scanreport, (SELECT h2.scanreport FROM history h2 "
    "WHERE h2.threat_id=h.threat_id AND h2.scanreport IS NOT NULL ORDER BY h2.history_id LIMIT 1) "
    "FROM history h JOIN threat t ON t.threat_id=h.threat_id WHERE h.history_id=?;";

// The threat names of a serialized report; empty when it names none.
std::string names_in(std::string const& serialized)
{
    qm::ScanReport report;
    report.ParsePartialFromString(serialized);
    return px_threat_names(report);
}

// What a cure's report says became of the file beyond "cured": "cured by
// deletion", "cured and moved to NEW", or, for a failed cure, "not cured,
// moved to NEW"; empty otherwise.
std::string cure_text(std::string const& serialized, bool failed)
{
    qm::ScanReport report;
    report.ParsePartialFromString(serialized);
    if (failed)
        return report.has_new_path() && !report.cured() ? "not cured, moved to " + report.new_path() : std::string();
    if (report.cured_by_deletion())
        return "cured by deletion";
    return report.has_new_path() ? "cured and moved to " + report.new_path() : std::string();
}

char const* const history_ids_sql =
    "SELECT history_id FROM history WHERE history_id > ?1 AND history_id <= ?2 ORDER BY history_id;";

char const* const quarantine_sql =
    "SELECT f.file_id, f.uuid, f.original_path, q.path, f.entry FROM file f JOIN quarantine q ON "
    "f.quarantine_id=q.quarantine_id WHERE ?1 IS NULL OR f.file_id=?1 ORDER BY f.file_id;";

// The stored threat at a path on which an operation of the process `pid`
// was refused for a bound (EC_LIMIT_REACHED 36), the latest.
char const* const refused_threat_sql =
    "SELECT h.threat_id FROM history h JOIN threat t ON t.threat_id=h.threat_id WHERE t.path=?1 AND "
    "h.origin_pid=?2 AND h.error_code=36 ORDER BY h.history_id DESC LIMIT 1;";

} // namespace

std::string px_threat_names(qm::ScanReport const& report)
{
    std::string names;
    collect_names(report, names);
    return names;
}

std::optional<std::string> px_history_line(std::string const& db_path, std::int64_t history_id, std::string& why)
{
    db_t db = open_read_only(db_path, why);
    if (!db)
        return std::nullopt;
    stmt_t stmt = prepare(db.get(), history_sql, why);
    if (!stmt)
        return std::nullopt;
    sqlite3_bind_int64(stmt.get(), 1, history_id);
    int const rc = first_step(stmt.get());
    if (rc != SQLITE_ROW) {
        why = rc == SQLITE_DONE ? "no such history id" : sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    // A failed operation's report may name no threat (a cure given up, a
    // refusal): the threat is still the one its detection named.
    std::string names = names_in(text_column(stmt.get(), 4));
    if (names.empty())
        names = names_in(text_column(stmt.get(), 5));
    int const code = sqlite3_column_int(stmt.get(), 2);
    std::string const what = text_column(stmt.get(), 3);
    bool const failed = code != 0 || !what.empty();
    int const event = sqlite3_column_int(stmt.get(), 1);
    // Where the event happened: its report's object, else where the threat
    // is now.
    qm::ScanReport own;
    own.ParsePartialFromString(text_column(stmt.get(), 4));
    std::string line = (own.has_object() && !own.object().empty() ? own.object() : text_column(stmt.get(), 0)) + ": "
                       + (names.empty() ? "?" : names) + ": ";
    // A cure says what became of the file, as the answer to it does.
    std::string const moved = event == 2 ? cure_text(text_column(stmt.get(), 4), failed) : std::string();
    if (!moved.empty())
        return line + moved;
    line += event_text(event, failed);
    if (failed)
        line += " failed: " + (what.empty() ? nb_enum_text<qm::ErrorCode>(code) : what);
    return line;
}

std::optional<std::vector<std::int64_t>> px_history_ids(std::string const& db_path, std::int64_t after,
                                                        std::int64_t up_to, std::string& why)
{
    db_t db = open_read_only(db_path, why);
    if (!db)
        return std::nullopt;
    stmt_t stmt = prepare(db.get(), history_ids_sql, why);
    if (!stmt)
        return std::nullopt;
    sqlite3_bind_int64(stmt.get(), 1, after);
    sqlite3_bind_int64(stmt.get(), 2, up_to);
    std::vector<std::int64_t> ids;
    int rc = first_step(stmt.get());
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt.get()))
        ids.push_back(sqlite3_column_int64(stmt.get(), 0));
    if (rc != SQLITE_DONE) {
        why = sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    return ids;
}

std::optional<std::vector<px_quarantine_row_t>> px_quarantine_rows(std::string const& db_path,
                                                                   std::optional<std::int64_t> file_id,
                                                                   std::string& why)
{
    db_t db = open_read_only(db_path, why);
    if (!db)
        return std::nullopt;
    stmt_t stmt = prepare(db.get(), quarantine_sql, why);
    if (!stmt)
        return std::nullopt;
    if (file_id)
        sqlite3_bind_int64(stmt.get(), 1, *file_id);
    std::vector<px_quarantine_row_t> rows;
    int rc = first_step(stmt.get());
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt.get())) {
        px_quarantine_row_t row;
        row.file_id = sqlite3_column_int64(stmt.get(), 0);
        row.entry_id = text_column(stmt.get(), 1);
        row.original_path = text_column(stmt.get(), 2);
        row.quarantine_dir = text_column(stmt.get(), 3);
        qm::QEntry entry;
        if (entry.ParsePartialFromString(text_column(stmt.get(), 4)))
            row.threat_names = px_threat_names(entry.report());
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        why = sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    return rows;
}

std::optional<std::int64_t> px_refused_threat_id(std::string const& db_path, std::string const& path,
                                                 std::uint32_t pid, std::string& why)
{
    db_t db = open_read_only(db_path, why);
    if (!db)
        return std::nullopt;
    stmt_t stmt = prepare(db.get(), refused_threat_sql, why);
    if (!stmt)
        return std::nullopt;
    // Paths are stored as they are, as blobs.
    sqlite3_bind_blob(stmt.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt.get(), 2, pid);
    int const rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        why = rc == SQLITE_DONE ? "not recorded yet" : sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    return sqlite3_column_int64(stmt.get(), 0);
}
