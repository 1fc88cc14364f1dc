// The process entry of quelm-pellax.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/system/system_error.hpp>
#include <google/protobuf/stubs/logging.h>

#include "core/px_handed_dir.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_privilege.h"
#include "framework/nb_log.h"
#include "framework/nb_thread_census.h"
#include "main/nb_process.h"

int px_main(int argc, char** argv);

namespace {

char const program_name[] = "quelm-pellax";

// How long the end waits for workers that were left to end on their own
// (a listing or walk stuck on a hung mount): never longer than this.
constexpr std::chrono::milliseconds worker_end_limit{ 2000 };

// Every link, listing and walk takes descriptors: the daemon may use as many
// as the hard limit allows, not only the soft limit it was started with.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Daemon mode on the inherited monitor descriptor: returns when the event
// loop runs out of work; every other end is thrown.
void px_run_daemon(int monitor_fd)
{
    // The central registry lives on this stack frame, so that an exception
    // leaving this function destroys it before it is handled.
    raise_descriptor_limit();
    nb_stop_signals_to_one_thread();
    // Before any configuration: whichever var_lib_dir it names, or none,
    // nothing an earlier run handed to the engine stays bound.
    px_handed_dir_t::take_off_ended();
    px_inventory_t inventory(monitor_fd);
    // However the loop ends, from then on a SIGTERM or SIGINT (or a SIGHUP
    // or SIGUSR1) changes nothing: the registry goes as the first end asked,
    // down to the exit line. Destroyed before the registry, this runs first.
    struct stopping_t
    {
        ~stopping_t() { nb_ignore_stop_signals(); }
    } stopping;
    nb_ignore_others_on_sigterm();
    inventory.morvad_tie->get_config_request();
    std::signal(SIGPIPE, SIG_IGN);
    // A failure of the loop itself is thrown as boost::system::system_error.
    inventory.io.run();
}

} // namespace

int px_main(int argc, char** argv)
{
    std::set_terminate(nb_terminate_handler);
    google::protobuf::SetLogHandler(nb_protobuf_log_handler);

    int status = 0;
    try {
        char const* monitor = std::getenv("COM_QUELM_MONITOR");
        if (monitor == nullptr)
            nb_run_standalone(program_name, PX_VERSION_TEXT, argc, argv);

        NB_LOG(NB_LOG_NOTICE, std::string("Pellax ") + PX_VERSION_TEXT);
        if (!nb_fs_can_switch_identity())
            NB_LOG(NB_LOG_WARNING, "Cannot act as other users (no CAP_SETUID and CAP_SETGID): this daemon "
                                   "cannot serve clients, not even of its own uid: their scans and proxy checks "
                                   "fail, their flows allow every file unscanned");

        int const monitor_fd = nb_monitor_fd_from_env(monitor);
        nb_check_monitor_fd(monitor_fd, monitor);
        px_run_daemon(monitor_fd);
    } catch (qm::ErrorCode code) {
        status = code;
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_ERROR, nb_exception_text(e));
        status = nb_exception_to_proto_error(e);
    }
    nb_thread_census_t::wait_all(worker_end_limit);
    nb_exit_with_status(status);
}
