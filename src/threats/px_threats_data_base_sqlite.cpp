// The threats database, schema version 1.0:
//
//   CREATE TABLE threat ( threat_id     INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB NOT NULL
//       CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F'), moment INTEGER NOT NULL, director INTEGER,
//       sha1 BLOB, owner_uid INTEGER, owner_user TEXT, remote_ip TEXT, remote_user TEXT,
//       remote_domain TEXT, sha256 BLOB);
//   CREATE INDEX pathindex ON threat(path);
//   CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev, ino, ctime INTEGER NOT NULL,
//       FOREIGN KEY(threat_id) REFERENCES threat(threat_id));
//   CREATE TABLE history ( threat_id INTEGER NOT NULL, history_id INTEGER PRIMARY KEY AUTOINCREMENT,
//       moment, origin, origin_pid INTEGER NOT NULL, task_id INTEGER, event INTEGER NOT NULL,
//       scanreport BLOB, neutralized BOOL, locked BOOL, error_code INTEGER, error_what TEXT, tag TEXT,
//       FOREIGN KEY(threat_id) REFERENCES threat(threat_id));
//   CREATE TABLE property (the version rows, see px_sqlite.h)
//
// (The exact texts, blanks included, are the create_* constants below.)
//
// Migration: a file without the property table (the earlier layout) or with
// a version below 1.0 gets the version rows 1.0 and the sha256 column. A
// version above 1.0 is refused before anything can write the file.
// Every opening deletes the threats that have a neutralised event (history,
// session, threat) and sets every task_id to NULL.
// A threat stored again for a file that holds a stored threat not yet
// neutralised adds its events to that threat; its detection is written as a
// repeat row (no report) when the file's ctime and the viruses are those of
// the newest stored detection.
// A threat whose file an operation left under a new name (a cure that
// moved it) has that name as its path, by which the file is found again.
// A new file that replaces another starts its AUTOINCREMENT sequences above
// those of the file it replaces, so that no id is ever handed out twice.
#include "threats/px_threats_data_base_sqlite.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_transactions.h"
#include "threats/px_sqlite_version.h"
#include "threats/px_sqlite_file.h"

