/*
 * Reads quarantine entries from a SQLite database and joins the threat names of a scan report into
 * one string. Both query functions take the same path: a read_t gets the connection and its
 * statements from the view, runs them in one transaction, and row_of turns a result row into a
 * px_quarantine_row_t. The read_t lives in an inner block, so its destructor has reset the
 * statements and committed before view.unchanged() decides whether the result counts. A failed
 * step is reported to the view by that same destructor, which makes the view drop its connection.
 */
#include "database_lines.h"

#include "framework/nb_error.h"
#include "quarantine.pb.h"
#include "read_only_db.h"

namespace {

void collect_names(qm::ScanReport const& report, std::string& names)
{
    // A report's own names come before those of its nested items, and a name met twice is listed
    // twice. A report naming A and B with one item naming C gives "A, B, C".
    for (auto const& virus : report.virus())
        names += (names.empty() ? "" : ", ") + virus.name();
    for (auto const& item : report.item())
        collect_names(item, names);
}

// Left unbound, ?1 is NULL and the WHERE clause lets every joined entry through; bound, it selects
// one file id. row_of reads the columns by index, so this query and the two entry queries below
// must keep the same column order.
char const* const quarantine_sql =
    "SELECT f.file_id, f.uuid, f.original_path, q.path, f.entry FROM file f JOIN quarantine q ON "
    "f.quarantine_id=q.quarantine_id WHERE ?1 IS NULL OR f.file_id=?1 ORDER BY f.file_id;";

} // namespace

std::string px_threat_names(qm::ScanReport const& report)
{
    std::string names;
    collect_names(report, names);
    return names;
}

namespace {

// The row of the statement's columns (file_id, uuid, original_path, q.path,
// entry).
px_quarantine_row_t row_of(sqlite3_stmt* stmt)
{
    px_quarantine_row_t row;
    row.file_id = sqlite3_column_int64(stmt, 0);
    row.entry_id = px_text_column(stmt, 1);
    row.original_path = px_text_column(stmt, 2);
    row.quarantine_dir = px_text_column(stmt, 3);
    qm::QEntry entry;
    // An entry that does not parse still yields a row, with threat_names empty and cured false.
    // The partial parse also accepts a message that lacks required fields.
    if (entry.ParsePartialFromString(px_text_column(stmt, 4))) {
        row.threat_names = px_threat_names(entry.report());
        // Only a cure that succeeded is recorded in the entry's history.
        for (auto const& op : entry.history())
            row.cured = row.cured || op.action() == qm::QENTRY_ACTION_CURE;
    }
    return row;
}

// A read transaction, ended (its statements reset) whatever happened in it.
class read_t
{
public:
    explicit read_t(px_db_view_t& view) : view_(view) {}
    ~read_t()
    {
        // The order matters: SQLite keeps a read transaction open while a SELECT is pending, so
        // the statements are reset before COMMIT. view_.failed() comes last because it drops the
        // connection and the statements used here.
        for (sqlite3_stmt* stmt : used_)
            sqlite3_reset(stmt);
        if (begun_)
            sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
        if (failure_ != SQLITE_OK)
            view_.failed(failure_);
    }

    // The statement, the transaction begun at the first.
    sqlite3_stmt* statement(char const* sql, std::string& why)
    {
        if (!db_) {
            // When connect() fails, the view has already noted the failure itself, so failure_
            // stays SQLITE_OK and the destructor reports nothing.
            db_ = view_.connect(why);
            if (!db_)
                return nullptr;
        }
        sqlite3_stmt* const stmt = view_.statement(sql, why);
        if (!stmt) {
            failure_ = sqlite3_extended_errcode(db_);
            return nullptr;
        }
        // A plain BEGIN is deferred: the first step of a statement starts the read, and later
        // statements of the same read_t stay in that transaction. If BEGIN fails, begun_ stays
        // false and no COMMIT is sent.
        if (!begun_ && sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail(why);
            return nullptr;
        }
        begun_ = true;
        used_.push_back(stmt);
        return stmt;
    }

