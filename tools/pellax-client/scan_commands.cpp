// scan: starts a scan task and prints a line per file until the task ends;
// with --act, asks for an operation on every threat found and prints each
// answer.
// watch: prints the scan information of every task until interrupted.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "database_lines.h"
#include "scan_run.h"

namespace {

bool has_wildcard(std::string const& text)
{
    return text.find_first_of("*?[") != std::string::npos;
}

// An --exclude as the daemon matches it, against the canonical paths the
// scan sends: a pattern that starts with a wildcard ("*.o") stays as it is;
// anything else is made absolute, and a path without wildcards that exists
// is made canonical.
std::string exclusion(std::string const& arg)
{
    if (arg.empty() || has_wildcard(arg.substr(0, 1)))
        return arg;
    if (!has_wildcard(arg)) {
        std::string const canonical = canonical_path(arg);
        if (!canonical.empty())
            return canonical;
    }
    return arg[0] == '/' ? arg : absolute_path(arg);
}

// START_SCAN_REQUEST (serial 1) of the paths and --boot devices made
// absolute ("*", every disk and partition, as it is), as this process
// (px_client_origin, its pid). --progress goes to `progress_ms`, --act to
// `act` (0 without), --infected to the session. The paths are made canonical
// by check_paths.
px::ClientMessage start_request(session_t& session, args_t const& args, std::uint32_t& progress_ms, int& act)
{
    px::ClientMessage message;
    message.set_tag(px::ClientMessage::START_SCAN_REQUEST);
    message.set_serial(1);
    px::ScanRequest& request = *message.mutable_scan_request();
    request.set_origin(px_client_origin);
    request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        bool const valued = arg == "--boot" || arg == "--exclude" || arg == "--comment" || arg == "--token"
                            || arg == "--progress" || arg == "--act";
        if (valued && i + 1 == args.size())
            throw usage_error_t{"scan: " + arg + " wants a value"};
        if (arg == "--processes") {
            request.set_scan_processes(true);
        } else if (arg == "--symlinks") {
            request.set_follow_symlinks(true);
        } else if (arg == "--infected" || arg == "-i") {
            session.infected_only = true;
        } else if (arg == "--boot") {
            std::string const& device = args[++i];
            std::string const canonical = device == "*" ? device : canonical_path(device);
            request.add_boot_dev_path(!canonical.empty() ? canonical : absolute_path(device));
        } else if (arg == "--exclude") {
            request.add_excluded_path(exclusion(args[++i]));
        } else if (arg == "--comment") {
            request.set_comment(args[++i]);
        } else if (arg == "--token") {
            message.set_token(args[++i]);
        } else if (arg == "--act") {
            act = px_threat_op_argument(args[++i]);  // 0: none
        } else if (arg == "--progress") {
            progress_ms = number_argument(args[++i], "--progress", 1, 86400000);
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw usage_error_t{"scan: unknown option " + arg};
        } else {
            request.add_included_path(absolute_path(arg));
        }
    }
    if (request.included_path_size() == 0 && !request.scan_processes() && request.boot_dev_path_size() == 0)
        throw usage_error_t{"scan wants a path, --processes or --boot"};
    return message;
}