namespace {

char const* const create_threat =
    "CREATE TABLE threat ( threat_id     INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL "
    "CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F'), moment        INTEGER NOT NULL, director      "
    "INTEGER, sha1          BLOB, owner_uid     INTEGER, owner_user    TEXT, remote_ip     TEXT, remote_user   "
    "TEXT, remote_domain TEXT, sha256        BLOB);";
char const* const create_pathindex = "CREATE INDEX pathindex ON threat(path);";
char const* const create_session =
    "CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev       INTEGER NOT NULL, ino       INTEGER "
    "NOT NULL, ctime     INTEGER NOT NULL, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));";
char const* const create_history =
    "CREATE TABLE history ( threat_id   INTEGER NOT NULL,  history_id  INTEGER PRIMARY KEY AUTOINCREMENT, "
    "moment      INTEGER NOT NULL, origin      INTEGER NOT NULL, origin_pid  INTEGER NOT NULL, task_id     "
    "INTEGER, event       INTEGER NOT NULL, scanreport  BLOB, neutralized BOOL, locked      BOOL, error_code  "
    "INTEGER, error_what  TEXT, tag         TEXT, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));";

char const* const insert_threat_sql =
    "INSERT INTO threat (path, moment, director, sha1, owner_uid, owner_user, sha256) VALUES (   ?,      ?,        "
    "?,    ?,         ?,          ?,      ?);";
char const* const insert_history_sql =
    "INSERT INTO history (threat_id, moment, origin, origin_pid, task_id, event, scanreport, neutralized, "
    "error_code, error_what) VALUES  (        ?,      ?,      ?,          ?,       ?,     ?,          ?,           "
    "?,          ?,          ?);";
char const* const insert_session_sql =
    "INSERT INTO session (threat_id, dev, ino, ctime) VALUES (        ?,   ?,   ?,     ?);";
char const* const find_by_file_sql =
    "SELECT t.threat_id, EXISTS (SELECT 1 FROM history h WHERE h.threat_id=t.threat_id AND h.neutralized) AS "
    "neutralized FROM threat t, session s WHERE t.path = ? AND s.dev  = ? AND s.ino  = ? AND t.threat_id = "
    "s.threat_id ORDER BY t.threat_id desc;";
char const* const newest_detection_sql =
    "SELECT s.ctime, h.scanreport FROM session s, history h WHERE s.threat_id=? AND h.threat_id=s.threat_id AND "
    "h.event=1 ORDER BY h.history_id DESC LIMIT 1;";
// A threat whose file the cure left under a new name is found there.
char const* const follow_file_sql = "UPDATE threat SET path=?1 WHERE threat_id=?2 AND path IS NOT ?1;";
char const* const neutralised_state_sql = "SELECT MAX(IFNULL(neutralized, 0)) FROM history WHERE threat_id=?;";
char const* const max_history_id_sql = "SELECT MAX(history_id) FROM history;";
char const* const select_threat_sql =
    "SELECT t.moment, h.scanreport, s.dev, s.ino, s.ctime, t.owner_uid, t.director, t.sha1, t.sha256, "
    "t.owner_user, t.remote_ip, t.remote_user, t.remote_domain FROM threat t, history h, session s WHERE "
    "t.threat_id=? AND t.threat_id=h.threat_id AND t.threat_id=s.threat_id AND h.event=1 AND NOT EXISTS "
    "(SELECT 1 FROM history WHERE threat_id=t.threat_id AND neutralized=1) ORDER BY h.history_id DESC LIMIT 1;";
char const* const select_history_sql =
    "SELECT h.history_id, h.event, h.origin, h.origin_pid, h.moment, h.scanreport, h.error_code, h.error_what, "
    "h.neutralized FROM history h WHERE threat_id=? ORDER BY history_id ASC;";

// The statements' parameters (from 1) and result columns (from 0), in the
// order the texts above name them.
namespace insert_threat_param {
enum : int { path = 1, moment, director, sha1, owner_uid, owner_user, sha256 };
}
namespace insert_history_param {
enum : int {
    threat_id = 1,
    moment,
    origin,
    origin_pid,
    task_id,
    event,
    scanreport,
    neutralized,
    error_code,
    error_what
};
}
namespace insert_session_param {
enum : int { threat_id = 1, dev, ino, ctime };
}
namespace follow_file_param {
enum : int { path = 1, threat_id };
}
namespace find_by_file_param {
enum : int { path = 1, dev, ino };
}
namespace find_by_file_column {
enum : int { threat_id = 0, neutralized };
}
namespace newest_detection_column {
enum : int { ctime = 0, scanreport };
}
namespace select_threat_column {
enum : int {
    moment = 0,
    scanreport,
    dev,
    ino,
    ctime,
    owner_uid,
    director,
    sha1,
    sha256,
    owner_user,
    remote_ip,
    remote_user,
    remote_domain
};
}
namespace select_history_column {
enum : int { history_id = 0, event, origin, origin_pid, moment, scanreport, error_code, error_what, neutralized };
}
// A statement's only parameter (a threat_id) and only result column.
int const only_param = 1;
int const only_column = 0;

px_sqlite_version_t const current_version{1, 0};

int busy_handler(void*, int n) { return px_sqlite_busy_handler(px_threats_data_base_sqlite_t::log_prefix, n); }

// After the version check: the tables every statement here relies on; a
// file of the earlier layout must still lack the column its migration adds.
void check_schema(sqlite3* db, px_sqlite_stored_t const& stored)
{
    if (!stored.has_schema)
        return;
    std::vector<char const*> threat{"threat_id", "path",      "moment",      "director",    "sha1",
                                    "owner_uid", "owner_user", "remote_ip", "remote_user", "remote_domain"};
    bool const migrating = !stored.version || px_sqlite_compare(*stored.version, current_version) < 0;
    if (!migrating)
        threat.push_back("sha256");
    px_sqlite_check_tables(
        db, {{"threat", threat},
             {"session", {"threat_id", "dev", "ino", "ctime"}},
             {"history",
              {"threat_id", "history_id", "moment", "origin", "origin_pid", "task_id", "event", "scanreport",
               "neutralized", "error_code", "error_what"}}});
    if (migrating) {
        px_sqlite_stmt_t has(db, "SELECT 1 FROM pragma_table_info('threat') WHERE name='sha256';");
        if (!has.step())
            throw px_db_error_t("Foreign database schema: threat.sha256 before its migration");
    }
}

// Every opening of an existing file: the threats that have a neutralised
// event go, and no event belongs to a task any more.
void purge(sqlite3* db)
{
    std::vector<std::int64_t> ids;
    {
        px_sqlite_stmt_t select(db, "SELECT threat_id FROM history WHERE neutralized=1;");
        while (!select.step())
            ids.push_back(select.column_int64(only_column));
    }
    if (!ids.empty()) {
        px_sqlite_stmt_t history(db, "DELETE FROM history WHERE threat_id=?;");
        px_sqlite_stmt_t session(db, "DELETE FROM session WHERE threat_id=?");
        px_sqlite_stmt_t threat(db, "DELETE FROM threat WHERE threat_id=?;");
        for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
            for (px_sqlite_stmt_t* stmt : {&history, &session, &threat}) {
                stmt->bind_int64(only_param, *id).step();
                stmt->clear_bindings();
                stmt->reset();
            }
        }
    }
    px_sqlite_exec(db, "UPDATE history SET task_id=NULL;");
}

