// The quarantine commands: quarantine, which subscribes and prints what the
// daemon tells a subscriber or acts on one entry (restore, delete, cure,
// lock), and discover, which asks for the quarantine directories below some
// roots.
#include <sqlite3.h>

#include <iostream>
#include <limits>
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

std::int64_t file_id_argument(std::string const& text)
{
    std::size_t used = 0;
    long long id = -1;
    try {
        id = std::stoll(text, &used);
    } catch (std::exception const&) {
    }
    if (text.empty() || used != text.size() || id < 0 || text[0] == '+')
        throw usage_error_t{"quarantine: not a file id: " + text};
    return id;
}

// restore FILE_ID [--to PATH], delete FILE_ID, cure FILE_ID: one line,
// "entry FILE_ID: ACTION" for the action done, or the error.
std::shared_ptr<void> entry_op(session_t& session, qm::QEntryAction action, args_t const& args)
{
    M request;
    request.set_tag(M::QUARANTINE_OP_REQUEST);
    request.set_serial(1);
    request.set_q_op(action);
    if (args.size() < 2)
        throw usage_error_t{"quarantine " + args[0] + " takes a file id"};
    request.set_file_id(file_id_argument(args[1]));
    if (action == qm::QENTRY_ACTION_RESTORE && args.size() == 4 && args[2] == "--to")
        request.set_restore_path(absolute_path(args[3]));
    else if (args.size() != 2)
        throw usage_error_t{"quarantine " + args[0] + ": unexpected " + args[2]};
    std::string const name = "entry " + args[1];
    auto link = session.connect([&session, name](S const& m) {
        if (m.tag() != S::QUARANTINE_OP_RESPONSE || session.finished())
            return;
        if (m.has_error())
            session.print(px_error_line(name, m.error()));
        if (m.has_q_op())
            std::cout << name << ": " << nb_enum_text<qm::QEntryAction>(m.q_op()) << std::endl;
        session.finish();
    });
    link->send(request);
    return nullptr;
}

// lock FILE_ID: "locked FILE_ID: PATH" and holds the lock until it is
// stopped; a refused lock ends the run.
std::shared_ptr<void> entry_lock(session_t& session, args_t const& args)
{
    if (args.size() != 2)
        throw usage_error_t{"quarantine lock takes one file id"};
    M request;
    request.set_tag(M::QUARANTINE_LOCK_REQUEST);
    request.set_serial(1);
    request.set_file_id(file_id_argument(args[1]));
    std::string const name = args[1];
    auto link = session.connect([&session, name](S const& m) {
        if (m.tag() != S::QUARANTINE_LOCK_RESPONSE || session.finished())
            return;
        if (m.has_error()) {
            session.print(px_error_line("lock " + name, m.error()));
            session.finish();
            return;
        }
        std::cout << "locked " << name << ": " << m.path() << std::endl;
    });
    link->send(request);
    return nullptr;
}

// quarantine [--list]: runs until it is stopped or the link is lost.
std::shared_ptr<void> quarantine(session_t& session, args_t const& args)
{
    if (!args.empty()) {
        if (args[0] == "restore")
            return entry_op(session, qm::QENTRY_ACTION_RESTORE, args);
        if (args[0] == "delete")
            return entry_op(session, qm::QENTRY_ACTION_DELETE, args);
        if (args[0] == "cure")
            return entry_op(session, qm::QENTRY_ACTION_CURE, args);
        if (args[0] == "lock")
            return entry_lock(session, args);
    }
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
        {"quarantine", "[--list] | restore FILE_ID [--to PATH] | delete FILE_ID | cure FILE_ID | lock FILE_ID",
         "subscribe to the quarantine and print \"subscribed: DBPATH\", each changed entry as\n"
         "      \"changed: FILE_ID ENTRY_ID CHUNK_ID\" and each alarm, until SIGINT or SIGTERM; with\n"
         "      --list first the entries of the database, \"entry FILE_ID: ENTRY_ID ORIGINAL_PATH in QDIR\".\n"
         "      restore, delete, cure: act on the entry of that file id (restore to where it came\n"
         "      from, or to PATH) and print \"entry FILE_ID: ACTION\" or the error; lock: print\n"
         "      \"locked FILE_ID: DATA_FILE\" and hold the lock until SIGINT or SIGTERM",
         true, quarantine},
        {"discover", "ROOT...",
         "ask for the quarantine directories below the roots (not made absolute: the daemon\n"
         "      refuses relative ones), one \"quarantine directory: PATH\" a line",
         false, discover},
    };
}
