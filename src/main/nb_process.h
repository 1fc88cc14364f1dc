// Process-wide support of the entry: exit statuses, the terminate handler,
// the protocol-buffer log bridge and the standalone command line.
#pragma once

#include <string>

#include <google/protobuf/stubs/logging.h>

// Logs "Exit with status N (text)" at Notice (installing a standard-error
// sink first when none exists) and exits with `status`.
[[noreturn]] void nb_exit_with_status(int status);

// From here on, for the rest of the process, SIGTERM and SIGINT are
// ignored, and so are SIGHUP and SIGUSR1: a second request to stop, or one
// meant for a running daemon, changes nothing while the daemon stops. The
// event loop's signal sets, destroyed later, leave them so (the last of them
// to go would otherwise put back the default action, which ends the
// process). Called once the daemon begins to stop.
void nb_ignore_stop_signals();

// Before any other thread starts: SIGTERM, SIGINT, SIGHUP and SIGUSR1 are
// blocked on the calling thread, and so on every thread started after, but
// for one thread of their own that takes them all. Two of them sent close
// together are then taken one at a time, in the kernel's order, rather than
// by two threads at once, each unaware of the other.
void nb_stop_signals_to_one_thread();

// Once the event loop's signal set has taken SIGTERM: a SIGTERM, the moment
// it arrives (before the loop has taken it from its set), has SIGINT, SIGHUP
// and SIGUSR1 ignored, then goes on to the loop's set as before; so none of
// those right behind it ends the daemon before it begins to stop. A SIGINT
// that the kernel hands over first while such a SIGTERM waits beside it
// gives way to it; any other SIGINT ends the daemon at once, as before.
void nb_ignore_others_on_sigterm();

// Installed with std::set_terminate; ends the process with _exit.
[[noreturn]] void nb_terminate_handler();

// Installed with google::protobuf::SetLogHandler.
void nb_protobuf_log_handler(google::protobuf::LogLevel level, char const* filename, int line,
                             std::string const& message);

// Answers --help, --version and --dump-app-info, or refuses to run; exits.
// A command-line error is thrown to the caller.
[[noreturn]] void nb_run_standalone(std::string const& program, std::string const& version, int argc,
                                    char** argv);

// Converts the value of COM_QUELM_MONITOR to a descriptor number. Unless it
// is an optional sign and decimal digits within the range of int, logs one
// Error line naming the variable, its value, what is wrong with it and who
// sets it, then throws qm::EC_UNEXPECTED_ERROR, which ends the daemon with
// that status and nothing more said.
int nb_monitor_fd_from_env(std::string const& value);

// Throws boost::system::system_error naming COM_QUELM_MONITOR and `value`
// unless `fd` is an open descriptor of a socket.
void nb_check_monitor_fd(int fd, std::string const& value);
