// The quarantine commands: quarantine, which subscribes and prints what the
// daemon tells a subscriber, and discover, which asks for the quarantine
// directories below some roots.
#include <sqlite3.h>

#include <iostream>
#include <memory>

#include "commands.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

// "ENTRY_ID ORIGINAL_PATH QDIR" after each file id, from the database the
// daemon named; false when it cannot be read.
bool print_entries(std::string const& db_path)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK)
        return false;
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw,
                           "SELECT f.file_id, CAST(f.uuid AS TEXT), CAST(f.original_path AS TEXT), "
                           "CAST(q.path AS TEXT) FROM file f JOIN quarantine q ON f.quarantine_id=q.quarantine_id "
                           "ORDER BY f.file_id;",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    auto text = [stmt](int i) {
        auto const* p = sqlite3_column_text(stmt, i);
        return p ? std::string(reinterpret_cast<char const*>(p)) : std::string();
    };
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        std::cout << "entry " << sqlite3_column_int64(stmt, 0) << ": " << text(1) << " " << text(2) << " in "
                  << text(3) << "\n";
    std::cout << std::flush;
    return rc == SQLITE_DONE;
}

// quarantine [--list]: runs until it is stopped or the link is lost.
std::shared_ptr<void> quarantine(session_t& session, args_t const& args)
{
    bool list = false;
    for (auto const& arg : args) {
        if (arg != "--list")
            throw usage_error_t{"quarantine: unknown option " + arg};
        list = true;
    }
    auto link = session.connect([&session, list](S const& m) {
        switch (m.tag()) {
        case S::QUARANTINE_SUBSCRIBED:
            std::cout << "subscribed: " << m.dbpath() << std::endl;
            if (list && !print_entries(m.dbpath()))
                session.error("cannot read the quarantine database " + m.dbpath());
            break;
        case S::QUARANTINE_NOTIFICATION:
            for (auto const& id : m.qentry_ids())
                std::cout << "changed: " << id.file_id() << " " << id.entry_id() << " " << id.chunk_id() << "\n";
            std::cout << std::flush;
            break;
        case S::QUARANTINE_ALARM:
            if (m.has_error())
                session.print(px_error_line("alarm", m.error()));
            else
                std::cout << "alarm: unsubscribed" << std::endl;
            break;
        default:
            break;
        }
    });
    M request;
    request.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
    link->send(request);
    return nullptr;
}

// discover ROOT...: the quarantine directories found, one a line.
std::shared_ptr<void> discover(session_t& session, args_t const& args)
{
    if (args.empty())
        throw usage_error_t{"discover takes one or more roots"};
    M request;
    request.set_tag(M::DISCOVERY_QUARANTINE_REQUEST);
    for (auto const& root : args)
        request.add_qpath(root);
    auto link = session.connect([&session](S const& m) {
        if (m.tag() != S::DISCOVERY_QUARANTINE_RESPONSE || session.finished())
            return;
        if (m.has_error())
            session.print(px_error_line("discover", m.error()));
        for (auto const& path : m.qpath())
            std::cout << "quarantine directory: " << path << "\n";
        std::cout << std::flush;
        session.finish();
    });
    link->send(request);
    return nullptr;
}

}  // namespace

std::vector<command_t> px_quarantine_commands()
{
    return {
        {"quarantine", "[--list]",
         "subscribe to the quarantine and print \"subscribed: DBPATH\", each changed entry as\n"
         "      \"changed: FILE_ID ENTRY_ID CHUNK_ID\" and each alarm, until SIGINT or SIGTERM; with\n"
         "      --list first the entries of the database, \"entry FILE_ID: ENTRY_ID ORIGINAL_PATH in QDIR\"",
         true, quarantine},
        {"discover", "ROOT...",
         "ask for the quarantine directories below the roots (not made absolute: the daemon\n"
         "      refuses relative ones), one \"quarantine directory: PATH\" a line",
         false, discover},
    };
}
