#include "main/nb_process.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_exe_info.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

namespace {

void ensure_console_sink()
{
    if (!nb_log_has_sink()) {
        nb_log_threshold = NB_LOG_NOTICE;
        nb_log_set_sink(nb_create_console_log());
    }
}

// The signals a daemon that stops ignores.
int const stop_signals[] = { SIGTERM, SIGINT, SIGHUP, SIGUSR1 };

// The signals a daemon that stops ignores besides SIGTERM.
int const others_ignored[] = { SIGINT, SIGHUP, SIGUSR1 };

// SIGTERM's action as the event loop's set installed it.
struct sigaction loop_sigterm;

void ignore(int signo)
{
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ::sigemptyset(&ignored.sa_mask);
    ::sigaction(signo, &ignored, nullptr);
}

// Only async-signal-safe calls.
void on_sigterm(int signo)
{
    int const saved = errno;
    for (int const other : others_ignored)
        ignore(other);
    errno = saved;
    loop_sigterm.sa_handler(signo);
}

// SIGINT before any stop: it ends the daemon at once, as its default action
// does, unless a SIGTERM waits beside it (both sent while the daemon was not
// running: the kernel hands over the lower number first), which then ends
// it as asked first. Only async-signal-safe calls.
void on_sigint(int signo)
{
    int const saved = errno;
    sigset_t pending;
    if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGTERM) == 1) {
        errno = saved;
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signo, &fallback, nullptr);
    ::raise(signo);
    errno = saved;
}

} // namespace

void nb_ignore_others_on_sigterm()
{
    struct sigaction current {};
    if (::sigaction(SIGTERM, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0
        || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
        return;
    loop_sigterm = current;
    struct sigaction ours = current;
    ours.sa_handler = on_sigterm;
    // None of the others may come in before the handler has them ignored.
    for (int const other : others_ignored)
        ::sigaddset(&ours.sa_mask, other);
    ::sigaction(SIGTERM, &ours, nullptr);
    struct sigaction interrupt {};
    if (::sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_DFL)
        return;
    interrupt.sa_handler = on_sigint;
    interrupt.sa_flags = SA_RESTART;
    // A SIGTERM sent meanwhile stays pending until the handler has looked.
    ::sigemptyset(&interrupt.sa_mask);
    ::sigaddset(&interrupt.sa_mask, SIGTERM);
    ::sigaction(SIGINT, &interrupt, nullptr);
}

void nb_stop_signals_to_one_thread()
{
    sigset_t stops;
    ::sigemptyset(&stops);
    for (int const signo : stop_signals)
        ::sigaddset(&stops, signo);
    // Every thread started from here on inherits the blocked set.
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    try {
        std::thread([stops] {
            ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
            for (;;)
                ::pause();
        }).detach();
    } catch (std::system_error const&) {
        // No thread to spare: any thread takes them, as before.
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    }
}

void nb_exit_with_status(int status)
{
    ensure_console_sink();
    NB_LOG(NB_LOG_NOTICE, "Exit with status " + std::to_string(status) + " (" +
                              nb_enum_text<qm::ErrorCode>(status) + ")");
    std::exit(status);
}

void nb_ignore_stop_signals()
{
    // Never destroyed: while it holds its registration of the signals, the
    // destruction of the loop's own sets puts back no default action.
    static boost::asio::io_context* const held_io = new boost::asio::io_context();
    static boost::asio::signal_set* const held = [] {
        auto* const set = new boost::asio::signal_set(*held_io);
        for (int const signo : stop_signals)
            set->add(signo);
        return set;
    }();
    (void)held;
    for (int const signo : stop_signals)
        ignore(signo);
}

void nb_terminate_handler()
{
    try {
        ensure_console_sink();
        try {
            if (std::exception_ptr current = std::current_exception())
                std::rethrow_exception(current);
            throw qm::EC_UNEXPECTED_ERROR;
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_ERROR, nb_exception_text(e));
            ::_exit(nb_exception_to_proto_error(e));
        } catch (...) {
            NB_LOG(NB_LOG_ERROR, "Unexpected exception");
            ::_exit(qm::EC_UNEXPECTED_ERROR);
        }
    } catch (std::bad_alloc const&) {
        nb_log_out_of_memory();
        ::_exit(qm::EC_NO_MEMORY);
    } catch (...) {
    }
    ::_exit(qm::EC_UNEXPECTED_ERROR);
}

void nb_protobuf_log_handler(google::protobuf::LogLevel level, char const*, int, std::string const& message)
{
    static std::string const dropped = "Reading dangerously large protocol message.";
    int daemon_level = NB_LOG_ERROR;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        daemon_level = NB_LOG_INFO;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        if (message.compare(0, dropped.size(), dropped) == 0)
            return;
        daemon_level = NB_LOG_WARNING;
        break;
    default:
        daemon_level = NB_LOG_ERROR;
        break;
    }
    NB_LOG(daemon_level, message);
}

