#include "history_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

// The file at `path` as stat() sees it, or nothing with errno set.
std::optional<struct stat> status_of(std::string const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

// Whether `a` and `b` are the same file with the same content, as far as its
// status tells: anything written to it changes its times.
bool same_content(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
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

history_reader_t::history_reader_t(std::string db_path)
    : path_(std::move(db_path))
    , db_(nullptr, sqlite3_close)
    , events_(nullptr, sqlite3_finalize)
    , detection_(nullptr, sqlite3_finalize)
    , owner_(nullptr, sqlite3_finalize)
{
}

bool history_reader_t::ready(std::string& why)
{
    if (db_)
        return true;
    db_ = as_it_stands_ ? px_open_as_it_stands(path_, why) : px_open_read_only(path_, why);
    if (db_) {
        events_ = px_prepare(db_.get(), events_sql, why);
        detection_ = px_prepare(db_.get(), detection_sql, why);
        owner_ = px_prepare(db_.get(), owner_sql, why);
    }
    if (!db_ || !events_ || !detection_ || !owner_) {
        forget();
        return false;
    }
    return true;
}

void history_reader_t::forget()
{
    events_.reset();
    detection_.reset();
    owner_.reset();
    db_.reset();
}

std::string history_reader_t::detection_names(std::int64_t threat_id, std::int64_t before)
{
    auto const known = names_.find(threat_id);
    if (known != names_.end())
        return known->second;
    sqlite3_stmt* const stmt = detection_.get();
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, threat_id);
    sqlite3_bind_int64(stmt, 2, before);
    std::string names;
    for (int rc = px_first_step(stmt); rc == SQLITE_ROW && names.empty(); rc = sqlite3_step(stmt)) {
        qm::ScanReport report;
        report.ParsePartialFromString(px_text_column(stmt, 0));
        names = px_threat_names(report);
    }
    sqlite3_reset(stmt);
    if (names_.size() >= names_kept)
        names_.clear();
    if (!names.empty())
        names_.emplace(threat_id, names);
    return names;
}

std::optional<std::vector<history_reader_t::event_t>> history_reader_t::read(std::int64_t after, std::int64_t up_to,
                                                                              std::size_t most, std::string& why)
{
    if (!ready(why))
        return std::nullopt;
    std::vector<event_t> events;
    int rc = SQLITE_DONE;
    {
        read_transaction_t const transaction(db_.get());
        sqlite3_stmt* const stmt = events_.get();
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, after);
        sqlite3_bind_int64(stmt, 2, up_to);
        sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(most));
        for (rc = px_first_step(stmt); rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
            using namespace events_column;
            event_t e;
            e.history_id = sqlite3_column_int64(stmt, history_id);
            qm::ScanReport own;
            own.ParsePartialFromString(px_text_column(stmt, scanreport));
            // A failed operation's report may name no threat (a cure given
            // up, a refusal): the threat is still the one its detection
            // named.
            std::string names = px_threat_names(own);
            if (names.empty())
                names = detection_names(sqlite3_column_int64(stmt, threat_id), e.history_id);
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
            events.push_back(std::move(e));
        }
        if (rc != SQLITE_DONE)
            why = sqlite3_errmsg(db_.get());
        sqlite3_reset(stmt);
    }
    if (rc != SQLITE_DONE) {
        forget();
        return std::nullopt;
    }
    return events;
}

std::optional<std::vector<history_reader_t::event_t>> history_reader_t::read_left(std::int64_t after,
                                                                                   std::int64_t up_to,
                                                                                   std::size_t most, std::string& why)
{
    // With a log, or where none can be told, the database is read as ever.
    // (Opened so without a log, a connection of root's would make one.)
    std::string const log = path_ + "-wal";
    if (status_of(log) || errno != ENOENT)
        return read(after, up_to, most, why);
    auto const before = status_of(path_);
    if (!before) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    forget();
    as_it_stands_ = true;
    auto events = read(after, up_to, most, why);
    forget();
    as_it_stands_ = false;
    auto const now = status_of(path_);
    if (events && (status_of(log) || !now || !same_content(*before, *now))) {
        why = "it changed while it was read";
        return std::nullopt;
    }
    return events;
}

std::optional<std::int64_t> history_reader_t::threat_of(std::int64_t history_id, std::string& why)
{
    if (!ready(why))
        return std::nullopt;
    sqlite3_stmt* const stmt = owner_.get();
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, history_id);
    int const rc = px_first_step(stmt);
    std::optional<std::int64_t> threat;
    if (rc == SQLITE_ROW)
        threat = sqlite3_column_int64(stmt, 0);
    else
        why = rc == SQLITE_DONE ? "no such history id" : sqlite3_errmsg(db_.get());
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        forget();
    return threat;
}
