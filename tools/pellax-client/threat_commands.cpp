// threats: prints what the daemon announces about recorded threats until
// interrupted. And the names of threat operations, for scan --act.
#include <iostream>

#include "commands.h"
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

// "subscribed: DBPATH, history id N", "notification: history id N",
// "alarm: ERROR" or "alarm: none".
std::shared_ptr<void> threats(session_t& session, args_t const& args)
{
    if (!args.empty())
        throw usage_error_t{"threats takes no arguments"};
    auto link = session.connect([&session](px::ServerMessage const& m) {
        switch (m.tag()) {
        case px::ServerMessage::THREATS_SUBSCRIBED:
            std::cout << "subscribed: " << m.dbpath() << ", history id " << m.history_id() << std::endl;
            break;
        case px::ServerMessage::THREATS_NOTIFICATION:
            std::cout << "notification: history id " << m.history_id() << std::endl;
            break;
        case px::ServerMessage::THREATS_ALARM:
            std::cout << "alarm: " << (m.has_error() ? nb_error_text(m.error()) : std::string("none")) << std::endl;
            if (m.has_error())
                session.found_error();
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
         "      database and its latest history id, every new history id, every alarm) until\n"
         "      interrupted (SIGINT or SIGTERM)",
         true, threats},
    };
}
