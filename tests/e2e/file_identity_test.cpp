// What the daemon checks for a client is the file the engine scans, opened as
// that client: a path swapped while files wait for the engine neither
// poisons the verdict cache nor lets a user reach another user's files.
//
// The stand-in engine answers slowly and takes one request at a time, so a
// directory of the scan can be swapped after the first engine request, while
// the rest of its files wait.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

constexpr int file_count = 5;

// Waits until the clock has left the second of the file's ctime: only then
// is a verdict cached for it used.
void age(std::string const& path)
{
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    while (std::time(nullptr) <= st.st_ctime)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void write_files(std::string const& dir, std::string const& content, int first, int count)
{
    for (int i = first; i < first + count; ++i) {
        std::string const path = dir + "/f" + std::to_string(i);
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f) << path;
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }
}

void make_dir(std::string const& path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(0, ::mkdir(path.c_str(), mode)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
}

class FileIdentity : public daemon_fixture_t
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: files and sockets of another uid";
        auto config = client_config();
        config.set_debug_scan(true);
        config.set_debug_flow_scan(true);
        config.set_kp_queue_size(1);
        config.set_max_cache_size(10000000);
        start_serving(config);
        ::chmod(dir.path().c_str(), 0755);
    }

    static kelpra_options_t slow()
    {
        kelpra_options_t o;
        o.delay_ms = 300;
        return o;
    }

    px::ScanRequest scan_of(std::string const& path) const
    {
        px::ScanRequest request;
        request.add_included_path(path);
        request.set_origin(qm::APP_MORVAD);
        request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
        return request;
    }

    // Starts a scan of `path` on the client, subscribed to every record,
    // and calls `swap` once the engine has its first request; returns the
    // task's reports once every file is settled (a task that found threats
    // then waits for its client to handle them).
    std::vector<px::ScanInfoReport> scan_with_swap(client_peer_t& client, std::string const& path,
                                                   std::function<void()> const& swap)
    {
        scan_inbox_t inbox;
        EXPECT_TRUE(inbox.subscribe(client, px_subscribe_message(true, true, 0, true)));
        M m = px_client_message(M::START_SCAN_REQUEST);
        m.set_serial(1);
        *m.mutable_scan_request() = scan_of(path);
        client.send(m);
        EXPECT_TRUE(answer_kp(engine.socket_path()));
        EXPECT_EQ(1u, engine.wait_journal(1).size()) << daemon.stderr_text();
        swap();
        std::uint32_t task = 0;
        EXPECT_TRUE(inbox.receive_until(client, [&] {
            for (std::uint32_t t : inbox.tasks())
                if (inbox.has_state(t, px::SCAN_STATE_FINISHING) || inbox.has_state(t, px::SCAN_STATE_FINISHED)) {
                    task = t;
                    return true;
                }
            return false;
        })) << daemon.stderr_text();
        return inbox.reports(task);
    }

    kelpra_process_t engine{slow()};
    scratch_dir_t dir{"file-identity"};
};

struct swap_case_t
{
    char const* name;
    // Turns "<dir>/d" into something else; "<dir>/d.old" then holds the
    // infected files when it was moved away.
    void (*swap)(std::string const& d, std::string const& clean);
};

void PrintTo(swap_case_t const& c, std::ostream* out)
{
    *out << c.name;
}

class SwappedParent : public FileIdentity, public testing::WithParamInterface<swap_case_t>
{
};

// Each infected file keeps its verdict: a flow event for it is denied
// afterwards, so no clean verdict was cached under its inode.
TEST_P(SwappedParent, LeavesNoCleanVerdictForAnInfectedInode)
{
    std::string const d = dir.path() + "/d";
    std::string const clean = dir.path() + "/clean";
    make_dir(d, 0755);
    make_dir(clean, 0755);
    write_files(d, kelpra_process_t::test_string(), 0, file_count);
    write_files(clean, "clean text", 0, file_count);
    for (int i = 0; i < file_count; ++i)
        age(d + "/f" + std::to_string(i));

    client_peer_t client(socket_path);
    scan_with_swap(client, d, [&] { GetParam().swap(d, clean); });

    std::string const kept = ::access((d + ".old").c_str(), F_OK) == 0 ? d + ".old" : d;
    M open = px_client_message(M::OPEN_FLOW);
    open.set_origin(qm::APP_PELLAX);
    open.set_pid(77);
    client.send(open);
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    S ready;
    ASSERT_TRUE(client.receive(ready)) << daemon.stderr_text();
    ASSERT_EQ(S::FLOW_READY, ready.tag()) << ready.ShortDebugString();
    M events = px_client_message(M::FLOW_DATA_NOTIFICATION);
    for (int i = 0; i < file_count; ++i) {
        px::FlowPath* p = events.add_flow_path();
        p->set_path(kept + "/f" + std::to_string(i));
        p->set_ask_id(static_cast<std::uint32_t>(i + 1));
    }
    client.send(events);
    std::map<std::uint32_t, std::string> answers;
    while (answers.size() < static_cast<std::size_t>(file_count)) {
        S answer;
        ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
        if (answer.tag() != S::FLOW_ANSWER)
            continue;
        for (auto id : answer.allow())
            answers[id] = "allow";
        for (auto id : answer.deny())
            answers[id] = "deny";
    }
    for (auto const& a : answers)
        EXPECT_EQ("deny", a.second) << kept << "/f" << a.first - 1 << "\n" << daemon.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwappedParent,
    testing::Values(
        swap_case_t{"LinkToACleanCopy",
                    [](std::string const& d, std::string const& clean) {
                        ASSERT_EQ(0, ::rename(d.c_str(), (d + ".old").c_str()));
                        ASSERT_EQ(0, ::symlink(clean.c_str(), d.c_str()));
                    }},
        swap_case_t{"RenamedAndRecreated",
                    [](std::string const& d, std::string const&) {
                        ASSERT_EQ(0, ::rename(d.c_str(), (d + ".old").c_str()));
                        make_dir(d, 0755);
                        write_files(d, "clean text", 0, file_count);
                    }},
        swap_case_t{"NothingSwapped", [](std::string const&, std::string const&) {}}),
    [](testing::TestParamInfo<swap_case_t> const& info) { return std::string(info.param.name); });

