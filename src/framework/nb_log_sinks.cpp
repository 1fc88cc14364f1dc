#include "framework/nb_log_sinks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/exception.hpp>

#include "framework/nb_fs_error.h"

// ---------------------------------------------------------------------------
// Syslog

int nb_syslog_facility(int proto_facility) noexcept
{
    // Indexed by the value minus 2 over the values 2 to 17.
    static int const table[] = {
        LOG_USER,   LOG_MAIL,   LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON,
        LOG_DAEMON, LOG_DAEMON, LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
        LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
    };
    if (proto_facility >= 2 && proto_facility <= 17)
        return table[proto_facility - 2];
    return LOG_DAEMON;
}

int nb_syslog_priority(int level) noexcept
{
    if (level >= NB_LOG_DEBUG && level <= NB_LOG_ERROR)
        return LOG_DEBUG - level;
    return LOG_ERR;
}

namespace {

// 0 when a system logger takes connections on /dev/log (as a datagram or
// a stream socket, as the C library tries them), else the errno of the
// failure.
int system_log_missing()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    int err = 0;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int const s = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (s < 0)
            return errno;
        int const rc = ::connect(s, reinterpret_cast<sockaddr const*>(&addr), sizeof addr);
        err = rc == 0 ? 0 : errno;
        ::close(s);
        if (err != EPROTOTYPE)
            return err;
    }
    return err;
}

// Guards openlog/closelog and the generation of the open connection.
std::mutex g_syslog_mutex;
unsigned long g_syslog_generation = 0;

} // namespace

nb_syslog_log_t::nb_syslog_log_t(std::string identity, int facility, hook_t hook)
    : nb_log_t(std::move(hook)), identity_(std::move(identity)), facility_(facility)
{
}

nb_syslog_log_t::~nb_syslog_log_t()
{
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    if (generation_ != 0 && generation_ == g_syslog_generation) {
        closelog();
        g_syslog_generation = 0;
    }
}

void nb_syslog_log_t::open()
{
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    // closelog() first: openlog() with a null identity would keep a
    // predecessor's identity pointer, which dies with that sink.
    closelog();
    openlog(identity_.empty() ? nullptr : identity_.c_str(), LOG_PID, facility_);
    generation_ = ++g_syslog_generation;
    if (int const err = system_log_missing()) {
        std::string const line = std::string("Warning: the system log cannot be reached (/dev/log: ")
                                 + std::strerror(err)
                                 + "): the daemon's log lines are lost until it can; an actual_log of type FILE "
                                   "or STDERR in the configuration keeps them\n";
        nb_log_write(2, line.data(), line.size());
    }
}

void nb_syslog_log_t::print(int level, std::string const& text)
{
    syslog(nb_syslog_priority(level), "%s", text.c_str());
}

void nb_syslog_log_t::out_of_memory() noexcept
{
    syslog(LOG_ERR, "%s", "Error: Not enough memory");
}

// ---------------------------------------------------------------------------
// Console

nb_console_log_t::nb_console_log_t(hook_t hook) : nb_log_t(std::move(hook)) {}

nb_console_log_t::~nb_console_log_t() = default;

void nb_console_log_t::open() {}

void nb_console_log_t::print(int level, std::string const& text)
{
    std::string line = nb_log_format_line(level, text);
    line += '\n';
    std::lock_guard<std::mutex> lock(nb_log_mutex());
    nb_log_write(2, line.data(), line.size());
}

void nb_console_log_t::out_of_memory() noexcept
{
    static char const text[] = "Error: Not enough memory\n";
    nb_log_write(2, text, sizeof text - 1);
}

// ---------------------------------------------------------------------------
// File

std::string nb_log_time_stamp()
{
    auto const now = boost::posix_time::second_clock::local_time();
    return boost::posix_time::to_simple_string(now);
}

nb_file_log_t::nb_file_log_t(int fd, bool owns_fd, hook_t hook)
    : nb_log_t(std::move(hook)), fd_(fd), owns_fd_(owns_fd), pid_(static_cast<int>(::getpid()))
{
}

nb_file_log_t::~nb_file_log_t()
{
    if (owns_fd_)
        ::close(fd_);
}

void nb_file_log_t::open() {}

std::string nb_file_log_t::format(int level, std::string const& text) const
{
    std::string line = nb_log_time_stamp();
    line += " [";
    line += std::to_string(pid_);
    line += "] ";
    line += nb_log_format_line(level, text);
    line += '\n';
    return line;
}

void nb_file_log_t::print(int level, std::string const& text)
{
    std::string const line = format(level, text);
    std::lock_guard<std::mutex> lock(nb_log_mutex());
    nb_log_write(fd_, line.data(), line.size());
}

void nb_file_log_t::out_of_memory() noexcept
{
    static char const text[] = "Error: Not enough memory\n";
    nb_log_write(fd_, text, sizeof text - 1);
}

namespace {

// Opens the log file without waiting for anything: a FIFO without a reader
// fails at once (ENXIO) instead of blocking the event loop. Only a regular
// file or a character device is taken; anything else that opens (a FIFO with
// a reader, a block device) fails with EINVAL. -1 with errno set on failure.
int open_log_descriptor(std::string const& path, int flags)
{
    int const fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
        error = EINVAL;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    // Writes to a regular file block only on the disk; a character device
    // (a terminal, /dev/null) keeps non-blocking writes, so a stopped
    // terminal drops lines rather than holding up the daemon.
    if (S_ISREG(st.st_mode)) {
        int const current = ::fcntl(fd, F_GETFL);
        if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
            int const error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

} // namespace

std::shared_ptr<nb_file_log_t> nb_open_file_log(std::string const& path, nb_log_t::hook_t hook)
{
    int fd = open_log_descriptor(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) {
        int const first_errno = errno;
        // An existing file in a directory where creation is refused.
        fd = open_log_descriptor(path, O_WRONLY | O_APPEND);
        if (fd < 0)
            throw nb_fs_error("Cannot create log", path, first_errno);
    }
    try {
        return std::make_shared<nb_file_log_t>(fd, true, std::move(hook));
    } catch (...) {
        ::close(fd);
        throw;
    }
}
