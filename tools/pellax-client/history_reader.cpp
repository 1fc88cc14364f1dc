#include "history_reader.h"

#include <algorithm>

#include "database_lines.h"
#include "framework/nb_error.h"
#include "scan_report.pb.h"

namespace {

char const* const events_sql =
    "SELECT h.history_id, t.path, h.event, h.error_code, h.error_what, h.scanreport, h.threat_id FROM history h "
    "JOIN threat t ON t.threat_id=h.threat_id WHERE h.history_id > ?1 AND h.history_id <= ?2 "
    "ORDER BY h.history_id LIMIT ?3;";

namespace events_column {
enum : int { history_id = 0, path, event, error_code, error_what, scanreport, threat_id };
}

// The threat's reports before an event, latest first: the history is walked
// back from the event, which stays close to the threat's earlier records,
// where the history holds no index of threats.
char const* const detection_sql =
    "SELECT scanreport FROM history WHERE threat_id=?1 AND history_id < ?2 AND scanreport IS NOT NULL "
    "ORDER BY history_id DESC;";

char const* const owner_sql = "SELECT threat_id FROM history WHERE history_id=?1;";

// The largest history id the database gave out (AUTOINCREMENT keeps it, in
// the transaction that gave it out, whatever became of the row since).
char const* const given_sql = "SELECT seq FROM sqlite_sequence WHERE name='history';";

// The detection names kept at most.
constexpr std::size_t names_kept = 4096;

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

// What a cure's report says became of the file beyond "cured": "cured by
// deletion", "cured and moved to NEW", or, for a failed cure, "not cured,
// moved to NEW"; empty otherwise.
std::string cure_text(qm::ScanReport const& report, bool failed)
{
    if (failed)
        return report.has_new_path() && !report.cured() ? "not cured, moved to " + report.new_path() : std::string();
    if (report.cured_by_deletion())
        return "cured by deletion";
    return report.has_new_path() ? "cured and moved to " + report.new_path() : std::string();
}

// Ends the read transaction whatever happened in it.
struct read_transaction_t
{
    explicit read_transaction_t(sqlite3* db)
        : db(db), begun(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK)
    {
    }
    ~read_transaction_t()
    {
        if (begun)
            sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    sqlite3* db;
    bool begun;
};

} // namespace

history_reader_t::history_reader_t(std::string db_path) : view_(std::move(db_path)) {}

std::string history_reader_t::detection_names(sqlite3_stmt* detection, std::int64_t threat_id, std::int64_t before)
{
    auto const known = names_.find(threat_id);
    if (known != names_.end())
        return known->second;
    sqlite3_reset(detection);
    sqlite3_bind_int64(detection, 1, threat_id);
    sqlite3_bind_int64(detection, 2, before);
    std::string names;
    for (int rc = px_first_step(detection); rc == SQLITE_ROW && names.empty(); rc = sqlite3_step(detection)) {
        qm::ScanReport report;
        report.ParsePartialFromString(px_text_column(detection, 0));
        names = px_threat_names(report);
    }
    sqlite3_reset(detection);
    if (names_.size() >= names_kept)
        names_.clear();
    if (!names.empty())
        names_.emplace(threat_id, names);
    return names;
}

std::optional<std::vector<history_reader_t::event_t>> history_reader_t::read(std::int64_t after, std::int64_t up_to,
                                                                              std::size_t most, std::string& why)
{
    sqlite3* const db = view_.connect(why);
    if (!db)
        return std::nullopt;
    sqlite3_stmt* const stmt = view_.statement(events_sql, why);
    sqlite3_stmt* const detection = stmt ? view_.statement(detection_sql, why) : nullptr;
    sqlite3_stmt* const given = detection ? view_.statement(given_sql, why) : nullptr;
    if (!given) {
        view_.failed(sqlite3_extended_errcode(db));
        return std::nullopt;
    }
    std::vector<event_t> events;
    // The ids from `next` on before a row that is there are no longer
    // there.
    std::int64_t next = after + 1;
    auto const removed_before = [&](std::int64_t id) {
        if (id > next)
            events.push_back(event_t{next, id - 1, std::string()});
        next = id + 1;
    };
    int rc = SQLITE_DONE;
    int failure = SQLITE_OK;
    {
        read_transaction_t const transaction(db);
        sqlite3_bind_int64(stmt, 1, after);
        sqlite3_bind_int64(stmt, 2, up_to);
        sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(most));
        std::size_t rows = 0;
        for (rc = px_first_step(stmt); rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
            using namespace events_column;
            ++rows;
            event_t e;
            e.history_id = e.through = sqlite3_column_int64(stmt, history_id);
            qm::ScanReport own;
            own.ParsePartialFromString(px_text_column(stmt, scanreport));
            // A failed operation's report may name no threat (a cure given
            // up, a refusal): the threat is still the one its detection
            // named.
            std::string names = px_threat_names(own);
            if (names.empty())
                names = detection_names(detection, sqlite3_column_int64(stmt, threat_id), e.history_id);
            int const code = sqlite3_column_int(stmt, error_code);
            std::string const what = px_text_column(stmt, error_what);
            bool const failed = code != 0 || !what.empty();
            int const happened = sqlite3_column_int(stmt, event);
            // Where the event happened: its report's object, else where the
            // threat is now.
            e.line = (own.has_object() && !own.object().empty() ? own.object() : px_text_column(stmt, path)) + ": "
                     + (names.empty() ? "?" : names) + ": ";
            // A cure says what became of the file, as the answer to it does.
            std::string const moved = happened == 2 ? cure_text(own, failed) : std::string();
            if (!moved.empty()) {
                e.line += moved;
            } else {
                e.line += event_text(happened, failed);
                if (failed)
                    e.line += " failed: " + (what.empty() ? nb_enum_text<qm::ErrorCode>(code) : what);
            }
            removed_before(e.history_id);
            events.push_back(std::move(e));
        }
        // Read to the end of the range: what is missing up to the last id
        // given out is no longer there either.
        if (rc == SQLITE_DONE && rows < most) {
            rc = px_first_step(given);
            std::int64_t const last_given = rc == SQLITE_ROW ? sqlite3_column_int64(given, 0) : 0;
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
                rc = SQLITE_DONE;
                removed_before(std::min(last_given, up_to) + 1);
            }
        }
        if (rc != SQLITE_DONE) {
            why = sqlite3_errmsg(db);
            failure = sqlite3_extended_errcode(db);
        }
        // No statement stays active past the transaction's end.
        sqlite3_reset(stmt);
        sqlite3_reset(given);
    }
    if (rc != SQLITE_DONE) {
        view_.failed(failure);
        return std::nullopt;
    }
    if (!view_.unchanged(why))
        return std::nullopt;
    return events;
}

std::optional<std::int64_t> history_reader_t::threat_of(std::int64_t history_id, std::string& why)
{
    sqlite3* const db = view_.connect(why);
    if (!db)
        return std::nullopt;
    sqlite3_stmt* const stmt = view_.statement(owner_sql, why);
    if (!stmt) {
        view_.failed(sqlite3_extended_errcode(db));
        return std::nullopt;
    }
    sqlite3_bind_int64(stmt, 1, history_id);
    int const rc = px_first_step(stmt);
    std::optional<std::int64_t> threat;
    if (rc == SQLITE_ROW)
        threat = sqlite3_column_int64(stmt, 0);
    else
        why = rc == SQLITE_DONE ? "no such history id" : sqlite3_errmsg(db);
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        view_.failed(sqlite3_extended_errcode(db));
    else if (!view_.unchanged(why))
        return std::nullopt;
    return threat;
}
