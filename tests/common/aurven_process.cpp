/*
 * Runs the cloud daemon as a child process and steers it by signals, with its log file as the way
 * back. A command counts its confirmation text in the log, sends the signal and polls until the
 * count has grown. Socket, table, journal and log share one temporary directory, and the
 * constructor throws with the log's text when the start fails.
 */
#include "common/aurven_process.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace {

std::size_t count_of(std::string const& text, std::string const& what)
{
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

} // namespace

std::string aurven_process_t::binary()
{
    return PX_BINARY_DIR "/tools/aurven";
}

aurven_process_t::aurven_process_t(std::string const& table)
    : socket_path_(dir_.path() + "/aurven.sock")
{
    std::vector<std::string> args = {binary(), "--socket", socket_path_, "--journal", dir() + "/journal"};
    if (!table.empty()) {
        args.push_back("--table");
        args.push_back(dir_.write("table", table));
    }
    if (!process_.start(args, "aurven: listening on", dir() + "/aurven.log"))
        throw std::runtime_error("aurven did not start: " + log());
}

void aurven_process_t::command(int signo, std::string const& done_text)
{
    if (process_.pid() <= 0)
        return;  // stopped: a signal to pid -1 would reach every process
    // Counted before the signal goes out. Counted afterwards, a quick confirmation could already
    // be included, and the loop would wait for one more until the deadline.
    std::size_t const before = count_of(log(), done_text);
    ::kill(process_.pid(), signo);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // When the deadline passes, the loop just ends and the caller is not told.
    while (count_of(log(), done_text) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void aurven_process_t::close_connections()
{
    command(SIGUSR1, "aurven: closed ");
}

void aurven_process_t::send_url_response()
{
    command(SIGUSR2, "aurven: sent CHECK_URL_RESPONSE");
}

std::vector<aurven_journal_entry_t> aurven_process_t::journal() const
{
    return stand_in_read_journal(dir() + "/journal", &aurven_journal_entry_t::message);
}

std::vector<aurven_journal_entry_t> aurven_process_t::wait_journal(std::size_t count,
                                                                   std::chrono::milliseconds timeout) const
{
    return stand_in_wait_journal([this] { return journal(); }, count, timeout);
}

std::string aurven_process_t::log() const
{
    return read_file_or_empty(dir() + "/aurven.log");
}