px_sqlite_schema_t schema()
{
    return {px_threats_data_base_sqlite_t::log_prefix,
            busy_handler,
            current_version,
            {create_threat, create_pathindex, create_session, create_history},
            {"threat", "history"},
            px_threats_data_base_sqlite_t::unreadable_id_floor,
            check_schema,
            [](sqlite3* db) { px_sqlite_exec(db, "ALTER TABLE threat ADD sha256 BLOB;"); },
            purge};
}

qm::ScanReport parse_report(std::string const& bytes)
{
    qm::ScanReport report;
    if (!report.ParseFromString(bytes))
        throw px_db_error_t("Cannot parse scanreport", qm::make_error_code(qm::EC_DATA_CORRUPTED), false);
    return report;
}

// The names of the viruses in a report and its nested reports, sorted.
void collect_viruses(qm::ScanReport const& report, std::vector<std::string>& names)
{
    for (auto const& v : report.virus())
        names.push_back(v.name());
    for (auto const& item : report.item())
        collect_viruses(item, names);
}

std::vector<std::string> viruses_of(qm::ScanReport const& report)
{
    std::vector<std::string> names;
    collect_viruses(report, names);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

char const* const px_threats_data_base_sqlite_t::log_prefix = "Threats database: ";

class px_threats_data_base_sqlite_t::impl_t
{
public:
    impl_t(std::string const& file_name, int journal_mode, int synchronous, bool trace, std::string const& replaced);

    std::int64_t store(px_threat_t const& threat);
    std::shared_ptr<px_threat_t> select_threat(std::int64_t threat_id);
    std::int64_t max_history_id();

private:
    // Whether the stored threat `t` was detected last in the file as it is
    // now (same ctime) with the same viruses.
    bool detected_unchanged(std::int64_t t, px_threat_t const& threat);
    std::int64_t insert_threat(px_threat_t const& threat);
    std::int64_t insert_history(std::int64_t t, nb_event_t const& event, px_threat_t const& threat, bool repeat);
    // The stored threat `t` takes the name the threat's file has now.
    void follow_file(std::int64_t t, px_threat_t const& threat);
    std::shared_ptr<px_threat_t> read_threat(std::int64_t threat_id, px_sqlite_stmt_t const& row);
    void read_history(px_threat_t& threat);

public:
    // Destroyed in reverse order: statements first, the file last.
    px_sqlite_file_t file_;

private:
    px_sqlite_slot_t insert_threat_, insert_history_, insert_session_, find_by_file_, neutralised_state_,
        max_history_id_, select_threat_, select_history_, newest_detection_, follow_file_;
};

px_threats_data_base_sqlite_t::impl_t::impl_t(std::string const& file_name, int journal_mode, int synchronous,
                                              bool trace, std::string const& replaced)
    : file_(file_name, journal_mode, synchronous, trace, replaced, schema())
    , insert_threat_(file_.handle(), insert_threat_sql)
    , insert_history_(file_.handle(), insert_history_sql)
    , insert_session_(file_.handle(), insert_session_sql)
    , find_by_file_(file_.handle(), find_by_file_sql)
    , neutralised_state_(file_.handle(), neutralised_state_sql)
    , max_history_id_(file_.handle(), max_history_id_sql)
    , select_threat_(file_.handle(), select_threat_sql)
    , select_history_(file_.handle(), select_history_sql)
    , newest_detection_(file_.handle(), newest_detection_sql)
    , follow_file_(file_.handle(), follow_file_sql)
{
}

std::int64_t px_threats_data_base_sqlite_t::impl_t::max_history_id()
{
    px_sqlite_use_t max(max_history_id_);
    if (max->step() || max->column_is_null(only_column))
        return 0;
    return max->column_int64(only_column);
}

// ---------------------------------------------------------------------------
// Store

std::int64_t px_threats_data_base_sqlite_t::impl_t::store(px_threat_t const& threat)
{
    std::string const& path = threat.report.object();
    if (path.empty() || path[0] != '/')
        throw boost::system::system_error(qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH), "store");
    px_sqlite_transaction_guard_t transaction(file_.transactions);
    std::int64_t t = threat.threat_id;
    bool neutralised;
    if (t > 0) {
        px_sqlite_use_t state(neutralised_state_);
        state->bind_int64(only_param, t);
        if (state->step() || state->column_is_null(only_column))
            throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), "store");
        neutralised = state->column_int64(only_column) != 0;
        // An operation on a stored threat that another one neutralised
        // meanwhile: the record it was for is closed, and its file gets no
        // second one.
        if (neutralised)
            throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), "store");
    } else {
        bool found;
        {
            px_sqlite_use_t find(find_by_file_);
            find->bind_blob(find_by_file_param::path, path)
                .bind_int64(find_by_file_param::dev, static_cast<std::int64_t>(threat.stat.dev()))
                .bind_int64(find_by_file_param::ino, static_cast<std::int64_t>(threat.stat.ino()));
            found = !find->step();
            if (found) {
                t = find->column_int64(find_by_file_column::threat_id);
                neutralised = find->column_int64(find_by_file_column::neutralized) != 0;
            }
        }
        if (!found) {
            std::int64_t const id = insert_threat(threat);
            transaction.commit();
            return id;
        }
    }
    std::int64_t result = 0;
    if (!neutralised) {
        // A new detection of what is recorded already, in the same unchanged
        // file, is only a repeat: no second copy of the report.
        bool const repeat = threat.threat_id <= 0 && detected_unchanged(t, threat);
        for (auto const& event : threat.history)
            result = insert_history(t, event, threat,
                                    repeat && event.event == static_cast<std::int32_t>(px_threat_event_t::detected));
        follow_file(t, threat);
    } else if (!threat.history.empty()) {
        bool const detected = std::any_of(threat.history.begin(), threat.history.end(), [](nb_event_t const& e) {
            return e.event == static_cast<std::int32_t>(px_threat_event_t::detected);
        });
        int const last_error = threat.history.back().error.code();
        if (detected && last_error != qm::EC_NO_SUCH_ENTRY && last_error != qm::EC_FILE_WAS_CHANGED)
            result = insert_threat(threat);  // a new threat in the same file
        else
            result = insert_history(t, threat.history.back(), threat, true);
    }
    transaction.commit();
    return result;
}

