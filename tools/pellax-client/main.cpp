// pellax-client: a stand-in client of the daemon's client sockets.
//
//     pellax-client --socket PATH [--quiet-ms N] COMMAND ARGS...
//
// Each command sends its requests, prints every px.ServerMessage that comes
// back in protocol-buffer text format (one message a line), and ends once the
// daemon has been quiet for the quiet time. watch and scan-watch print scan
// information readably instead: each task state, each report with its path
// and threat, progress, the final status; scan-watch ends when its task has
// finished. Exit status: 0 when the daemon
// stayed quiet, 1 on a usage error, 2 when the daemon closed the connection,
// 3 on a protocol error (a frame that is not a px.ServerMessage, a failed
// read or write), 4 when the socket cannot be reached.
//
// Commands live in the table below; each takes the connected link and its
// own arguments, and may print the answers it expects in its own way.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <google/protobuf/text_format.h>

#include "client_link.h"
#include "common/one_line.h"
#include "framework/nb_error.h"
#include "scan/px_report.h"
#include "scan_printer.h"

namespace {

enum status_t : int
{
    STATUS_QUIET = 0,
    STATUS_USAGE = 1,
    STATUS_CLOSED = 2,
    STATUS_PROTOCOL = 3,
    STATUS_UNREACHABLE = 4,
};

struct usage_error_t
{
    std::string text;
};

using args_t = std::vector<std::string>;

// How the answers of a command are shown and when it ends early.
struct session_t
{
    boost::asio::io_context* io = nullptr;
    std::string socket_path;
    client_link_t::on_answer_t on_answer;
    // scan-watch: the second connection, the one that starts the task.
    std::shared_ptr<client_link_t> starter;
    bool readable = false;
    // The task whose end ends the run (scan-watch), once its start was answered.
    bool wait_for_task = false;
    std::uint32_t task = 0;
};

struct command_t
{
    char const* name;
    char const* args;
    char const* help;
    // Sends the command's requests; throws usage_error_t for bad arguments.
    std::function<void(client_link_t& link, args_t const& args, session_t& session)> run;
    // Takes each answer in place of the usual printing and may send more;
    // false leaves the answer to the usual printing.
    std::function<bool(client_link_t& link, px::ServerMessage const& answer)> on_answer;
};

void send_raw(client_link_t& link, args_t const& args, session_t&)
{
    if (args.size() != 1)
        throw usage_error_t{"send takes one text-format px.ClientMessage"};
    px::ClientMessage message;
    if (!google::protobuf::TextFormat::ParseFromString(args[0], &message))
        throw usage_error_t{"not a complete px.ClientMessage in text format: " + args[0]};
    link.send(message);
}

// START_SCAN_REQUEST (serial 1) of the given paths and --boot devices, made
// absolute against the current directory ("*", every disk and partition, as
// it is), as this process (origin Morvad, its pid).
px::ClientMessage start_request(args_t const& args)
{
    px::ClientMessage message;
    message.set_tag(px::ClientMessage::START_SCAN_REQUEST);
    message.set_serial(1);
    px::ScanRequest& request = *message.mutable_scan_request();
    request.set_origin(qm::APP_MORVAD);
    request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        bool const has_value = i + 1 < args.size();
        if (arg == "--processes") {
            request.set_scan_processes(true);
        } else if (arg == "--symlinks") {
            request.set_follow_symlinks(true);
        } else if (arg == "--boot" && has_value) {
            std::string const& device = args[++i];
            request.add_boot_dev_path(device == "*" ? device : boost::filesystem::absolute(device).string());
        } else if (arg == "--exclude" && has_value) {
            request.add_excluded_path(args[++i]);
        } else if (arg == "--comment" && has_value) {
            request.set_comment(args[++i]);
        } else if (arg == "--token" && has_value) {
            message.set_token(args[++i]);
        } else if (arg.rfind("--", 0) == 0) {
            throw usage_error_t{"scan: unknown or incomplete option " + arg};
        } else {
            request.add_included_path(boost::filesystem::absolute(arg).string());
        }
    }
    if (request.included_path_size() == 0 && !request.scan_processes() && request.boot_dev_path_size() == 0)
        throw usage_error_t{"scan wants a path, --processes or --boot"};
    return message;
}

void scan(client_link_t& link, args_t const& args, session_t&)
{
    link.send(start_request(args));
}

// Leading "--progress MS" of the scan commands; the rest stays in `args`.
std::uint32_t progress_option(args_t& args)
{
    if (args.size() >= 2 && args[0] == "--progress") {
        char* end = nullptr;
        unsigned long const ms = std::strtoul(args[1].c_str(), &end, 10);
        if (*end != '\0' || ms > 0xffffffffUL)
            throw usage_error_t{"--progress takes a number of milliseconds"};
        args.erase(args.begin(), args.begin() + 2);
        return static_cast<std::uint32_t>(ms);
    }
    return 0;
}

