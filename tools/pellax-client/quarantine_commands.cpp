// The quarantine commands: quarantine, which subscribes and prints what the
// daemon tells a subscriber or acts on one entry (restore, delete, cure,
// lock), and discover, which asks for the quarantine directories below some
// roots.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>

#include "commands.h"
#include "database_lines.h"
#include "quarantine_subscriber.h"
#include "restore_places.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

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

// What an entry operation's success says: "deleted", "cured", "cured by
// deletion (the entry is gone)", "restored to PATH".
std::string entry_result(qm::QEntryAction action, std::string const& restore_path, S const& answer)
{
    switch (action) {
    case qm::QENTRY_ACTION_DELETE:
        return "deleted";
    case qm::QENTRY_ACTION_RESTORE:
        return "restored to " + (restore_path.empty() ? std::string("its original place") : restore_path);
    case qm::QENTRY_ACTION_CURE:
        return answer.scan_report().cured_by_deletion() ? "cured by deletion (the entry is gone)" : "cured";
    case qm::QENTRY_ACTION_RESCAN:
        return "rescanned";
    }
    return "done: " + nb_enum_text<qm::QEntryAction>(action);
}

// An answer's error as the error code's text, and the answer's own text
// beside it when that says more ("Not ready (no database: var_lib_dir is
// not set)").
std::string entry_error(qm::Error const& error)
{
    if (error.code() == qm::EC_RECORD_NOT_FOUND)
        return "no such entry: the file id is unknown (deleted, restored, or from an earlier run of the daemon; "
               "pellax-client quarantine --list shows those there are)";
    std::string const code = nb_enum_text<qm::ErrorCode>(error.code());
    if (error.what().empty() || error.what() == code)
        return code;
    return code + " (" + error.what() + ")";
}

// What to do about a restore that met another device, by what the target
// is to the quarantine directory.
std::string cross_device_advice(cross_place_t place)
{
    switch (place) {
    case cross_place_t::other_subvolume:
        return "; a restore moves the file within one subvolume, and the target is in another subvolume of "
               "that file system: restore it to a path in the subvolume of its quarantine directory (--to PATH) "
               "and move it from there";
    case cross_place_t::other_mount:
        return "; a restore moves the file within one mount, and the target is reached through another mount "
               "of that file system: restore it to a path under the mount of its quarantine directory "
               "(--to PATH) and move it from there";
    case cross_place_t::unknown:
    case cross_place_t::other_file_system:
        break;
    }
    return "; a restore moves the file within the file system of its quarantine directory: restore it to a path "
           "on that file system (--to PATH) and move it from there";
}

// restore FILE_ID [--to PATH], delete FILE_ID, cure FILE_ID: one line,
// "entry FILE_ID: RESULT" for the operation done ("deleted", "cured",
// "restored to PATH"), or "entry FILE_ID: ERROR". A restore without --to
// first subscribes, to read where the entry came from in the quarantine
// database; a restore that met another device subscribes (when it has not)
// to read where its quarantine directory is, to say why.
class entry_op_t
{
public:
    entry_op_t(session_t& session, M request, std::string name)
        : session_(session), request_(std::move(request)), name_(std::move(name))
    {
        link_ = session_.connect([this](S const& m) { on_answer(m); });
        if (request_.q_op() == qm::QENTRY_ACTION_RESTORE && !request_.has_restore_path()) {
            subscribe();
        } else {
            restore_path_ = request_.restore_path();
            send();
        }
    }

private:
    void on_answer(S const& m)
    {
        if (session_.finished())
            return;
        if (m.tag() == S::QUARANTINE_SUBSCRIBED && subscribing_) {
            subscribing_ = false;
            std::string why;
            px_db_view_t view(m.dbpath());
            auto const rows = px_quarantine_rows(view, request_.file_id(), why);
            if (rows && !rows->empty()) {
                if (!sent_)
                    restore_path_ = rows->front().original_path;
                qdir_ = rows->front().quarantine_dir;
            }
            if (!sent_)
                send();
            else if (crossed_)
                end_with(restore_error(*crossed_));
        } else if (m.tag() == S::QUARANTINE_ALARM && m.has_error() && subscribing_) {
            if (crossed_) {
                end_with(restore_error(*crossed_));
                return;
            }
            session_.print(px_error_line("alarm", m.error()));
            session_.finish();
        } else if (m.tag() == S::QUARANTINE_OP_RESPONSE) {
            bool const restore = request_.q_op() == qm::QENTRY_ACTION_RESTORE;
            if (m.has_error() && restore && m.error().code() == qm::EC_CROSS_DEVICE_LINK && qdir_.empty()
                && !subscribed_) {
                crossed_ = m.error();
                subscribe();
                return;
            }
            if (m.has_error() && restore)
                end_with(restore_error(m.error()));
            else if (m.has_error())
                end_with(entry_error(m.error()));
            else {
                session_.line(name_ + ": "
                              + entry_result(m.has_q_op() ? m.q_op() : request_.q_op(), restore_path_, m));
                session_.finish();
            }
        }
    }

    void end_with(std::string const& error)
    {
        session_.print({verdict_line_t::error, name_ + ": " + error});
        session_.finish();
    }

