// Root's acts on the directories on the way to var_lib_dir, in a loop, while
// a user sets the times of a sticky /tmp-like directory above it and scans
// of two users, an on-access flow and an open proxy go on: every scan is
// whole (every file reached, every test-string file found), every flow
// event and proxy request is answered by the engine, nothing is logged as an
// Error, and the daemon ends cleanly (under the sanitizers too). The acts:
// a directory's own mode, times and owner set again, as package managers,
// configuration management and tmpfiles do, which leave the way as it was;
// and a directory renamed and put back, which moves the handed places for a
// moment.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/infected_file.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"
#include "core/px_handed_dir.h"

namespace way_changes_e2e {

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// The user who touches the sticky directory, and the one who scans.
uid_t const toucher = 1000;
uid_t const scanner = 1001;

constexpr int files = 300;
constexpr int infected = 20;

// A loop of changes in a process of its own as `uid` (a child of the test,
// ended by its pid); each round bumps a counter the test reads.
class user_loop_t
{
public:
    user_loop_t(uid_t uid, std::string const& dir)
    {
        count_ = static_cast<std::atomic<unsigned>*>(
            ::mmap(nullptr, sizeof *count_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (count_ == MAP_FAILED) {
            count_ = nullptr;
            return;
        }
        new (count_) std::atomic<unsigned>(0);
        pid_t const parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the test, whatever ends it (set after the uid's
            // change, which clears it).
            if (::setgid(uid) != 0 || ::setuid(uid) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
                ::_exit(1);
            while (::getppid() == parent) {
                if (::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0) == 0)
                    ++*count_;
                ::usleep(1000);
            }
            ::_exit(0);
        }
    }
    ~user_loop_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (count_ != nullptr)
            ::munmap(count_, sizeof *count_);
    }
    user_loop_t(user_loop_t const&) = delete;
    user_loop_t& operator=(user_loop_t const&) = delete;

    unsigned count() const { return count_ != nullptr ? count_->load() : 0; }

private:
    std::atomic<unsigned>* count_ = nullptr;
    pid_t pid_ = -1;
};

// Root's loop of one act, on a thread of the test, a pause between rounds.
class root_loop_t
{
public:
    root_loop_t(std::function<bool()> act, std::chrono::milliseconds pause)
        : thread_([this, act, pause] {
              while (!stop_) {
                  count_ += act() ? 1 : 0;
                  std::this_thread::sleep_for(pause);
              }
          })
    {
    }
    ~root_loop_t()
    {
        stop_ = true;
        thread_.join();
    }
    root_loop_t(root_loop_t const&) = delete;
    root_loop_t& operator=(root_loop_t const&) = delete;

    unsigned count() const { return count_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> count_{0};
    std::thread thread_;
};

// var_lib_dir is "<top>/tmp/a/v": "<top>/tmp" world-writable and sticky, as
// /tmp, and "a" root's.
class WayChanges;

// What root does in a loop, and how long it pauses between rounds.
struct way_act_t
{
    char const* name;
    std::function<bool(WayChanges const&)> act;
    std::chrono::milliseconds pause;
};

void PrintTo(way_act_t const& act, std::ostream* out) { *out << act.name; }

class WayChanges : public threats_fixture_t, public testing::WithParamInterface<way_act_t>
{
public:
    std::string sticky() const { return top.path() + "/tmp"; }
    std::string a() const { return sticky() + "/a"; }
    std::string var_lib() const { return a() + "/v"; }

protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ::chmod(top.path().c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(sticky().c_str(), 0755));
        ASSERT_EQ(0, ::chmod(sticky().c_str(), 01777));
        ASSERT_EQ(0, ::mkdir(a().c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(var_lib().c_str(), 0700));
        qm::PellaxConfig config = client_config(qm::LOG_LEVEL_INFO);
        config.set_var_lib_dir(var_lib());
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
        // The handed places are set up once the databases are open.
        std::string const fd_binding = var_lib() + "/" + px_handed_dir_t::name + "/fd";
        ASSERT_TRUE(px_eventually([&] {
            struct stat st {};
            return ::stat(fd_binding.c_str(), &st) == 0;
        })) << daemon.stderr_text();
        engine = std::make_unique<kelpra_process_t>();
        ASSERT_EQ(0, ::chmod(tree.path().c_str(), 0755));
        for (int i = 0; i < files; ++i) {
            std::string const path = tree.path() + "/f" + std::to_string(i);
            if (i < infected)
                marked.insert(write_infected_file(path));
            else
                tree.write("f" + std::to_string(i), "plain " + std::to_string(i) + "\n");
            all.push_back(path);
        }
        for (auto const& path : all)
            ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    }