bool px_threats_data_base_sqlite_t::impl_t::detected_unchanged(std::int64_t t, px_threat_t const& threat)
{
    if (!threat.stat.has_ctime())
        return false;
    px_sqlite_use_t row(newest_detection_);
    row->bind_int64(only_param, t);
    if (row->step() || row->column_is_null(newest_detection_column::scanreport) ||
        row->column_int64(newest_detection_column::ctime) != static_cast<std::int64_t>(threat.stat.ctime()))
        return false;
    qm::ScanReport stored;
    if (!stored.ParsePartialFromString(row->column_blob(newest_detection_column::scanreport)))
        return false;
    return viruses_of(stored) == viruses_of(threat.report);
}

std::int64_t px_threats_data_base_sqlite_t::impl_t::insert_threat(px_threat_t const& threat)
{
    std::int64_t t;
    {
        px_sqlite_use_t insert(insert_threat_);
        insert->bind_blob(insert_threat_param::path, threat.report.object())
            .bind_int64(insert_threat_param::moment, threat.moment);
        if (threat.director != qm::APP_GENERIC)
            insert->bind_int64(insert_threat_param::director, threat.director);
        if (!threat.sha1.empty())
            insert->bind_blob(insert_threat_param::sha1, threat.sha1);
        if (threat.stat.has_uid())
            insert->bind_int64(insert_threat_param::owner_uid, threat.stat.uid());
        if (!threat.owner_user.empty())
            insert->bind_text(insert_threat_param::owner_user, threat.owner_user);
        if (!threat.sha256.empty())
            insert->bind_blob(insert_threat_param::sha256, threat.sha256);
        insert->step();
        t = sqlite3_last_insert_rowid(file_.handle());
    }
    {
        px_sqlite_use_t session(insert_session_);
        session->bind_int64(insert_session_param::threat_id, t)
            .bind_int64(insert_session_param::dev, static_cast<std::int64_t>(threat.stat.dev()))
            .bind_int64(insert_session_param::ino, static_cast<std::int64_t>(threat.stat.ino()))
            .bind_int64(insert_session_param::ctime, static_cast<std::int64_t>(threat.stat.ctime()));
        session->step();
    }
    std::int64_t result = 0;
    for (auto const& event : threat.history)
        result = insert_history(t, event, threat, false);
    follow_file(t, threat);
    return result;
}

