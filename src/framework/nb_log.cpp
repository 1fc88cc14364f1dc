#include "framework/nb_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include <boost/lexical_cast.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_log_sinks.h"
#include "framework/nb_printable.h"

std::atomic<int> nb_log_threshold{NB_LOG_DEBUG};

namespace {

enum mode_t_ : int { MODE_BUFFERING, MODE_SINKING, MODE_EXITED };

struct entry_t
{
    int level;
    std::string text;
};

// The state is never destroyed: log calls from static destructors of other
// units (after the exit flush) must still find a valid mutex.
struct state_t
{
    std::mutex mutex;
    std::shared_ptr<nb_log_t> sink;
    std::deque<entry_t> buffer;
};

std::atomic<int> g_mode{MODE_BUFFERING};

state_t& state()
{
    static state_t* const s = new state_t;
    return *s;
}

// Built during static initialisation so that the exit flush is registered
// before anything can log.
struct init_t
{
    init_t()
    {
        state();
        std::atexit(nb_log_flush_at_exit);
    }
} const g_init;

void write_line_to_stderr(int level, std::string const& text)
{
    std::string line = nb_log_format_line(level, text);
    line += '\n';
    nb_log_write(2, line.data(), line.size());
}

} // namespace

// ---------------------------------------------------------------------------

nb_log_t::nb_log_t(hook_t hook) : hook_(std::move(hook)) {}

nb_log_t::~nb_log_t() = default;

void nb_log_t::call_hook(std::string const& line) const
{
    if (hook_)
        hook_(line);
}

std::mutex& nb_log_mutex() noexcept { return state().mutex; }

char const* nb_log_level_name(int level) noexcept
{
    switch (level) {
    case NB_LOG_DEBUG: return "Debug";
    case NB_LOG_INFO: return "Info";
    case NB_LOG_NOTICE: return "Notice";
    case NB_LOG_WARNING: return "Warning";
    case NB_LOG_ERROR: return "Error";
    default: return "Unknown";
    }
}

std::string nb_log_format_line(int level, std::string const& text)
{
    std::string line = nb_log_level_name(level);
    line += ": ";
    line += text;
    return line;
}

int nb_log_level_from_proto(qm::LogLevel level) noexcept
{
    int const value = static_cast<int>(level);
    if (value >= 1 && value <= 5)
        return value - 1;
    return NB_LOG_ERROR;
}

void nb_log_write(int fd, void const* data, std::size_t size) noexcept
{
    auto const* p = static_cast<char const*>(data);
    while (size > 0) {
        ssize_t const n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0)
            return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void nb_log(int level, std::string const& logged)
{
    // One line, whatever the text holds: names are escaped where they are
    // put in (nb_log_quoted), and this catches what reached the text as it
    // is (a path inside an exception's text), without escaping again what
    // was escaped.
    std::string const text = nb_one_line(logged);
    auto& s = state();
    std::shared_ptr<nb_log_t> sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        int const mode = g_mode.load();
        if (mode == MODE_BUFFERING) {
            s.buffer.push_back({level, text});
            return;
        }
        if (mode == MODE_SINKING)
            sink = s.sink;
    }
    if (!sink) {
        // Exited.
        if (level >= nb_log_threshold.load(std::memory_order_relaxed))
            write_line_to_stderr(level, text);
        return;
    }
    // The copy keeps a sink that a new configuration replaces alive until
    // this print has returned.
    sink->print(level, text);
    if (sink->has_hook()) {
        std::string const line = nb_log_format_line(level, text);
        std::lock_guard<std::mutex> lock(s.mutex);
        sink->call_hook(line);
    }
}

void nb_log_set_sink(std::shared_ptr<nb_log_t> sink)
{
    if (!sink)
        throw std::invalid_argument("nb_log_set_sink: empty sink");
    auto& s = state();
    std::deque<entry_t> held;
    std::shared_ptr<nb_log_t> previous;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (g_mode.load() == MODE_EXITED)
            return;
        previous = std::move(s.sink);
        // The previous sink closes here unless a print still holds it.
        previous.reset();
        s.sink = std::move(sink);
        s.sink->open();
        g_mode.store(MODE_SINKING);
        held.swap(s.buffer);
    }
    int const threshold = nb_log_threshold.load(std::memory_order_relaxed);
    for (auto const& e : held) {
        if (e.level >= threshold)
            nb_log(e.level, e.text);
    }
}

bool nb_log_has_sink()
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<bool>(s.sink);
}

void nb_log_out_of_memory() noexcept
{
    // The sink is taken as every print takes it, so that a configuration
    // replacing it meanwhile cannot free it under this report. Copying a
    // shared pointer allocates nothing; the sink's report itself takes no
    // lock.
    auto& s = state();
    std::shared_ptr<nb_log_t> sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (g_mode.load() == MODE_SINKING)
            sink = s.sink;
    }
    if (sink) {
        sink->out_of_memory();
        return;
    }
    static char const text[] = "Error: Not enough memory\n";
    nb_log_write(2, text, sizeof text - 1);
}

void nb_log_flush_at_exit()
{
    auto& s = state();
    std::deque<entry_t> held;
    std::shared_ptr<nb_log_t> sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        g_mode.store(MODE_EXITED);
        held.swap(s.buffer);
        sink = std::move(s.sink);
    }
    // The sink closes its file or syslog connection now.
    sink.reset();
    if (!held.empty()) {
        nb_log(NB_LOG_DEBUG, "Flushing log...");
        for (auto const& e : held)
            nb_log(e.level, e.text);
    }
}

