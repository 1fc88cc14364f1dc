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

// "subscribed: DBPATH, history id N",
// "notification: history id N: PATH: THREAT-NAME: ACTION" (the event as the
// database holds it; without the part after the id when it cannot be read),
// "alarm: none", or "alarm: ERROR", which ends the run.
std::shared_ptr<void> threats(session_t& session, args_t const& args)
{
    if (!args.empty())
        throw usage_error_t{"threats takes no arguments"};
    auto db_path = std::make_shared<std::string>();
    auto link = session.connect([&session, db_path](px::ServerMessage const& m) {
        switch (m.tag()) {
        case px::ServerMessage::THREATS_SUBSCRIBED:
            *db_path = m.dbpath();
            session.line("subscribed: " + m.dbpath() + ", history id " + std::to_string(m.history_id()));
            break;
        case px::ServerMessage::THREATS_NOTIFICATION: {
            std::string why;
            auto const event = px_history_line(*db_path, m.history_id(), why);
            std::string const head = "notification: history id " + std::to_string(m.history_id());
            session.line(event ? head + ": " + *event : head + " (cannot read " + *db_path + ": " + why + ")");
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
         "      database and its latest history id; every new history id with the path, the threat\n"
         "      name and what happened, read from that database; every alarm) until interrupted\n"
         "      (SIGINT or SIGTERM) or an error alarm (status 2)",
         true, threats},
    };
}