    // "not restored to PATH: WHY", and what to do where that is plain.
    std::string restore_error(qm::Error const& error) const
    {
        if (error.code() == qm::EC_RECORD_NOT_FOUND)
            return entry_error(error);
        std::string text = "not restored" + (restore_path_.empty() ? std::string() : " to " + restore_path_);
        text += ": " + entry_error(error);
        if (error.code() == qm::EC_FILE_EXISTS)
            text += "; a restore replaces nothing: move that file away, or restore to another path with --to PATH";
        else if (error.code() == qm::EC_CROSS_DEVICE_LINK)
            text += cross_device_advice(
                qdir_.empty() || restore_path_.empty()
                    ? cross_place_t::unknown
                    : px_cross_place(qdir_, restore_path_.substr(0, std::max<std::size_t>(
                                                                       restore_path_.rfind('/'), 1))));
        return text;
    }

    void subscribe()
    {
        subscribing_ = true;
        subscribed_ = true;
        M subscribe;
        subscribe.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
        link_->send(subscribe);
    }

    void send()
    {
        sent_ = true;
        link_->send(request_);
    }

    session_t& session_;
    M request_;
    std::string name_;
    std::shared_ptr<client_link_t> link_;
    std::string restore_path_;
    std::string qdir_;
    // The error of a restore that met another device, while the
    // quarantine directory is looked up.
    std::optional<qm::Error> crossed_;
    bool sent_ = false;
    bool subscribing_ = false;
    bool subscribed_ = false;
};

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
    return std::make_shared<entry_op_t>(session, std::move(request), "entry " + args[1]);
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
        session.line("locked " + name + ": " + m.path());
    });
    link->send(request);
    return nullptr;
}

// quarantine [--list] [--follow]: --list alone prints the entries and ends;
// otherwise it runs until it is stopped, an error alarm comes (status 2) or
// the link is lost.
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
    bool follow = false;
    for (auto const& arg : args) {
        if (arg == "--list")
            list = true;
        else if (arg == "--follow")
            follow = true;
        else
            throw usage_error_t{"quarantine: unknown option " + arg};
    }
    return px_subscribe_to_quarantine(session, list, list && !follow);
}

// discover ROOT...: the quarantine directories found, one a line, or a line
// saying there is none. The daemon passes over a root that is not there in
// silence: such a root is an error line here, and is not asked about.
std::shared_ptr<void> discover(session_t& session, args_t const& args)
{
    if (args.empty())
        throw usage_error_t{"discover takes one or more roots"};
    M request;
    request.set_tag(M::DISCOVERY_QUARANTINE_REQUEST);
    for (auto const& root : args) {
        std::string const path = absolute_path(root);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            session.error("discover: " + path + ": " + std::strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            session.error("discover: " + path + ": " + std::strerror(ENOTDIR));
        else
            request.add_qpath(path);
    }
    if (request.qpath_size() == 0) {
        session.finish();
        return nullptr;
    }
    auto link = session.connect([&session](S const& m) {
        if (m.tag() != S::DISCOVERY_QUARANTINE_RESPONSE || session.finished())
            return;
        if (m.has_error())
            session.print(px_error_line("discover", m.error()));
        else if (m.qpath_size() == 0)
            session.line("no quarantine directory found");
        for (auto const& path : m.qpath())
            session.line("quarantine directory: " + path);
        session.finish();
    });
    link->send(request);
    return nullptr;
}

}  // namespace

std::vector<command_t> px_quarantine_commands()
{
    return {
        {"quarantine",
         "[--list [--follow]] | restore FILE_ID [--to PATH] | delete FILE_ID | cure FILE_ID | lock FILE_ID",
         "subscribe to the quarantine and print \"subscribed: DBPATH\", each changed entry as\n"
         "      \"changed: FILE_ID ENTRY_ID CHUNK_ID: ORIGINAL_PATH: THREAT-NAME: in quarantine\" (\", cured\"\n"
         "      after it for an entry cured where it lies, \" as entry N\" before that for one the\n"
         "      daemon's start numbered anew; or \": gone from the quarantine\"), read from that\n"
         "      database, and each alarm, until SIGINT, SIGTERM or an error alarm (status 2); a\n"
         "      database it cannot read is said once and read again every second, no change\n"
         "      passed over. When the daemon ends the connection (status 2), it waits for the\n"
         "      daemon's process to end (up to 10 s) and prints the changes not yet printed,\n"
         "      read from the database as its files stand, creating nothing beside them.\n"
         "      --list prints the entries of the database, \"entry FILE_ID: ENTRY_ID ORIGINAL_PATH in\n"
         "      QDIR\" (\" (cured)\" after it for one cured), and ends; with --follow it goes on\n"
         "      as without. File ids are given anew at each start of the daemon.\n"
         "      An empty quarantine is \"no entries in the quarantine\".\n"
         "      restore, delete, cure: act on the entry of that file id (restore to where it came\n"
         "      from, or to PATH) and print the result, \"entry FILE_ID: restored to PATH\",\n"
         "      \"entry FILE_ID: deleted\", \"entry FILE_ID: cured\" or \"entry FILE_ID: cured by deletion (the\n"
         "      entry is gone)\", or \"entry FILE_ID: ERROR\"\n"
         "      (status 2); lock: print \"locked FILE_ID: DATA_FILE\" and hold the lock until SIGINT\n"
         "      or SIGTERM",
         true, quarantine},
        {"discover", "ROOT...",
         "ask for the quarantine directories at the roots, one \"quarantine directory: PATH\"\n"
         "      a line, or \"no quarantine directory found\"; a ROOT that is missing or no\n"
         "      directory is an error line (status 2)",
         false, discover},
    };
}
