#include "read_only_db.h"

#include "stop_signals.h"

namespace {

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

constexpr int busy_pause_ms = 10;
constexpr int busy_limit_ms = 5000;

int on_busy(void*, int count)
{
    if (stop_signals_t::pending() != 0 || count * busy_pause_ms >= busy_limit_ms)
        return 0;
    sqlite3_sleep(busy_pause_ms);
    return 1;
}

// Opens `path` read-only with the URI parameter `parameter`.
px_db_t open_with(std::string const& path, char const* parameter, std::string& why)
{
    sqlite3* raw = nullptr;
    int const rc = sqlite3_open_v2((file_uri(path) + "?" + parameter).c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    px_db_t db(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        db.reset();
        return db;
    }
    sqlite3_busy_handler(raw, on_busy, nullptr);
    return db;
}

} // namespace

px_db_t px_open_read_only(std::string const& path, std::string& why)
{
    return open_with(path, "readonly_shm=1", why);
}

px_db_t px_open_as_it_stands(std::string const& path, std::string& why)
{
    return open_with(path, "immutable=1", why);
}

int px_first_step(sqlite3_stmt* stmt)
{
    int rc = sqlite3_step(stmt);
    for (int i = 0; i < 100 && rc == SQLITE_READONLY_RECOVERY && stop_signals_t::pending() == 0; ++i) {
        sqlite3_reset(stmt);
        sqlite3_sleep(10);
        rc = sqlite3_step(stmt);
    }
    return rc;
}

px_stmt_t px_prepare(sqlite3* db, char const* sql, std::string& why)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        why = sqlite3_errmsg(db);
    return px_stmt_t(raw, sqlite3_finalize);
}

std::string px_text_column(sqlite3_stmt* stmt, int i)
{
    auto const* p = static_cast<char const*>(sqlite3_column_blob(stmt, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
}
