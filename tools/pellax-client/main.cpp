// pellax-client: a stand-in client of the daemon's client sockets, for
// people and tests.
//
//     pellax-client [--socket PATH] [--timeout SECONDS] [--quiet-ms N] [--infected] COMMAND ARGS...
//
// Each command sends its requests, prints what comes back readably and ends
// when its work is done: scan with its task (and the answers of --act),
// proxy and flow once every path is answered, watch, threats and handlers
// when interrupted. The commands are in commands.h; the
// exit statuses in session.h and in the help text below.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "commands.h"
#include "framework/nb_error.h"
#include "framework/nb_printable.h"
#include "output_buffer.h"
#include "stop_signals.h"

namespace {

// The groups are joined once, at the first call, in the order the help lists them. The table is
// static because parse keeps a pointer to one of its entries, which run uses later, so it must not
// be changed or rebuilt after that.
std::vector<command_t> const& commands()
{
    static std::vector<command_t> const table = [] {
        std::vector<command_t> all;
        for (auto const& group : {px_scan_commands(), px_file_commands(), px_request_commands(),
                                  px_threat_commands(), px_handler_commands(), px_quarantine_commands()})
            all.insert(all.end(), group.begin(), group.end());
        return all;
    }();
    return table;
}

char const* const exit_help =
    "Exit status:\n"
    "  0  nothing found: every file clean, every flow event allowed, every request done\n"
    "  1  a threat found, or a flow event denied (even when errors happened too)\n"
    "  2  errors: a file that could not be scanned, a refused or failed request, a task\n"
    "     that failed or was interrupted, an error alarm, a lost connection, a socket that\n"
    "     does not answer within 10 s, the time-out, SIGINT or SIGTERM before the end (but\n"
    "     for watch, threats, quarantine subscriptions and handlers), a usage error\n";

void print_usage(std::ostream& out)
{
    out << "Usage: pellax-client [--socket PATH] [--timeout SECONDS] [--quiet-ms N] [--infected]\n"
           "                     COMMAND ARGS...\n";
}

void print_command(std::ostream& out, command_t const& c)
{
    out << "  " << c.name << (*c.args ? " " : "") << c.args << "\n      " << c.help << "\n";
}

void print_help(std::ostream& out)
{
    print_usage(out);
    out << "Talks to the daemon on one of its client sockets. Relative paths are taken from the\n"
           "current directory. Every file's verdict takes one line:\n"
           "  PATH: clean\n"
           "  PATH: THREAT-NAME FOUND\n"
           "  PATH: ERROR TEXT\n"
           "In every line, control characters, characters that reorder or hide what a line shows,\n"
           "bytes that are not UTF-8 and backslashes of paths, names and the daemon's texts are\n"
           "written as \\xNN (a backslash as \\\\).\n\n"
           "Options:\n"
           "  --socket PATH      the client socket to connect to (default: $PELLAX_SOCKET)\n"
           "  --timeout SECONDS  give up after this long (status 2); by default a command waits\n"
           "                     for its end however long it takes\n"
           "  --quiet-ms N       send: end once nothing arrived for N ms (default 500)\n"
           "  --infected, -i     print only the lines of threats and errors, not clean files\n"
           "  --version          the version\n"
           "  --help             this text; COMMAND --help: that command's\n\n"
           "Commands:\n";
    for (auto const& c : commands())
        print_command(out, c);
    out << "\n" << exit_help;
}

struct settings_t
{
    std::string socket_path;
    // Zero arms no timer in run, so the wait has no limit.
    std::uint32_t timeout_s = 0;
    std::uint32_t quiet_ms = 500;
    bool infected_only = false;
    command_t const* command = nullptr;
    args_t args;
    // What was printed instead of a run: --help, --version, COMMAND --help.
    bool answered = false;
};

// After --help, --version or COMMAND --help, `answered` and nothing to run.
settings_t parse(int argc, char** argv)
{
    settings_t s;
    int i = 1;
    // Options are taken only up to the first argument without a leading dash, the command; what
    // follows belongs to the command. In "--timeout 5 scan -i" the time-out is 5 and -i goes to
    // scan. An empty argument also ends the loop and is then looked up as a command name.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string const arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_help(std::cout);
            s.answered = true;
            return s;
        }
        if (arg == "--version") {
            std::cout << "pellax-client " PX_VERSION_TEXT "\n";
            s.answered = true;
            return s;
        }
        if (arg == "--infected" || arg == "-i") {
            s.infected_only = true;
            continue;
        }
        if (arg != "--socket" && arg != "--timeout" && arg != "--quiet-ms")
            throw usage_error_t{"unknown option " + arg};
        // Checked before the index moves on, since argv[argc] is null and no string can be made
        // from it. The value is taken as it stands, even with a leading dash.
        if (i + 1 == argc)
            throw usage_error_t{arg + " wants a value"};
        std::string const value = argv[++i];
        if (arg == "--socket")
            s.socket_path = value;
        else if (arg == "--timeout")
            s.timeout_s = number_argument(value, "--timeout", 1, 86400 * 365);
        else
            s.quiet_ms = number_argument(value, "--quiet-ms", 1, 86400000);
    }
    if (i == argc)
        throw usage_error_t{"no command"};
    for (auto const& c : commands())
        if (argv[i] == std::string(c.name))
            s.command = &c;
    if (s.command == nullptr)
        throw usage_error_t{"unknown command " + std::string(argv[i])};
    s.args.assign(argv + i + 1, argv + argc);
    // Help is looked for at any place in the command's arguments, and before the socket is asked
    // for, so COMMAND --help works with no socket named.
    for (auto const& arg : s.args) {
        if (arg == "--help" || arg == "-h") {
            print_usage(std::cout);
            std::cout << "\n";
            print_command(std::cout, *s.command);
            std::cout << "\n" << exit_help;
            s.answered = true;
            return s;
        }
    }
    // The option wins over the environment; an empty --socket value counts as none given. A
    // variable that is not set comes as null, which a string cannot be assigned.
    if (s.socket_path.empty()) {
        char const* from_environment = std::getenv("PELLAX_SOCKET");
        s.socket_path = from_environment ? from_environment : "";
    }
    if (s.socket_path.empty())
        throw usage_error_t{"--socket PATH is required (or PELLAX_SOCKET in the environment)"};
    return s;
}

