// Fixture of the end-to-end scan-task tests: the real daemon configured by
// the test as its configuration daemon, with requests of clients on per-uid
// sockets and what the stand-in engine saw.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/disk_tables.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"

namespace scan_task_test {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;
using M = px::ClientMessage;
using S = px::ServerMessage;

// Waits until the clock has left the second of the file's ctime: only then
// can a verdict cached for it be used.
inline void age(std::string const& path)
{
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    while (std::time(nullptr) <= st.st_ctime)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

inline std::map<std::string, qm::ScanReport> reports_by_object(scan_inbox_t const& box, std::uint32_t id)
{
    std::map<std::string, qm::ScanReport> out;
    for (auto const& r : box.reports(id))
        out[r.scanreport().object()] = r.scanreport();
    return out;
}

// Disk tables that list no disk, made before the daemon that is handed them.
struct no_disks_t
{
    disk_tables_t const disk_tables;
};

// The daemon's boot scans see no disk of the machine: its disk list (for a
// "*", and in every boot request to the engine) is empty.
class ScanTasks : private no_disks_t, public daemon_fixture_t
{
protected:
    explicit ScanTasks(pellax_options_t options = {})
        : daemon_fixture_t(without_disks(std::move(options)))
    {
    }

    pellax_options_t without_disks(pellax_options_t options) const
    {
        options.proc_partitions = disk_tables.partitions();
        return options;
    }

    void SetUp() override { configure(4); }

    // The first configuration, or a new one.
    void configure(std::uint32_t queue_size, std::uint32_t cache_size = 0, bool set_queue = true)
    {
        auto config = client_config();
        config.set_debug_scan(true);
        if (set_queue)
            config.set_kp_queue_size(queue_size);
        config.set_max_cache_size(cache_size);
        if (++revision == 1) {
            ASSERT_TRUE(daemon.configure(config, revision)) << daemon.stderr_text();
            return;
        }
        daemon.monitor().send(px_config_response(config, revision));
        ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION)) << daemon.stderr_text();
    }

    px::ScanRequest scan_of(std::vector<std::string> const& included)
    {
        px::ScanRequest request;
        for (auto const& p : included)
            request.add_included_path(p);
        request.set_origin(qm::APP_MORVAD);
        request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
        return request;
    }

    // START_SCAN_REQUEST and its answer.
    S start(client_peer_t& client, std::uint32_t serial, px::ScanRequest const& request,
            std::string const& token = {})
    {
        M m = px_client_message(M::START_SCAN_REQUEST);
        m.set_serial(serial);
        *m.mutable_scan_request() = request;
        if (!token.empty())
            m.set_token(token);
        client.send(m);
        S answer;
        if (token.empty()) {
            EXPECT_TRUE(client.receive(answer)) << daemon.stderr_text();
        }
        return answer;
    }

    S interrupt(client_peer_t& client, std::uint32_t task_id, std::string const& token = {}, bool answer_token = false,
                bool token_valid = false)
    {
        M m = px_client_message(M::INTERRUPT_SCAN_REQUEST);
        m.set_task_id(task_id);
        if (!token.empty())
            m.set_token(token);
        client.send(m);
        if (answer_token)
            answer_check_token(token, token_valid);
        S answer;
        EXPECT_TRUE(client.receive(answer)) << daemon.stderr_text();
        return answer;
    }

    // Answers the check of `token`; an engine lookup of a task that waits
    // meanwhile stays unanswered.
    void answer_check_token(std::string const& token, bool valid)
    {
        Out asked;
        do {
            ASSERT_TRUE(daemon.monitor().receive(asked)) << daemon.stderr_text();
        } while (asked.tag() == Out::GET_KP_REQUEST);
        ASSERT_EQ(Out::CHECK_TOKEN_REQUEST, asked.tag()) << asked.ShortDebugString();
        EXPECT_EQ(token, asked.token());
        In m = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
        m.set_token(token);
        if (valid) {
            m.mutable_token_passport()->set_app(qm::APP_MORVAD);
            m.mutable_token_passport()->set_pid(1);
        } else {
            m.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
        }
        daemon.monitor().send(m);
    }

    std::vector<std::string> tree(std::string const& stem, int count)
    {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(dir.write(stem + std::to_string(i), "file " + stem + std::to_string(i)));
        return out;
    }

    bool wait_line(std::string const& line, int timeout_ms = 20000)
    {
        return daemon.wait_line(line, timeout_ms);
    }

    std::size_t count_lines(std::string const& line) const
    {
        auto const lines = daemon.stderr_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Waits until a line starts with `prefix`.
    bool wait_prefix(std::string const& prefix, int timeout_ms)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto const lines = daemon.stderr_lines();
            if (std::any_of(lines.begin(), lines.end(),
                            [&](std::string const& l) { return l.compare(0, prefix.size(), prefix) == 0; }))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Receives until task `id` has finished; its reports by object.
    std::map<std::string, qm::ScanReport> reports_when_finished(client_peer_t& watcher, scan_inbox_t& box,
                                                                std::uint32_t id)
    {
        EXPECT_TRUE(box.receive_until(watcher, [&] { return box.has_state(id, px::SCAN_STATE_FINISHED); }))
            << daemon.stderr_text();
        return reports_by_object(box, id);
    }

    std::vector<std::string> engine_paths(kelpra_process_t const& engine) const
    {
        std::vector<std::string> paths;
        for (auto const& e : engine.journal())
            paths.push_back(e.request.scan_file_request().path());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::uint32_t revision = 0;
    scratch_dir_t dir{"scan-tasks"};
    std::string const pid = std::to_string(::getpid());
};

inline void expect_error(S const& answer, qm::ErrorCode code, std::string const& what)
{
    ASSERT_TRUE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(code, answer.error().code());
    EXPECT_EQ(what, answer.error().what());
}

// When the engine received (or answered) the request with that serial on
// that link; the epoch when it has not.
inline std::chrono::steady_clock::time_point engine_time(kelpra_process_t const& engine, unsigned connection,
                                                  std::uint32_t serial, bool answered)
{
    for (auto const& t : engine.times())
        if (t.connection == connection && t.serial == serial && t.answered == answered)
            return t.at;
    return {};
}

// The task's reports by object (the last of each).
inline std::vector<kelpra_journal_entry_t> boot_requests(kelpra_process_t const& engine)
{
    std::vector<kelpra_journal_entry_t> out;
    for (auto const& e : engine.journal())
        if (e.request.tag() == kp::ClientMessage::SCAN_BOOT_REQUEST)
            out.push_back(e);
    return out;
}

// The daemon waits for an engine answer at most 200 ms beyond a request's
// scan time-out.
class ScanTaskFaults : public ScanTasks
{
protected:
    ScanTaskFaults()
        : ScanTasks(short_engine_grace(200))
    {
    }
};

}  // namespace scan_task_test