    // A whole scan of the tree on `client`: every file reported clean or
    // found, every marked file found, no error, a normal end.
    void expect_whole_scan(client_peer_t& client, std::string const& who)
    {
        SCOPED_TRACE(who);
        scan_inbox_t box;
        ASSERT_TRUE(box.subscribe(client, px_subscribe_message(true, true, 0, true))) << daemon.stderr_text();
        M const start = px_start_message(++serial_, tree.path());
        client.send(start);
        std::uint32_t id = 0;
        ASSERT_TRUE(box.receive_until(client, [&] {
            for (auto const& m : box.messages)
                if (m.tag() == S::START_SCAN_RESPONSE && m.serial() == start.serial())
                    id = m.task_id();
            return id != 0;
        })) << daemon.stderr_text();
        ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
        ASSERT_TRUE(box.receive_until(
            client,
            [&] { return box.has_state(id, px::SCAN_STATE_FINISHING) || box.has_state(id, px::SCAN_STATE_FINISHED); },
            120000))
            << daemon.stderr_text();
        EXPECT_TRUE(box.has_state(id, px::SCAN_STATE_FINISHING)) << "the task ended early";
        std::set<std::string> clean;
        std::set<std::string> found;
        for (auto const& r : box.reports(id)) {
            qm::ScanReport const& report = r.scanreport();
            EXPECT_FALSE(report.has_error()) << report.ShortDebugString();
            (report.virus_size() > 0 ? found : clean).insert(report.object());
        }
        EXPECT_EQ(marked, found);
        EXPECT_EQ(static_cast<std::size_t>(files), clean.size() + found.size());
    }

