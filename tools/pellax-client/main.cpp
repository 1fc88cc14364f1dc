// pellax-client: a stand-in client of the daemon's client sockets.
//
//     pellax-client --socket PATH [--quiet-ms N] COMMAND ARGS...
//
// Each command sends its requests, prints every px.ServerMessage that comes
// back in protocol-buffer text format (one message a line), and ends once the
// daemon has been quiet for the quiet time. Exit status: 0 when the daemon
// stayed quiet, 1 on a usage error, 2 when the daemon closed the connection,
// 3 on a protocol error (a frame that is not a px.ServerMessage, a failed
// read or write), 4 when the socket cannot be reached.
//
// Commands live in the table below; each takes the connected link and its
// own arguments.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>

#include "client_link.h"
#include "framework/nb_error.h"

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

struct command_t
{
    char const* name;
    char const* args;
    char const* help;
    // Sends the command's requests; throws usage_error_t for bad arguments.
    std::function<void(client_link_t& link, args_t const& args)> run;
};

void send_raw(client_link_t& link, args_t const& args)
{
    if (args.size() != 1)
        throw usage_error_t{"send takes one text-format px.ClientMessage"};
    px::ClientMessage message;
    if (!google::protobuf::TextFormat::ParseFromString(args[0], &message))
        throw usage_error_t{"not a complete px.ClientMessage in text format: " + args[0]};
    link.send(message);
}

std::vector<command_t> const& commands()
{
    static std::vector<command_t> const table = {
        {"send", "'TEXT'", "send one px.ClientMessage given in text format, e.g. 'tag: ENUMERATE_DISKS_REQUEST'",
         send_raw},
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
           "  --quiet-ms N     end once nothing arrived for N ms (default 500)\n"
           "  --help           this text\n\n"
           "Commands:\n";
    for (auto const& c : commands())
        out << "  " << c.name << " " << c.args << "\n      " << c.help << "\n";
    out << "\nExit status: 0 the daemon went quiet, 1 usage error, 2 the daemon closed the\n"
           "connection, 3 protocol error, 4 the socket cannot be reached.\n";
}

std::string one_line(px::ServerMessage const& message)
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::string text;
    printer.PrintToString(message, &text);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

int run(int argc, char** argv)
{
    std::string socket_path;
    long quiet_ms = 500;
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
            if (arg == "--socket")
                socket_path = value;
            else
                quiet_ms = std::strtol(value.c_str(), nullptr, 10);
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
    try {
        link = client_link_t::connect(io, socket_path, [](px::ServerMessage const& message) {
            std::cout << one_line(message) << std::endl;
        });
    } catch (std::exception const& e) {
        std::cerr << "pellax-client: " << nb_exception_text(e) << "\n";
        return STATUS_UNREACHABLE;
    }
    command->run(*link, args_t(rest.begin() + 1, rest.end()));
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
