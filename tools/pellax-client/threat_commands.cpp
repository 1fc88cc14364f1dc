// threats: prints what the daemon announces about recorded threats until
// interrupted. And the names of threat operations, for scan --act.
#include <iostream>

#include "commands.h"
#include "database_lines.h"
#include "framework/nb_error.h"

namespace {

struct op_name_t
{
    char const* name;
    qm::ThreatOp op;
};

op_name_t const op_names[] = {
    {"report", qm::THREAT_OP_REPORT},
    {"ignore", qm::THREAT_OP_IGNORE},
    {"cure", qm::THREAT_OP_CURE},
    {"quarantine", qm::THREAT_OP_QUARANTINE},
    {"delete", qm::THREAT_OP_DELETE},
    {"cure-or-quarantine", qm::THREAT_OP_CURE_OR_QUARANTINE},
    {"cure-or-delete", qm::THREAT_OP_CURE_OR_DELETE},
};

// "notification: history id N: PATH: THREAT-NAME: ACTION", the event as
// the database holds it, or "notification: history id N (cannot read
// DBPATH: WHY)".
void print_history(session_t& session, std::string const& db_path, std::int64_t id)
{
    std::string why;
    auto const event = px_history_line(db_path, id, why);
    std::string const head = "notification: history id " + std::to_string(id);
    session.line(event ? head + ": " + *event : head + " (cannot read " + db_path + ": " + why + ")");
}

// "subscribed: DBPATH, history id N", then a notification line for every
// history row after N: a notification names the latest row, and the rows
// since the last one printed (several operations may have ended in between)
// are read from the database and printed in order, up to it. "alarm: none",
// or "alarm: ERROR", which ends the run.
std::shared_ptr<void> threats(session_t& session, args_t const& args)
{
    if (!args.empty())
        throw usage_error_t{"threats takes no arguments"};
    struct seen_t
    {
        std::string db_path;
        // The last history id printed (or the latest at the subscription).
        std::int64_t last = 0;
    };
    auto seen = std::make_shared<seen_t>();
    auto link = session.connect([&session, seen](px::ServerMessage const& m) {
        switch (m.tag()) {
        case px::ServerMessage::THREATS_SUBSCRIBED:
            seen->db_path = m.dbpath();
            seen->last = m.history_id();
            session.line("subscribed: " + m.dbpath() + ", history id " + std::to_string(m.history_id()));
            break;
        case px::ServerMessage::THREATS_NOTIFICATION: {
            std::int64_t const id = m.history_id();
            if (id <= seen->last)
                break;  // printed with a later one
            std::string why;
            auto const ids = px_history_ids(seen->db_path, seen->last, id, why);
            if (ids && !ids->empty() && ids->back() == id) {
                for (std::int64_t const each : *ids)
                    print_history(session, seen->db_path, each);
            } else {
                print_history(session, seen->db_path, id);
            }
            seen->last = id;
            break;
        }
        case px::ServerMessage::THREATS_ALARM:
            if (!m.has_error()) {
                session.line("alarm: none");
                break;
            }
            session.line("alarm: " + nb_error_text(m.error()));
            session.found_error();
            session.finish();
            break;
        default:
            break;
        }
    });
    px::ClientMessage subscribe;
    subscribe.set_tag(px::ClientMessage::SUBSCRIBE_TO_THREATS);
    link->send(subscribe);
    return nullptr;
}

} // namespace

qm::ThreatOp px_threat_op_argument(std::string const& text)
{
    for (auto const& n : op_names)
        if (text == n.name)
            return n.op;
    std::string names;
    for (auto const& n : op_names)
        names += std::string(names.empty() ? "" : ", ") + n.name;
    throw usage_error_t{"scan: --act wants one of " + names};
}

std::vector<command_t> px_threat_commands()
{
    return {
        {"threats", "",
         "subscribe to the recorded threats and print each announcement as it comes (the\n"
         "      database and its latest history id; every history id after it, up to each one\n"
         "      announced, with the path, the threat name and what happened, read from that\n"
         "      database; every alarm) until interrupted\n"
         "      (SIGINT or SIGTERM) or an error alarm (status 2)",
         true, threats},
    };
}
