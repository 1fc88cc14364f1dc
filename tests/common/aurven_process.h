// Starts the stand-in cloud daemon (build*/tools/aurven) for a test and reads
// its journal of received messages.
//
//     aurven_process_t cloud("* clean delay=1000\n");
//     ... hand cloud.socket_path() out for GET_AURVEN_REQUEST ...
//     auto received = cloud.wait_journal(1);
//
// The cloud daemon runs in a private temporary directory (socket, table,
// journal, its standard error as "aurven.log"), removed with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "aurven_client_ipc.pb.h"
#include "common/stand_in_process.h"
#include "common/scratch_dir.h"

struct aurven_journal_entry_t
{
    unsigned connection = 0;  // 1 for the first accepted connection, and so on
    au::ClientMessage message;
};

class aurven_process_t
{
public:
    // `table`: the text of the table file (see tools/aurven/main.cpp).
    // Throws std::runtime_error (with the daemon's log) when it does not start.
    explicit aurven_process_t(std::string const& table = {});

    aurven_process_t(aurven_process_t const&) = delete;
    aurven_process_t& operator=(aurven_process_t const&) = delete;

    std::string const& socket_path() const { return socket_path_; }
    std::string const& dir() const { return dir_.path(); }

    std::vector<aurven_journal_entry_t> journal() const;
    // Waits until at least `count` messages are journalled (or the time is up).
    std::vector<aurven_journal_entry_t> wait_journal(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string log() const;

    // Commands: close every connection (SIGUSR1), send CHECK_URL_RESPONSE on
    // every connection (SIGUSR2). Both wait until the daemon reports it did it.
    void close_connections();
    void send_url_response();

    // SIGTERM and wait; also done by the destructor. The socket is gone after.
    void stop() { process_.stop(); }

    static std::string binary();

private:
    void command(int signo, std::string const& done_text);

    scratch_dir_t dir_{"aurven"};
    std::string socket_path_;
    stand_in_process_t process_;
};