// A uid-1000 scan of its own directory, swapped for a link into a root-only
// directory after the first engine request: nothing about the files in
// there reaches the user, and the engine never scans them. A name the user
// read before the swap is now out of its reach: an access error, the same
// whether or not the root-only directory holds that name.
TEST_F(FileIdentity, AUsersTaskNeverReachesARootOnlyDirectoryThroughASwap)
{
    std::string const user_dir = dir.path() + "/u";
    std::string const secret = dir.path() + "/secret";
    make_dir(user_dir, 0755, 1000);
    make_dir(secret, 0700);
    // The user's files are clean; the root-only ones of the first half of
    // the names carry the test string, the second half is missing there.
    write_files(user_dir, "user text", 0, 20);
    write_files(secret, kelpra_process_t::test_string(), 0, 10);

    client_peer_t user(client_socket(1000));
    auto const reports = scan_with_swap(user, user_dir, [&] {
        ASSERT_EQ(0, ::rename(user_dir.c_str(), (user_dir + ".old").c_str()));
        ASSERT_EQ(0, ::symlink(secret.c_str(), user_dir.c_str()));
    });
    EXPECT_FALSE(reports.empty());
    for (auto const& r : reports) {
        EXPECT_EQ(0, r.scanreport().virus_size()) << r.ShortDebugString();
        if (r.scanreport().has_error()) {
            EXPECT_EQ(qm::KP_NO_ACCESS, r.scanreport().error()) << r.ShortDebugString();
        }
        EXPECT_FALSE(r.has_threat_id() && r.threat_id() != 0) << r.ShortDebugString();
    }
    for (auto const& e : engine.journal())
        EXPECT_EQ(std::string::npos, e.request.scan_file_request().path().find(secret))
            << e.request.ShortDebugString();
}

// The same for a uid-1000 open proxy: more requests than the engine takes
// at once are accepted before the swap, so some wait for the engine while
// it happens; each answer is still about the user's own file, or refused.
// Requests after the swap are refused.
TEST_F(FileIdentity, AUsersProxyNeverReachesARootOnlyDirectoryThroughASwap)
{
    constexpr std::uint32_t before = 40; // beyond the 32 requests at the engine at once
    constexpr std::uint32_t after = 3;
    std::string const user_dir = dir.path() + "/u";
    std::string const secret = dir.path() + "/secret";
    make_dir(user_dir, 0755, 1000);
    make_dir(secret, 0700);
    write_files(user_dir, "user text", 0, before + after);
    write_files(secret, kelpra_process_t::test_string(), 0, before + after);

    client_peer_t user(client_socket(1000));
    M open = px_client_message(M::OPEN_PROXY);
    open.set_origin(qm::APP_PELLAX);
    open.set_pid(77);
    user.send(open);
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    S ready;
    ASSERT_TRUE(user.receive(ready)) << daemon.stderr_text();
    auto request = [&](std::uint32_t serial) {
        M m = px_client_message(M::PROXY_SCAN_REQUEST);
        m.set_serial(serial);
        m.set_path(user_dir + "/f" + std::to_string(serial - 1));
        user.send(m);
    };
    for (std::uint32_t serial = 1; serial <= before; ++serial)
        request(serial);
    ASSERT_FALSE(engine.wait_journal(1).empty()) << daemon.stderr_text();
    ASSERT_EQ(0, ::rename(user_dir.c_str(), (user_dir + ".old").c_str()));
    ASSERT_EQ(0, ::symlink(secret.c_str(), user_dir.c_str()));
    for (std::uint32_t serial = before + 1; serial <= before + after; ++serial)
        request(serial);

    std::map<std::uint32_t, S> answers;
    while (answers.size() < before + after) {
        S answer;
        ASSERT_TRUE(user.receive(answer)) << daemon.stderr_text();
        if (answer.tag() == S::PROXY_SCAN_RESPONSE)
            answers[answer.serial()] = answer;
    }
    std::size_t clean = 0;
    for (auto const& a : answers) {
        SCOPED_TRACE(a.first);
        S const& answer = a.second;
        if (!answer.has_error() && !answer.scan_report().has_error())
            ++clean;
        EXPECT_EQ(0, answer.scan_report().virus_size()) << answer.ShortDebugString();
        EXPECT_FALSE(answer.has_threat_id()) << answer.ShortDebugString();
        if (a.first <= before) {
            // Opened before the swap, as a rule; one the open worker reached
            // only after it was refused by the kernel, which is as right.
            if (answer.has_error())
                EXPECT_EQ(qm::EC_PERMISSION_DENIED, answer.error().code()) << answer.ShortDebugString();
            else
                EXPECT_FALSE(answer.scan_report().has_error()) << answer.ShortDebugString();
        } else {
            ASSERT_TRUE(answer.has_error()) << answer.ShortDebugString();
            EXPECT_EQ(qm::EC_PERMISSION_DENIED, answer.error().code()) << answer.ShortDebugString();
        }
    }
    EXPECT_GT(clean, 0u) << "no request was scanned at all";
    for (auto const& e : engine.journal())
        EXPECT_EQ(std::string::npos, e.request.scan_file_request().path().find(secret))
            << e.request.ShortDebugString();
}

} // namespace