    // Every file as a flow event: the marked ones denied, the others
    // allowed, no alarm.
    void expect_flow_answers()
    {
        client_peer_t monitor(socket_path);
        M open = px_client_message(M::OPEN_FLOW);
        open.set_origin(qm::APP_PELLAX);
        open.set_pid(77);
        monitor.send(open);
        ASSERT_TRUE(answer_kp(engine->socket_path()));
        S ready;
        ASSERT_TRUE(monitor.receive(ready)) << daemon.stderr_text();
        ASSERT_EQ(S::FLOW_READY, ready.tag()) << ready.ShortDebugString();
        M events = px_client_message(M::FLOW_DATA_NOTIFICATION);
        for (std::size_t i = 0; i < all.size(); ++i) {
            px::FlowPath* p = events.add_flow_path();
            p->set_path(all[i]);
            p->set_ask_id(static_cast<std::uint32_t>(i + 1));
        }
        monitor.send(events);
        std::map<std::uint32_t, std::string> answers;
        while (answers.size() < all.size()) {
            S m;
            ASSERT_TRUE(monitor.receive(m, 60000)) << answers.size() << " answered\n" << daemon.stderr_text();
            ASSERT_NE(S::FLOW_ALARM, m.tag()) << m.ShortDebugString();
            if (m.tag() != S::FLOW_ANSWER)
                continue;
            for (auto const id : m.allow())
                answers[id] += "allow";
            for (auto const id : m.deny())
                answers[id] += "deny";
        }
        for (std::size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(marked.count(all[i]) ? "deny" : "allow", answers[static_cast<std::uint32_t>(i + 1)]) << all[i];
    }

    // Every file through an open proxy: each answered with the engine's
    // report, the marked ones found.
    void expect_proxy_answers()
    {
        client_peer_t client(socket_path);
        M open = px_client_message(M::OPEN_PROXY);
        open.set_origin(qm::APP_PELLAX);
        open.set_pid(0);
        client.send(open);
        ASSERT_TRUE(answer_kp(engine->socket_path()));
        S ready;
        ASSERT_TRUE(client.receive(ready)) << daemon.stderr_text();
        ASSERT_EQ(S::PROXY_READY, ready.tag()) << ready.ShortDebugString();
        for (std::size_t i = 0; i < all.size(); ++i) {
            M scan = px_client_message(M::PROXY_SCAN_REQUEST);
            scan.set_serial(static_cast<std::uint32_t>(i + 1));
            scan.set_path(all[i]);
            client.send(scan);
        }
        std::set<std::uint32_t> answered;
        while (answered.size() < all.size()) {
            S m;
            ASSERT_TRUE(client.receive(m, 60000)) << answered.size() << " answered\n" << daemon.stderr_text();
            ASSERT_NE(S::PROXY_ALARM, m.tag()) << m.ShortDebugString();
            if (m.tag() != S::PROXY_SCAN_RESPONSE)
                continue;
            ASSERT_TRUE(m.serial() >= 1 && m.serial() <= all.size()) << m.ShortDebugString();
            answered.insert(m.serial());
            std::string const& path = all[m.serial() - 1];
            EXPECT_FALSE(m.has_error()) << m.ShortDebugString();
            EXPECT_FALSE(m.scan_report().has_error()) << m.ShortDebugString();
            EXPECT_EQ(marked.count(path) != 0, m.scan_report().virus_size() > 0) << m.ShortDebugString();
        }
    }

    scratch_dir_t top{"way-changes"};
    std::vector<std::string> all;
    std::set<std::string> marked;
};

} // namespace

// Its own mode, times and owner set again on each directory from the sticky
// one down: nothing on the way changes.
bool set_again(std::vector<std::string> const& dirs)
{
    bool done = true;
    for (std::string const& dir : dirs) {
        struct stat st {};
        done = done && ::stat(dir.c_str(), &st) == 0 && ::chmod(dir.c_str(), st.st_mode & 07777) == 0
               && ::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0) == 0
               && ::chown(dir.c_str(), st.st_uid, st.st_gid) == 0;
    }
    return done;
}

TEST_P(WayChanges, ScansFlowsAndProxiesStayWhole)
{
    std::string const users_socket = px_client_socket(daemon, scanner);
    ASSERT_FALSE(users_socket.empty());
    user_loop_t touching(toucher, sticky());
    root_loop_t changing([this] { return GetParam().act(*this); }, GetParam().pause);
    ASSERT_TRUE(px_eventually([&] { return touching.count() > 0 && changing.count() > 0; }))
        << "the loops do not change anything";
    unsigned const touched_before = touching.count();
    unsigned const changed_before = changing.count();

    for (int round = 0; round < 2; ++round) {
        client_peer_t roots(socket_path);
        expect_whole_scan(roots, "root's scan, round " + std::to_string(round + 1));
        client_peer_t users(users_socket);
        expect_whole_scan(users, "uid 1001's scan, round " + std::to_string(round + 1));
    }
    expect_flow_answers();
    expect_proxy_answers();

    // The loops went on all along.
    EXPECT_LT(touched_before, touching.count());
    EXPECT_LT(changed_before, changing.count());
    for (auto const& line : daemon.stderr_lines())
        EXPECT_NE(0u, line.rfind("Error:", 0)) << line;
    EXPECT_TRUE(daemon.running()) << daemon.end_text();
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit()) << daemon.stderr_text();
    for (auto const& line : daemon.stderr_lines())
        EXPECT_EQ(std::string::npos, line.find("runtime error")) << line;
}

INSTANTIATE_TEST_SUITE_P(
    RootsActs, WayChanges,
    testing::Values(
        way_act_t{"ModeTimesAndOwnerSetAgain",
                  [](WayChanges const& t) { return set_again({t.sticky(), t.a(), t.var_lib()}); },
                  std::chrono::milliseconds(1)},
        // What makes the places unsure: scans wait for them, and an answer
        // for a path handed before the move is asked again.
        way_act_t{"RenamedAndPutBack",
                  [](WayChanges const& t) {
                      std::string const moved = t.a() + ".moved";
                      return ::rename(t.a().c_str(), moved.c_str()) == 0
                             && ::rename(moved.c_str(), t.a().c_str()) == 0;
                  },
                  std::chrono::milliseconds(250)}),
    [](testing::TestParamInfo<way_act_t> const& info) { return std::string(info.param.name); });

} // namespace way_changes_e2e