void nb_run_standalone(std::string const& program, std::string const& version, int argc, char** argv)
{
    nb_log_threshold = NB_LOG_ERROR;
    nb_log_set_sink(nb_create_console_log());

    namespace po = boost::program_options;
    po::options_description visible("Command line options");
    visible.add_options()
        ("help,h", "print help message and exit")
        ("version,v", "print version and exit");
    po::options_description full("Command line options");
    full.add(visible);
    full.add_options()("dump-app-info", "dump exe file info");

    po::variables_map vm;
    if (argc > 0) {
        int const style = po::command_line_style::unix_style | po::command_line_style::long_case_insensitive;
        po::store(po::command_line_parser(argc, argv).options(full).style(style).run(), vm);
        po::notify(vm);
    }

    if (vm.count("help")) {
        std::cout << visible << "\n";
    } else if (vm.count("version")) {
        std::cout << program << " " << version << "\n";
    } else if (vm.count("dump-app-info")) {
        qm::AppExeInfo info;
        try {
            info = nb_exe_info_from_args(version, argc, argv);
        } catch (std::exception const&) {
            info = qm::AppExeInfo();
        }
        nb_print_json(std::cout, info) << "\n";
    } else {
        std::cout << "Cannot run standalone. See " << program << "(1) for details." << std::endl;
        nb_exit_with_status(1);
    }
    std::cout.flush();
    nb_exit_with_status(0);
}

int nb_monitor_fd_from_env(std::string const& value)
{
    try {
        return boost::lexical_cast<int>(value);
    } catch (boost::bad_lexical_cast const&) {
    }
    // Said once, as a person can act on it: the value, what is wrong with
    // it, and who sets it.
    std::size_t const sign = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
    bool const digits = value.size() > sign && value.find_first_not_of("0123456789", sign) == std::string::npos;
    std::string const why = value.empty() ? "empty"
                            : digits       ? "out of the range of a descriptor number"
                                           : "not a decimal number (digits after at most one sign, nothing else)";
    NB_LOG(NB_LOG_ERROR, "COM_QUELM_MONITOR is " + nb_log_quoted(value) + ": " + why
                             + ": the configuration daemon that starts quelm-pellax sets it to the number of the "
                               "socket it hands over (unset, the daemon only answers its switches, see --help)");
    throw qm::EC_UNEXPECTED_ERROR;
}

void nb_check_monitor_fd(int fd, std::string const& value)
{
    struct stat st;
    int const err = ::fstat(fd, &st) != 0 ? errno : S_ISSOCK(st.st_mode) ? 0 : ENOTSOCK;
    if (err != 0)
        throw boost::system::system_error(err, boost::system::system_category(),
                                          "COM_QUELM_MONITOR is " + nb_log_quoted(value)
                                              + ", not the descriptor of the socket that the configuration "
                                                "daemon hands over");
}
