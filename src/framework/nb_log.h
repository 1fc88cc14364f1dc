// Process-wide logging: levels, the threshold, one installed sink, entries
// held in memory until the first sink exists, and the exit flush.
//
// NB_LOG builds its text only when the level is on:
//
//     NB_LOG(NB_LOG_WARNING, "Scan: " + nb_log_quoted(path));
//
// A text that takes statements to build tests the threshold by hand:
//
//     if (nb_log_threshold <= NB_LOG_NOTICE) {
//         std::ostringstream s;
//         s << "Pellax " << PX_VERSION_TEXT;
//         nb_log(NB_LOG_NOTICE, s.str());
//     }
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "log.pb.h"

enum nb_log_level_t : int
{
    NB_LOG_DEBUG = 0,
    NB_LOG_INFO = 1,
    NB_LOG_NOTICE = 2,
    NB_LOG_WARNING = 3,
    NB_LOG_ERROR = 4,
};

// Lowest level that is written; Debug at start. Written by the main thread,
// read by every thread.
extern std::atomic<int> nb_log_threshold;

// Abstract sink. The line hook receives the level line of every entry that
// reached the sink; it is called under the log mutex.
class nb_log_t
{
public:
    using hook_t = std::function<void(std::string const&)>;

    explicit nb_log_t(hook_t hook = {});
    virtual ~nb_log_t();

    nb_log_t(nb_log_t const&) = delete;
    nb_log_t& operator=(nb_log_t const&) = delete;

    virtual void open() = 0;
    virtual void print(int level, std::string const& text) = 0;
    // Reports a memory shortage with fixed texts, without allocating or locking.
    virtual void out_of_memory() noexcept = 0;

    bool has_hook() const noexcept { return static_cast<bool>(hook_); }
    void call_hook(std::string const& line) const;

private:
    hook_t hook_;
};

void nb_log(int level, std::string const& text);

// Logs the text (the arguments after `level`, one expression that makes a
// std::string) at `level` when the threshold lets `level` through; the text
// is not evaluated otherwise. `level` is evaluated once.
#define NB_LOG(level, ...)                                                                         \
    do {                                                                                           \
        int const nb_log_level_ = (level);                                                         \
        if (nb_log_threshold <= nb_log_level_)                                                     \
            nb_log(nb_log_level_, (__VA_ARGS__));                                                  \
    } while (0)

// Installs `sink` (never empty) and replays the held entries at or above the
// threshold in force now.
void nb_log_set_sink(std::shared_ptr<nb_log_t> sink);
bool nb_log_has_sink();

void nb_log_out_of_memory() noexcept;

char const* nb_log_level_name(int level) noexcept;
// "<level name>: <text>", no newline.
std::string nb_log_format_line(int level, std::string const& text);
int nb_log_level_from_proto(qm::LogLevel level) noexcept;

// The sink that a log record asks for; empty for AUTO and unknown types.
// Throws when a log file cannot be opened.
std::shared_ptr<nb_log_t> nb_create_log(qm::Log const& log);
// A standard-error sink without a hook.
std::shared_ptr<nb_log_t> nb_create_console_log();

// Builds the sink of `log` and installs it. When the record gives no sink
// (AUTO), logs a Warning and keeps the installed sink, or installs a
// standard-error sink when none is installed yet. Throws as nb_create_log.
void nb_log_apply_config(qm::Log const& log);

// Writes all bytes, repeating interrupted writes; failures are silent.
void nb_log_write(int fd, void const* data, std::size_t size) noexcept;

// Registered with atexit: writes entries still held to standard error.
void nb_log_flush_at_exit();

// The log mutex: sinks hold it around their writes. Not recursive.
std::mutex& nb_log_mutex() noexcept;
