#include "database_lines.h"

#include "framework/nb_error.h"
#include "quarantine.pb.h"
#include "read_only_db.h"

namespace {

void collect_names(qm::ScanReport const& report, std::string& names)
{
    for (auto const& virus : report.virus())
        names += (names.empty() ? "" : ", ") + virus.name();
    for (auto const& item : report.item())
        collect_names(item, names);
}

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

std::optional<std::vector<px_quarantine_row_t>> px_quarantine_rows(std::string const& db_path,
                                                                   std::optional<std::int64_t> file_id,
                                                                   std::string& why)
{
    px_db_t db = px_open_read_only(db_path, why);
    if (!db)
        return std::nullopt;
    px_stmt_t stmt = px_prepare(db.get(), quarantine_sql, why);
    if (!stmt)
        return std::nullopt;
    if (file_id)
        sqlite3_bind_int64(stmt.get(), 1, *file_id);
    std::vector<px_quarantine_row_t> rows;
    int rc = px_first_step(stmt.get());
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt.get())) {
        px_quarantine_row_t row;
        row.file_id = sqlite3_column_int64(stmt.get(), 0);
        row.entry_id = px_text_column(stmt.get(), 1);
        row.original_path = px_text_column(stmt.get(), 2);
        row.quarantine_dir = px_text_column(stmt.get(), 3);
        qm::QEntry entry;
        if (entry.ParsePartialFromString(px_text_column(stmt.get(), 4))) {
            row.threat_names = px_threat_names(entry.report());
            // Only a cure that succeeded is recorded in the entry's history.
            for (auto const& op : entry.history())
                row.cured = row.cured || op.action() == qm::QENTRY_ACTION_CURE;
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        why = sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    return rows;
}