void px_threats_data_base_sqlite_t::impl_t::follow_file(std::int64_t t, px_threat_t const& threat)
{
    if (!threat.path_changed())
        return;
    std::string const path = threat.current_path();
    if (path.empty() || path[0] != '/')
        return;
    px_sqlite_use_t update(follow_file_);
    update->bind_blob(follow_file_param::path, path).bind_int64(follow_file_param::threat_id, t);
    update->step();
}

std::int64_t px_threats_data_base_sqlite_t::impl_t::insert_history(std::int64_t t, nb_event_t const& event,
                                                                   px_threat_t const& threat, bool repeat)
{
    if (event.history_id > 0)
        return event.history_id;
    px_sqlite_use_t insert(insert_history_);
    insert->bind_int64(insert_history_param::threat_id, t)
        .bind_int64(insert_history_param::moment, event.moment)
        .bind_int64(insert_history_param::origin, event.origin)
        .bind_int64(insert_history_param::origin_pid, event.origin_pid);
    if (threat.has_task)
        insert->bind_int64(insert_history_param::task_id, threat.task_id);
    if (repeat) {
        insert->bind_int64(insert_history_param::event, static_cast<std::int64_t>(px_threat_event_t::repeat));
    } else {
        insert->bind_int64(insert_history_param::event, event.event);
        if (event.event == static_cast<std::int32_t>(px_threat_event_t::detected))
            insert->bind_blob(insert_history_param::scanreport, threat.report.SerializePartialAsString());
        else if (event.report.IsInitialized())
            insert->bind_blob(insert_history_param::scanreport, event.report.SerializeAsString());
        if (event.neutralized) {
            insert->bind_int64(insert_history_param::neutralized, 1);
        } else if (event.error.code() != 0) {
            insert->bind_int64(insert_history_param::error_code, event.error.code());
            insert->bind_text(insert_history_param::error_what, event.error.what());
        }
    }
    insert->step();
    return sqlite3_last_insert_rowid(file_.handle());
}

// ---------------------------------------------------------------------------
// Select

std::shared_ptr<px_threat_t> px_threats_data_base_sqlite_t::impl_t::select_threat(std::int64_t threat_id)
{
    std::shared_ptr<px_threat_t> threat;
    {
        px_sqlite_use_t row(select_threat_);
        row->bind_int64(only_param, threat_id);
        if (row->step())
            return threat;
        threat = read_threat(threat_id, *row);
    }
    read_history(*threat);
    return threat;
}