    // A step that did not end in a row or done: `why` says it, and the
    // connection goes with the transaction.
    void fail(std::string& why)
    {
        // Message and code are taken at once, before the destructor's resets and COMMIT can
        // replace the connection's error state.
        why = sqlite3_errmsg(db_);
        failure_ = sqlite3_extended_errcode(db_);
    }

private:
    px_db_view_t& view_;
    sqlite3* db_ = nullptr;
    bool begun_ = false;
    std::vector<sqlite3_stmt*> used_;
    int failure_ = SQLITE_OK;
};

// Both numbers must match, so a file id that now belongs to another entry is not taken for the one
// asked about. The query by uuid alone then takes the lowest file id if several rows share it.
char const* const entry_by_id_sql =
    "SELECT f.file_id, f.uuid, f.original_path, q.path, f.entry FROM file f JOIN quarantine q ON "
    "f.quarantine_id=q.quarantine_id WHERE f.file_id=?1 AND f.uuid=?2;";
char const* const entry_by_uuid_sql =
    "SELECT f.file_id, f.uuid, f.original_path, q.path, f.entry FROM file f JOIN quarantine q ON "
    "f.quarantine_id=q.quarantine_id WHERE f.uuid=?1 ORDER BY f.file_id LIMIT 1;";
char const* const dir_indexed_sql = "SELECT 1 FROM quarantine WHERE dev=?1 AND ino=?2;";

// The device and inode numbers a chunk id names ("803:1a2b"), or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> chunk_numbers(std::string const& chunk_id)
{
    // "803:1a2b" gives device 2051 and inode 6699. An empty half, an uppercase digit or a second
    // colon gives nothing.
    std::size_t const colon = chunk_id.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == chunk_id.size())
        return std::nullopt;
    auto const number = [](std::string const& hex) -> std::optional<std::uint64_t> {
        // Sixteen hex digits fill exactly 64 bits, so with this limit and the empty halves ruled
        // out above, stoull cannot throw.
        if (hex.size() > 16 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
            return std::nullopt;
        return std::stoull(hex, nullptr, 16);
    };
    auto const dev = number(chunk_id.substr(0, colon));
    auto const ino = number(chunk_id.substr(colon + 1));
    if (!dev || !ino)
        return std::nullopt;
    return std::make_pair(*dev, *ino);
}

}  // namespace

std::optional<std::vector<px_quarantine_row_t>> px_quarantine_rows(px_db_view_t& view,
                                                                   std::optional<std::int64_t> file_id,
                                                                   std::string& why)
{
    std::vector<px_quarantine_row_t> rows;
    {
        read_t read(view);
        sqlite3_stmt* const stmt = read.statement(quarantine_sql, why);
        if (!stmt)
            return std::nullopt;
        if (file_id)
            sqlite3_bind_int64(stmt, 1, *file_id);
        int rc = px_first_step(stmt);
        for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt))
            rows.push_back(row_of(stmt));
        if (rc != SQLITE_DONE) {
            read.fail(why);
            return std::nullopt;
        }
    }
    if (!view.unchanged(why))
        return std::nullopt;
    return rows;
}

std::optional<px_quarantine_change_t> px_quarantine_change(px_db_view_t& view, px::QEntryId const& id,
                                                           std::string& why)
{
    px_quarantine_change_t change;
    {
        read_t read(view);
        // One of the queries, its bindings made by `bind`: true with the
        // row taken when there is one, false without; nothing on failure.
        auto const query = [&](char const* sql, auto bind) -> std::optional<bool> {
            sqlite3_stmt* const stmt = read.statement(sql, why);
            if (!stmt)
                return std::nullopt;
            bind(stmt);
            int const rc = px_first_step(stmt);
            // The queries are told apart by pointer. The directory query returns a single constant
            // column, so its row must not reach row_of.
            if (rc == SQLITE_ROW && sql != dir_indexed_sql)
                change.row = row_of(stmt);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                read.fail(why);
                return std::nullopt;
            }
            return rc == SQLITE_ROW;
        };
        auto const bind_uuid = [&](sqlite3_stmt* stmt, int i) {
            sqlite3_bind_blob(stmt, i, id.entry_id().data(), static_cast<int>(id.entry_id().size()), SQLITE_TRANSIENT);
        };
        auto found = query(entry_by_id_sql, [&](sqlite3_stmt* stmt) {
            sqlite3_bind_int64(stmt, 1, id.file_id());
            bind_uuid(stmt, 2);
        });
        // An empty `found` is a failed read, while false is an entry that is absent; only the
        // latter goes on to the search by uuid.
        if (found && !*found)
            found = query(entry_by_uuid_sql, [&](sqlite3_stmt* stmt) { bind_uuid(stmt, 1); });
        if (!found)
            return std::nullopt;
        change.state = *found ? px_quarantine_change_t::state_t::there : px_quarantine_change_t::state_t::gone;
        auto const dir = chunk_numbers(id.chunk_id());
        // Without a readable chunk id there is no directory to look up, and the state stays gone.
        if (!*found && dir) {
            auto const indexed = query(dir_indexed_sql, [&](sqlite3_stmt* stmt) {
                sqlite3_bind_int64(stmt, 1, static_cast<std::int64_t>(dir->first));
                sqlite3_bind_int64(stmt, 2, static_cast<std::int64_t>(dir->second));
            });
            if (!indexed)
                return std::nullopt;
            if (!*indexed)
                change.state = px_quarantine_change_t::state_t::not_indexed;
        }
    }
    if (!view.unchanged(why))
        return std::nullopt;
    return change;
}