void subscribe(client_link_t& link, std::uint32_t progress_ms)
{
    px::ClientMessage m;
    m.set_tag(px::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    px::ScanInfoOptions* o = m.mutable_info_options();
    o->set_progress_interval_ms(progress_ms);
    o->set_report_clean(true);
    o->set_report_errors(true);
    o->set_report_threats(true);
    link.send(m);
}

void watch(client_link_t& link, args_t const& given, session_t& session)
{
    args_t args = given;
    std::uint32_t const progress = progress_option(args);
    if (!args.empty())
        throw usage_error_t{"watch takes no arguments besides --progress MS"};
    session.readable = true;
    subscribe(link, progress);
}

void scan_watch(client_link_t& link, args_t const& given, session_t& session)
{
    args_t args = given;
    std::uint32_t const progress = progress_option(args);
    px::ClientMessage const start = start_request(args);
    session.readable = true;
    session.wait_for_task = true;
    subscribe(link, progress);
    // With a token the task runs for root: only the connection that started
    // it sees it, so it starts on the subscribed one (a threat it finds then
    // waits in FINISHING for a threats connection to handle it).
    if (start.has_token()) {
        link.send(start);
        return;
    }
    // The task starts on a connection of its own that never subscribes, so
    // that threats this client cannot handle do not hold it in FINISHING.
    session.starter = client_link_t::connect(*session.io, session.socket_path, session.on_answer);
    session.starter->send(start);
}

// proxy PATH...: opens a proxy, asks for each path (made absolute) by serial
// 1, 2, ..., prints one verdict line per answer and closes the proxy once
// every path is answered.
class proxy_command_t
{
public:
    void run(client_link_t& link, args_t const& args)
    {
        if (args.empty())
            throw usage_error_t{"proxy takes one or more paths"};
        px::ClientMessage open;
        open.set_tag(px::ClientMessage::OPEN_PROXY);
        open.set_origin(qm::APP_PELLAX);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        link.send(open);
        for (auto const& arg : args) {
            paths_.push_back(boost::filesystem::absolute(arg).string());
            px::ClientMessage scan;
            scan.set_tag(px::ClientMessage::PROXY_SCAN_REQUEST);
            scan.set_serial(static_cast<std::uint32_t>(paths_.size()));
            scan.set_path(paths_.back());
            link.send(scan);
        }
    }

    bool on_answer(client_link_t& link, px::ServerMessage const& answer)
    {
        switch (answer.tag()) {
        case px::ServerMessage::PROXY_READY:
        case px::ServerMessage::CLOSE_PROXY_RESPONSE:
            return true;
        case px::ServerMessage::PROXY_SCAN_RESPONSE:
            break;
        default:
            return false;
        }
        if (answer.serial() == 0 || answer.serial() > paths_.size())
            return false;
        std::string const& path = paths_[answer.serial() - 1];
        if (answer.has_error())
            std::cout << path << ": error " << answer.error().code() << " " << nb_error_text(answer.error());
        else if (answer.has_scan_report())
            std::cout << px_report_summary(answer.scan_report());
        else
            std::cout << path << ": no report";
        if (answer.has_threat_id())
            std::cout << " (threat id " << answer.threat_id() << ")";
        std::cout << std::endl;
        if (++answered_ == paths_.size()) {
            px::ClientMessage close;
            close.set_tag(px::ClientMessage::CLOSE_PROXY_REQUEST);
            link.send(close);
        }
        return true;
    }

private:
    std::vector<std::string> paths_;
    std::size_t answered_ = 0;
};

// The paths of the flow command's events by ask id, for its answer lines.
std::map<std::uint32_t, std::string> flow_paths;

// flow [--origin APP] [--pid N] [--set N] [PATH...|-]: OPEN_FLOW, then one
// FLOW_DATA_NOTIFICATION with an event per path (ask ids from 1), the paths
// from the command line or, without any or with "-", one a line from
// standard input. Each answer is also printed as "allow PATH" or "deny PATH".
void open_flow(client_link_t& link, args_t const& args, session_t&)
{
    px::ClientMessage open;
    open.set_tag(px::ClientMessage::OPEN_FLOW);
    open.set_origin(qm::APP_PELLAX);
    open.set_pid(static_cast<std::uint32_t>(::getpid()));
    std::uint32_t set = 0;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        bool const valued = arg == "--origin" || arg == "--pid" || arg == "--set";
        if (valued && i + 1 == args.size())
            throw usage_error_t{arg + " wants a value"};
        if (arg == "--origin") {
            qm::Application origin;
            if (!qm::Application_Parse(args[++i], &origin))
                throw usage_error_t{"unknown application " + args[i]};
            open.set_origin(origin);
        } else if (arg == "--pid") {
            open.set_pid(static_cast<std::uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10)));
        } else if (arg == "--set") {
            set = static_cast<std::uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
        } else if (arg != "-") {
            paths.push_back(arg);
        }
    }
    if (paths.empty() || std::find(args.begin(), args.end(), "-") != args.end())
        for (std::string line; std::getline(std::cin, line);)
            if (!line.empty())
                paths.push_back(line);
    link.send(open);
    if (paths.empty())
        return;
    px::ClientMessage data;
    data.set_tag(px::ClientMessage::FLOW_DATA_NOTIFICATION);
    for (auto const& path : paths) {
        px::FlowPath* event = data.add_flow_path();
        event->set_path(path);
        event->set_option_set(set);
        event->set_ask_id(static_cast<std::uint32_t>(flow_paths.size() + 1));
        flow_paths[event->ask_id()] = path;
    }
    link.send(data);
}

