// The three log sinks: syslog, standard error and a file descriptor.
#pragma once

#include <memory>
#include <string>

#include "framework/nb_log.h"

// Syslog facility code of a qm.Log.LogFacility number (LOG_DAEMON for any
// number without its own facility).
int nb_syslog_facility(int proto_facility) noexcept;
// Syslog priority of an internal level (LOG_ERR outside Debug to Error).
int nb_syslog_priority(int level) noexcept;

class nb_syslog_log_t : public nb_log_t
{
public:
    // An empty identity lets the C library use the program's name.
    nb_syslog_log_t(std::string identity, int facility, hook_t hook = {});
    ~nb_syslog_log_t() override;

    // Where no system logger listens on /dev/log, the C library drops every
    // line without a word: one line on standard error says so.
    void open() override;
    void print(int level, std::string const& text) override;
    void out_of_memory() noexcept override;

private:
    std::string const identity_;
    int const facility_;
    // Which openlog() is ours: a replaced sink that dies after its
    // successor opened must not close the successor's connection.
    unsigned long generation_ = 0;
};

class nb_console_log_t : public nb_log_t
{
public:
    explicit nb_console_log_t(hook_t hook = {});
    ~nb_console_log_t() override;

    void open() override;
    void print(int level, std::string const& text) override;
    void out_of_memory() noexcept override;
};

class nb_file_log_t : public nb_log_t
{
public:
    nb_file_log_t(int fd, bool owns_fd, hook_t hook = {});
    ~nb_file_log_t() override;

    void open() override;
    void print(int level, std::string const& text) override;
    void out_of_memory() noexcept override;

    // "<time stamp> [<pid>] <level line>\n" of an entry logged now.
    std::string format(int level, std::string const& text) const;

private:
    int const fd_;
    bool const owns_fd_;
    int const pid_;
};

// Local time at whole seconds, as "2024-Mar-05 13:07:09".
std::string nb_log_time_stamp();

// Opens (creating with mode 0600 when needed) and appends to `path`.
// Throws boost::filesystem::filesystem_error "Cannot create log".
std::shared_ptr<nb_file_log_t> nb_open_file_log(std::string const& path, nb_log_t::hook_t hook = {});