std::shared_ptr<px_threat_t> px_threats_data_base_sqlite_t::impl_t::read_threat(std::int64_t threat_id,
                                                                                px_sqlite_stmt_t const& row)
{
    namespace c = select_threat_column;
    if (row.column_is_null(c::scanreport))
        throw px_db_error_t("Threat without scanreport", qm::make_error_code(qm::EC_DATA_CORRUPTED), false);
    qm::FileStat stat;
    stat.set_dev(static_cast<std::uint64_t>(row.column_int64(c::dev)));
    stat.set_ino(static_cast<std::uint64_t>(row.column_int64(c::ino)));
    stat.set_ctime(static_cast<std::uint64_t>(row.column_int64(c::ctime)));
    if (!row.column_is_null(c::owner_uid))
        stat.set_uid(static_cast<std::uint32_t>(row.column_int64(c::owner_uid)));
    auto threat = std::make_shared<px_threat_t>(threat_id, row.column_int64(c::moment),
                                                parse_report(row.column_blob(c::scanreport)),
                                                std::move(stat));
    if (!row.column_is_null(c::director))
        threat->director = static_cast<std::uint32_t>(row.column_int64(c::director));
    if (!row.column_is_null(c::sha1))
        threat->sha1 = row.column_blob(c::sha1);
    if (!row.column_is_null(c::sha256))
        threat->sha256 = row.column_blob(c::sha256);
    if (!row.column_is_null(c::owner_user))
        threat->owner_user = row.column_text(c::owner_user);
    if (!row.column_is_null(c::remote_ip))
        threat->remote_user.set_ip(row.column_text(c::remote_ip));
    if (!row.column_is_null(c::remote_user))
        threat->remote_user.set_user(row.column_text(c::remote_user));
    if (!row.column_is_null(c::remote_domain))
        threat->remote_user.set_domain(row.column_text(c::remote_domain));
    return threat;
}

void px_threats_data_base_sqlite_t::impl_t::read_history(px_threat_t& threat)
{
    namespace c = select_history_column;
    std::vector<nb_event_t> history;
    px_sqlite_use_t row(select_history_);
    row->bind_int64(only_param, threat.threat_id);
    while (!row->step()) {
        nb_event_t& event = history.emplace_back(static_cast<std::int32_t>(row->column_int64(c::event)));
        event.history_id = row->column_int64(c::history_id);
        event.origin = static_cast<std::int32_t>(row->column_int64(c::origin));
        event.origin_pid = static_cast<std::int32_t>(row->column_int64(c::origin_pid));
        event.moment = row->column_int64(c::moment);
        // A cure that was never tried (refused, say) has no report, only its
        // error.
        if (event.event == static_cast<std::int32_t>(px_threat_event_t::cured)) {
            if (!row->column_is_null(c::scanreport))
                event.report = parse_report(row->column_blob(c::scanreport));
            else if (row->column_is_null(c::error_code))
                throw px_db_error_t("Cannot find scanreport for cure history event",
                                    qm::make_error_code(qm::EC_DATA_CORRUPTED), false);
        }
        if (!row->column_is_null(c::error_code)) {
            auto const code = row->column_int64(c::error_code);
            event.error.set_code(qm::ErrorCode_IsValid(static_cast<int>(code)) ? static_cast<qm::ErrorCode>(code)
                                                                              : qm::EC_UNEXPECTED_ERROR);
            if (!row->column_is_null(c::error_what))
                event.error.set_what(row->column_text(c::error_what));
        }
        event.neutralized = !row->column_is_null(c::neutralized) && row->column_int64(c::neutralized) != 0;
    }
    threat.history = std::move(history);
}

// ---------------------------------------------------------------------------

px_threats_data_base_sqlite_t::px_threats_data_base_sqlite_t(std::string const& file_name, int journal_mode,
                                                             int synchronous, bool trace, std::string const& replaced)
    : impl_(std::make_unique<impl_t>(file_name, journal_mode, synchronous, trace, replaced))
{
}

px_threats_data_base_sqlite_t::~px_threats_data_base_sqlite_t() = default;

void px_threats_data_base_sqlite_t::begin() { impl_->file_.transactions.begin(); }
void px_threats_data_base_sqlite_t::commit() { impl_->file_.transactions.commit(); }
void px_threats_data_base_sqlite_t::rollback() { impl_->file_.transactions.rollback(); }
std::int64_t px_threats_data_base_sqlite_t::max_history_id() { return impl_->max_history_id(); }

std::shared_ptr<px_threat_t> px_threats_data_base_sqlite_t::select_threat(std::int64_t threat_id)
{
    return impl_->select_threat(threat_id);
}

std::int64_t px_threats_data_base_sqlite_t::store(std::shared_ptr<px_threat_t> const& threat)
{
    return impl_->store(*threat);
}

void px_threats_data_base_sqlite_t::set_trace(bool on) { impl_->file_.db.set_trace(on); }