// ---------------------------------------------------------------------------
// Factory

namespace {

// The additional log pipe, written without ever blocking: a reader that
// stops reading must not hold up the thread that logs (the event loop
// included). A line that does not fit is dropped whole. When only the start
// of a line fitted, its rest goes out before any later line, and later lines
// are dropped until it has, so the reader never sees half a line. One writer
// per descriptor outlives the sinks, since a new configuration builds a new
// hook on the same pipe. Called under the log mutex.
class pipe_writer_t
{
public:
    explicit pipe_writer_t(int fd) : fd_(fd)
    {
        int const flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0)
            ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }

    void write_line(std::string const& line)
    {
        if (!rest_.empty()) {
            rest_.erase(0, put(rest_.data(), rest_.size()));
            if (!rest_.empty())
                return;
        }
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line).push_back('\n');
        std::size_t const written = put(whole.data(), whole.size());
        if (written > 0 && written < whole.size())
            rest_.assign(whole, written, std::string::npos);
    }

private:
    // Bytes written before the pipe was full or failed.
    std::size_t put(char const* data, std::size_t size) noexcept
    {
        std::size_t done = 0;
        while (done < size) {
            ssize_t const n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    int const fd_;
    std::string rest_;
};

std::shared_ptr<pipe_writer_t> pipe_writer_of(int fd)
{
    static std::map<int, std::shared_ptr<pipe_writer_t>> writers;
    std::lock_guard<std::mutex> lock(nb_log_mutex());
    auto& writer = writers[fd];
    if (!writer)
        writer = std::make_shared<pipe_writer_t>(fd);
    return writer;
}

// Why the value of COM_QUELM_ADD_LOG_PIPE names no descriptor to copy the
// log to, or nothing when it does.
std::string pipe_refusal(char const* value, int& fd)
{
    try {
        fd = boost::lexical_cast<int>(value);
    } catch (boost::bad_lexical_cast const&) {
        return "not the number of a descriptor";
    }
    if (fd < 0)
        return "not the number of a descriptor (a descriptor number is 0 or more)";
    // One that is not open now would be written to once the daemon opens a
    // file, a database or a socket under that number.
    if (::fcntl(fd, F_GETFD) == -1)
        return "a descriptor that is not open (" + std::string(std::strerror(errno)) + ")";
    // The monitor link's frames would be broken by log lines between them.
    char const* monitor = std::getenv("COM_QUELM_MONITOR");
    if (monitor != nullptr) {
        try {
            if (boost::lexical_cast<int>(monitor) == fd)
                return "the descriptor of the monitor socket (COM_QUELM_MONITOR)";
        } catch (boost::bad_lexical_cast const&) {
        }
    }
    return {};
}

nb_log_t::hook_t make_pipe_hook()
{
    char const* value = std::getenv("COM_QUELM_ADD_LOG_PIPE");
    if (value == nullptr)
        return {};
    int fd = -1;
    std::string const refusal = pipe_refusal(value, fd);
    if (!refusal.empty()) {
        // Said with its value and why first, as a person can act on it; the
        // fixed line follows unchanged.
        if (nb_log_threshold <= NB_LOG_ERROR) {
            nb_log(NB_LOG_ERROR, "COM_QUELM_ADD_LOG_PIPE is " + nb_log_quoted(std::string(value)) + ", " + refusal
                                     + ": no line goes to an additional log pipe");
            nb_log(NB_LOG_ERROR, "Log Factory: Wrong environment variable COM_QUELM_ADD_LOG_PIPE");
        }
        return {};
    }
    if (nb_log_threshold <= NB_LOG_DEBUG)
        nb_log(NB_LOG_DEBUG, "Log Factory: Additional log - " + std::to_string(fd));
    std::shared_ptr<pipe_writer_t> const writer = pipe_writer_of(fd);
    return [writer](std::string const& line) { writer->write_line(line); };
}

} // namespace

std::shared_ptr<nb_log_t> nb_create_log(qm::Log const& log)
{
    nb_log_t::hook_t hook = make_pipe_hook();
    switch (log.type()) {
    case qm::Log::FILE:
        return nb_open_file_log(log.path(), std::move(hook));
    case qm::Log::STDERR:
        if (log.show_timestamp())
            return std::make_shared<nb_file_log_t>(2, false);
        return std::make_shared<nb_console_log_t>();
    case qm::Log::SYSLOG:
        return std::make_shared<nb_syslog_log_t>(log.has_ident() ? log.ident() : std::string(),
                                                 nb_syslog_facility(log.facility()), std::move(hook));
    default:
        return {};
    }
}

std::shared_ptr<nb_log_t> nb_create_console_log()
{
    return std::make_shared<nb_console_log_t>();
}

void nb_log_apply_config(qm::Log const& log)
{
    auto sink = nb_create_log(log);
    if (sink) {
        nb_log_set_sink(std::move(sink));
        return;
    }
    bool const had_sink = nb_log_has_sink();
    if (!had_sink)
        nb_log_set_sink(nb_create_console_log());
    if (nb_log_threshold <= NB_LOG_WARNING) {
        std::string text = "Log Factory: Log type " + nb_enum_text<qm::Log::LogType>(log.type()) +
                           " gives no sink, ";
        text += had_sink ? "the current log is kept" : "logging to standard error";
        nb_log(NB_LOG_WARNING, text);
    }
}