// Standard output and error written through output_buffer_t while the run
// lasts.
class run_streams_t
{
public:
    // Standard output gets a buffer of 65536 bytes, standard error none. The members are built in
    // the order they are declared, so both buffers exist before the streams are pointed at them.
    run_streams_t() : out_(1, 1 << 16), err_(2, 0), old_out_(std::cout.rdbuf(&out_)), old_err_(std::cerr.rdbuf(&err_))
    {
    }
    // The flush comes while std::cout still writes to out_, and the old buffers are put back
    // before out_ and err_ are destroyed; otherwise later output, such as main's usage error,
    // would go to a buffer that is gone.
    ~run_streams_t()
    {
        std::cout.flush();
        std::cout.rdbuf(old_out_);
        std::cerr.rdbuf(old_err_);
    }
    run_streams_t(run_streams_t const&) = delete;
    run_streams_t& operator=(run_streams_t const&) = delete;

private:
    output_buffer_t out_;
    output_buffer_t err_;
    std::streambuf* old_out_;
    std::streambuf* old_err_;
};

// The locals are destroyed in reverse order: the command goes first, then the timer and the
// streams, whose last flush still happens with signals in place, and the session last.
int run(settings_t const& settings)
{
    session_t session(settings.socket_path);
    session.quiet_ms = settings.quiet_ms;
    session.infected_only = settings.infected_only;
    // A signal is seen at once by whatever waits (a write to a full pipe, a
    // database read) and ends the run on the loop.
    stop_signals_t signals(session.io());
    run_streams_t const streams;
    signals.async_wait([&](int signo) {
        if (settings.command->ends_on_signal)
            session.finish();
        else
            session.fail(std::string("interrupted by SIG") + ::sigabbrev_np(signo) + " before the end");
    });
    boost::asio::steady_timer timeout(session.io());
    if (settings.timeout_s != 0) {
        timeout.expires_after(std::chrono::seconds(settings.timeout_s));
        // A cancelled wait calls this too, with an error code; only a timer that ran out fails the
        // session.
        timeout.async_wait([&](boost::system::error_code const& ec) {
            if (!ec)
                session.fail("no end within " + std::to_string(settings.timeout_s) + " s");
        });
    }
    // Holds what the command's start returned until the loop has ended: callbacks may point into
    // it, as that of entry_op_t does. It is null for a command that keeps nothing, such as
    // discover.
    std::shared_ptr<void> command;
    try {
        command = settings.command->start(session, settings.args);
    } catch (usage_error_t const&) {
        // Wrong arguments go on to main, which adds the hint to --help; other exceptions from the
        // start are reported as a socket that cannot be reached.
        throw;
    } catch (std::exception const& e) {
        session.error("cannot reach " + settings.socket_path + ": " + nb_exception_text(e));
        return session.status();
    }
    // A start may have ended the session already, as discover does when none of its roots is a
    // directory; the loop is then not entered.
    if (!session.finished())
        session.io().run();
    return session.status();
}

} // namespace

int main(int argc, char** argv)
{
    try {
        settings_t const settings = parse(argc, argv);
        if (settings.answered)
            return EXIT_NOTHING_FOUND;
        return run(settings);
    } catch (usage_error_t const& e) {
        // The text may quote arguments as typed, so it is made printable first.
        std::cerr << "pellax-client: " << nb_printable(e.text) << "\nTry pellax-client --help.\n";
        return EXIT_ERRORS;
    }
}