void print_flow_answer(px::ServerMessage const& message)
{
    if (message.tag() != px::ServerMessage::FLOW_ANSWER)
        return;
    auto print = [](char const* verdict, std::uint32_t id) {
        auto const found = flow_paths.find(id);
        if (found != flow_paths.end())
            std::cout << verdict << " " << found->second << std::endl;
    };
    for (auto id : message.allow())
        print("allow", id);
    for (auto id : message.deny())
        print("deny", id);
}

// disks: ENUMERATE_DISKS_REQUEST; the answer is printed one disk a line,
// its partitions indented below it.
void disks(client_link_t& link, args_t const& args, session_t&)
{
    if (!args.empty())
        throw usage_error_t{"disks takes no argument"};
    px::ClientMessage message;
    message.set_tag(px::ClientMessage::ENUMERATE_DISKS_REQUEST);
    link.send(message);
}

// ", mounted on M, label \"L\"" for the names a disk or partition has.
template <class Record>
std::string disk_names(Record const& r)
{
    std::string out;
    if (r.has_mount_point())
        out += ", mounted on " + r.mount_point();
    if (r.has_label())
        out += ", label \"" + r.label() + "\"";
    return out;
}

bool print_disks(px::ServerMessage const& message)
{
    if (message.tag() != px::ServerMessage::ENUMERATE_DISKS_RESPONSE)
        return false;
    if (message.disks_size() == 0)
        std::cout << "no disks" << std::endl;
    for (auto const& disk : message.disks()) {
        std::cout << disk.dev_path() << ": " << disk.size() << " sectors of 512 bytes, sector size "
                  << disk.sector_size() << ", geometry " << disk.cylinders() << "/" << disk.heads()
                  << "/" << disk.sectors() << disk_names(disk) << std::endl;
        for (auto const& part : disk.partitions())
            std::cout << "  " << part.dev_path() << ": at sector " << part.offset()
                      << disk_names(part) << std::endl;
    }
    return true;
}

std::vector<command_t> const& commands()
{
    static auto const proxy = std::make_shared<proxy_command_t>();
    static std::vector<command_t> const table = {
        {"send", "'TEXT'", "send one px.ClientMessage given in text format, e.g. 'tag: ENUMERATE_DISKS_REQUEST'",
         send_raw, nullptr},
        {"scan",
         "[--processes] [--symlinks] [--boot DEVICE]... [--exclude PATTERN]... [--comment TEXT] [--token TOKEN]\n"
         "      [PATH]...",
         "start a scan task of the paths (and of the running processes' files, and of the boot\n"
         "      record of each DEVICE: a disk or partition, '*' for every disk and partition)",
         scan, nullptr},
        {"watch", "[--progress MS]",
         "subscribe to scan information (every report, progress every MS ms) and print it readably", watch,
         nullptr},
        {"scan-watch", "[--progress MS] [scan options] [PATH]...",
         "subscribe, scan the paths, print the scan readably, end when it has finished", scan_watch, nullptr},
        {"proxy", "PATH...",
         "open a proxy and have each file scanned; prints one verdict line per path (the report's\n"
         "      summary, or the error, and the threat id of a threat), then closes the proxy",
         [](client_link_t& link, args_t const& args, session_t&) { proxy->run(link, args); },
         [](client_link_t& link, px::ServerMessage const& answer) { return proxy->on_answer(link, answer); }},
        {"flow", "[--origin APP] [--pid N] [--set N] [PATH...|-]",
         "open a flow and send one event per path (from standard input without paths or with -);\n"
         "      each answer is also printed as \"allow PATH\" or \"deny PATH\"",
         open_flow,
         [](client_link_t&, px::ServerMessage const& answer) {
             std::cout << one_line(answer) << std::endl;
             print_flow_answer(answer);
             return true;
         }},
        {"disks", "",
         "list the machine's disks, one a line (size, sector size, cylinders/heads/sectors, mount\n"
         "      point, label), each followed by its partitions (start sector, mount point, label)",
         disks, [](client_link_t&, px::ServerMessage const& answer) { return print_disks(answer); }},
    };
    return table;
}

