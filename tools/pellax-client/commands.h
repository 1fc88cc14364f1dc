// The commands of the stand-in client. Each parses its own arguments
// (usage_error_t for bad ones), opens its links through the session, sends
// its requests and ends the session once its last answer is in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "action.pb.h"
#include "application.pb.h"
#include "session.h"

using args_t = std::vector<std::string>;

// The application this client names itself as in its requests, with its own
// pid: none of the suite's named applications, so the daemon's lines say
// APP_GENERIC rather than another component's name.
constexpr qm::Application px_client_origin = qm::APP_GENERIC;

struct command_t
{
    char const* name;
    char const* args;
    char const* help;
    // SIGINT and SIGTERM are this command's planned end, not an error.
    bool ends_on_signal;
    // Starts the command; what it returns lives as long as the run, and the
    // link callbacks may refer to it.
    std::function<std::shared_ptr<void>(session_t& session, args_t const& args)> start;
};

// scan, watch
std::vector<command_t> px_scan_commands();
// proxy, flow
std::vector<command_t> px_file_commands();
// list, interrupt, disks, send
std::vector<command_t> px_request_commands();
// threats
std::vector<command_t> px_threat_commands();

// The operation an --act argument names ("report", "cure-or-delete", ...);
// usage_error_t otherwise.
qm::ThreatOp px_threat_op_argument(std::string const& text);

// handlers
std::vector<command_t> px_handler_commands();

// quarantine, discover
std::vector<command_t> px_quarantine_commands();