// The closing line of a scan, on standard error beside the progress lines:
// "scanned: 120 files, 1 threat, 0 errors, 2.4 s". Files are those with a
// verdict; errors the files that could not be scanned, the operations of
// --act that failed and whatever else went wrong, an interruption included;
// "N passed over" before the time when the daemon passed some over.
void print_summary(session_t& session, std::chrono::steady_clock::time_point started)
{
    auto plural = [](std::uint64_t n, char const* word) {
        return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    std::cout.flush();
    std::cerr << "scanned: " << plural(session.clean_count() + session.threat_count(), "file") << ", "
              << plural(session.threat_count(), "threat") << ", " << plural(session.error_count(), "error") << ", ";
    // Only when some were: the line stays as it was for every other scan.
    if (session.passed_over_count() != 0)
        std::cerr << session.passed_over_count() << " passed over, ";
    std::cerr << time << std::endl;
}

// Each path named on the command line is made canonical, as find -H does:
// the daemon's walk does not follow a symbolic link, nor does it report a
// path that is not there. A path that cannot be resolved gets its error line
// here and is left out of the request. Nothing left to scan ends the run.
void check_paths(session_t& session, px::ScanRequest& request)
{
    auto& paths = *request.mutable_included_path();
    for (int i = 0; i < paths.size();) {
        std::string const canonical = canonical_path(paths.Get(i));
        if (!canonical.empty()) {
            *paths.Mutable(i) = canonical;
            ++i;
            continue;
        }
        session.print({verdict_line_t::error, paths.Get(i) + ": " + std::strerror(errno)});
        paths.erase(paths.begin() + i);
    }
    if (paths.empty() && !request.scan_processes() && request.boot_dev_path_size() == 0)
        session.finish();
}

std::shared_ptr<void> scan(session_t& session, args_t const& args)
{
    auto const started = std::chrono::steady_clock::now();
    std::uint32_t progress_ms = 0;
    int act = 0;
    px::ClientMessage start = start_request(session, args, progress_ms, act);
    // However the run ends, by the task's end, an interruption, a lost link
    // or the time-out, it ends with what was counted up to then.
    session.closing = [&session, started] { print_summary(session, started); };
    check_paths(session, *start.mutable_scan_request());
    if (session.finished())
        return nullptr;
    return px_start_scan_run(session, std::move(start), progress_ms, act);
}

std::shared_ptr<void> watch(session_t& session, args_t const& args)
{
    std::uint32_t progress_ms = 0;
    if (args.size() == 2 && args[0] == "--progress")
        progress_ms = number_argument(args[1], "--progress", 1, 86400000);
    else if (!args.empty())
        throw usage_error_t{"watch takes no arguments besides --progress MS"};
    auto link = session.connect([&session](px::ServerMessage const& m) {
        if (m.tag() != px::ServerMessage::SCAN_INFO_NOTIFICATION)
            return;
        for (auto const& info : m.info()) {
            for (auto const& line : px_task_lines(info))
                session.line(line);
            px_print_scan_reports(session, info);
            if (px_task_failed(info))
                session.found_error();
        }
    });
    link->send(px_scan_info_subscription(progress_ms));
    return nullptr;
}

} // namespace

std::vector<command_t> px_scan_commands()
{
    return {
        {"scan",
         "[--exclude MASK]... [--processes] [--symlinks] [--boot DEVICE]... [--comment TEXT]\n"
         "      [--token TOKEN] [--progress MS] [--act OP] [--infected|-i] [PATH]...",
         "scan the paths (and the running processes' files, and the boot record of each\n"
         "      DEVICE: a disk or partition, '*' for every disk and partition), leaving out what\n"
         "      matches a MASK (a path, or a pattern with * ? [...] matched against whole paths; a\n"
         "      directory's mask leaves out everything below it). Each PATH is made canonical first\n"
         "      (a symbolic link named here is followed, as find -H does; one that cannot be\n"
         "      resolved is an error line); so is a MASK that names an existing path, and a relative\n"
         "      MASK is made absolute unless it starts with a wildcard. Prints a line per file (with\n"
         "      --infected only threats and errors) and ends with the task, or earlier on SIGINT or\n"
         "      SIGTERM, with a line on standard error, 'scanned: N files, N threats, N errors, S s'\n"
         "      (a failed OPERATION counts as an error; 'N passed over' comes before the time when\n"
         "      the daemon passed over a file or directory of a quarantine: 'PATH: passed over: WHY',\n"
         "      no error); with --progress, the task's\n"
         "      progress goes to standard error every MS ms. --act OP asks for OP on every threat\n"
         "      found and prints a line per answer, 'PATH: OPERATION done' or\n"
         "      'PATH: OPERATION failed: ERROR'; a cure done is 'PATH: cured', 'PATH: cured by\n"
         "      deletion' or 'PATH: cured and moved to NEW PATH'; a file the engine could not cure\n"
         "      but moved is the failure 'PATH: not cured, moved to NEW PATH'; a cure-or-quarantine\n"
         "      or cure-or-delete whose cure failed says so before its fallback, 'PATH: not cured:\n"
         "      REASON; quarantined' (or 'deleted', or 'Quarantine failed: ERROR'); an ignore leaves\n"
         "      the threat alone and records nothing: 'PATH: left alone, not recorded'; OP is report,\n"
         "      ignore, cure, quarantine, delete, cure-or-quarantine or cure-or-delete. No more are\n"
         "      asked for at a time than a user may have in progress (4 cures, 32 others), the next\n"
         "      as an answer comes; one refused for that bound all the same is asked for again. One\n"
         "      refused for a bound that gives its reason (the scanning engine busy with other cures)\n"
         "      is asked for again after pauses that double, and given up once refused for the wait\n"
         "      limit ($PELLAX_WAIT_LIMIT_MS, 60 s): 'PATH: OPERATION failed: REASON (refused for S s,\n"
         "      given up)'",
         false, scan},
        {"watch", "[--progress MS]",
         "print the scan information of every task (states, a line per file, progress every\n"
         "      MS ms) until interrupted (SIGINT or SIGTERM)",
         true, watch},
    };
}