void print_help(std::ostream& out)
{
    out << "Usage: pellax-client --socket PATH [--quiet-ms N] COMMAND ARGS...\n"
           "Talks to the daemon on a client socket and prints every message that comes\n"
           "back in protocol-buffer text format, one a line.\n\n"
           "Options:\n"
           "  --socket PATH    the client socket to connect to\n"
           "  --quiet-ms N     end once nothing arrived for N ms (default 500; scan-watch: none)\n"
           "  --help           this text\n\n"
           "Commands:\n";
    for (auto const& c : commands())
        out << "  " << c.name << " " << c.args << "\n      " << c.help << "\n";
    out << "\nExit status: 0 the daemon went quiet, 1 usage error, 2 the daemon closed the\n"
           "connection, 3 protocol error, 4 the socket cannot be reached.\n";
}

int run(int argc, char** argv)
{
    std::string socket_path;
    long quiet_ms = 500;
    bool quiet_given = false;
    args_t rest;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (!rest.empty()) {
            rest.push_back(arg);
        } else if (arg == "--help" || arg == "-h") {
            print_help(std::cout);
            return STATUS_QUIET;
        } else if ((arg == "--socket" || arg == "--quiet-ms") && i + 1 < argc) {
            std::string const value = argv[++i];
            if (arg == "--socket") {
                socket_path = value;
            } else {
                quiet_ms = std::strtol(value.c_str(), nullptr, 10);
                quiet_given = true;
            }
        } else if (arg.rfind("--", 0) == 0) {
            throw usage_error_t{"unknown option " + arg};
        } else {
            rest.push_back(arg);
        }
    }
    if (socket_path.empty())
        throw usage_error_t{"--socket PATH is required"};
    if (rest.empty())
        throw usage_error_t{"no command"};
    command_t const* command = nullptr;
    for (auto const& c : commands())
        if (rest.front() == c.name)
            command = &c;
    if (command == nullptr)
        throw usage_error_t{"unknown command " + rest.front()};

    boost::asio::io_context io;
    std::shared_ptr<client_link_t> link;
    session_t session;
    session.io = &io;
    session.socket_path = socket_path;
    auto const stop = [&] {
        link->end();
        if (session.starter)
            session.starter->end();
    };
    session.on_answer = [&](px::ServerMessage const& message) {
        if (command->on_answer && command->on_answer(*link, message))
            return;
        if (!session.readable) {
            std::cout << one_line(message) << std::endl;
            return;
        }
        auto lines = px_readable_scan_lines(message);
        if (lines.empty())
            lines.push_back(one_line(message));
        for (auto const& line : lines)
            std::cout << line << "\n";
        std::cout.flush();
        if (!session.wait_for_task)
            return;
        if (message.tag() == px::ServerMessage::START_SCAN_RESPONSE && message.serial() == 1) {
            if (message.has_error())
                stop();
            session.task = message.task_id();
        }
        for (auto const& info : message.info())
            if (session.task != 0 && info.task_id() == session.task
                && info.state() == px::SCAN_STATE_FINISHED)
                stop();
    };
    try {
        link = client_link_t::connect(io, socket_path, session.on_answer);
    } catch (std::exception const& e) {
        std::cerr << "pellax-client: " << nb_exception_text(e) << "\n";
        return STATUS_UNREACHABLE;
    }
    try {
        command->run(*link, args_t(rest.begin() + 1, rest.end()), session);
    } catch (usage_error_t const&) {
        throw;
    } catch (std::exception const& e) {
        std::cerr << "pellax-client: " << nb_exception_text(e) << "\n";
        return STATUS_UNREACHABLE;
    }
    // A scan ends with its task, however long the engine is silent.
    if (session.wait_for_task && !quiet_given)
        quiet_ms = 24L * 3600 * 1000;
    switch (link->run(std::chrono::milliseconds(quiet_ms))) {
    case client_link_t::end_t::quiet:
        return STATUS_QUIET;
    case client_link_t::end_t::closed:
        std::cerr << "pellax-client: " << link->error_text() << "\n";
        return STATUS_CLOSED;
    case client_link_t::end_t::protocol_error:
        break;
    }
    std::cerr << "pellax-client: protocol error: " << link->error_text() << "\n";
    return STATUS_PROTOCOL;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (usage_error_t const& e) {
        std::cerr << "pellax-client: " << e.text << "\nTry pellax-client --help.\n";
        return STATUS_USAGE;
    }
}
