// The stand-in client's run of a scan with --act against a scripted server
// end of the client socket: an operation refused for a bound that lasts
// (EC_LIMIT_REACHED with a reason of its own) is asked for again after
// pauses that double and given up after the wait limit with that reason,
// and it is asked for again on the record the refusal named, never on
// another uid's newer record of the same path under the client's pid.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/monitor_peer.h"
#include "common/pellax_process.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "framework/nb_error.h"
#include "pellax_client_ipc.pb.h"
#include "threats/px_threats_data_base_sqlite.h"

namespace pellax_client_scan_run_test {

std::string const client = PX_BINARY_DIR "/tools/pellax-client";

bool has_line(std::string const& text, std::string const& line)
{
    for (auto const& l : px_split_lines(text))
        if (l == line)
            return true;
    return false;
}

// The daemon's end of the client socket, played by a script: every request
// is recorded with the time it came, the probes and listings are answered
// empty, a scan start starts task 7, whose one report (a threat at `object`
// with the report's id -1) comes finished at once, and a subscription to
// threats names `dbpath`. Threat operations are answered by `answer_op`.
class scripted_daemon_t
{
public:
    using clock_t = std::chrono::steady_clock;
    struct request_t
    {
        px::ClientMessage message;
        clock_t::time_point at;
    };
    // Makes the THREATS_OP_RESPONSE to `request`, the n-th operation (from 0).
    using answer_op_t = std::function<px::ServerMessage(px::ClientMessage const& request, unsigned n)>;

    scripted_daemon_t(std::string object, std::string dbpath, answer_op_t answer_op)
        : object_(std::move(object)), dbpath_(std::move(dbpath)), answer_op_(std::move(answer_op)),
          socket_path_(dir_.path() + "/client.sock")
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            ADD_FAILURE() << "listen: " << std::strerror(errno);
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_daemon_t()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string const& socket_path() const { return socket_path_; }

    // The threat operations asked for so far.
    std::vector<request_t> ops() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<request_t> out;
        for (auto const& r : requests_)
            if (r.message.tag() == px::ClientMessage::THREAT_OP_REQUEST)
                out.push_back(r);
        return out;
    }

private:
    void serve()
    {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (auto const& link : links_)
                fds.push_back({link->fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int const fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    links_.push_back(std::make_unique<monitor_peer_t>(fd));
                    // No statistics frames on this link: every frame is a request.
                    links_.back()->skip_stats = false;
                    links_.back()->link_name = "client link";
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                monitor_peer_t& link = *links_[i - 1];
                std::string body;
                px::ClientMessage m;
                if (link.fd() < 0 || !link.receive_raw(body, 1000) || !m.ParseFromString(body)) {
                    link.close();
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back({m, clock_t::now()});
                }
                answer(link, m);
            }
            // Links the client closed are left out of the poll.
            if (subscribed_ && subscribed_->fd() < 0)
                subscribed_ = nullptr;
            links_.erase(std::remove_if(links_.begin(), links_.end(), [](auto const& l) { return l->fd() < 0; }),
                         links_.end());
        }
    }

    void answer(monitor_peer_t& link, px::ClientMessage const& m)
    {
        px::ServerMessage a;
        a.set_serial(m.serial());
        switch (m.tag()) {
        case px::ClientMessage::LIST_DIR_REQUEST:
            a.set_tag(px::ServerMessage::LIST_DIR_RESPONSE);
            break;
        case px::ClientMessage::START_SCAN_REQUEST: {
            a.set_tag(px::ServerMessage::START_SCAN_RESPONSE);
            a.set_task_id(task);
            link.send_raw(px_frame_of(a));
            // The task's report and end, to the subscribed link.
            px::ServerMessage info;
            info.set_tag(px::ServerMessage::SCAN_INFO_NOTIFICATION);
            px::ScanInfo* i = info.add_info();
            i->set_task_id(task);
            i->set_state(px::SCAN_STATE_FINISHED);
            i->mutable_result()->set_stop_time(1);
            i->mutable_result()->set_final_status(qm::EC_OK);
            px::ScanInfoReport* r = i->add_report();
            r->mutable_scanreport()->set_object(object_);
            qm::Virus* v = r->mutable_scanreport()->add_virus();
            v->set_type(qm::KP_KNOWN_VIRUS);
            v->set_name("Test.Sample");
            r->set_threat_id(-1);
            if (subscribed_)
                subscribed_->send_raw(px_frame_of(info));
            return;
        }
        case px::ClientMessage::SUBSCRIBE_TO_SCAN_INFO:
            subscribed_ = &link;
            return;
        case px::ClientMessage::SUBSCRIBE_TO_THREATS:
            a.set_tag(px::ServerMessage::THREATS_SUBSCRIBED);
            a.set_dbpath(dbpath_);
            break;
        case px::ClientMessage::THREAT_OP_REQUEST:
            a = answer_op_(m, ops_++);
            a.set_tag(px::ServerMessage::THREATS_OP_RESPONSE);
            a.set_serial(m.serial());
            break;
        default:
            return;
        }
        link.send_raw(px_frame_of(a));
    }

    static constexpr std::uint32_t task = 7;
    scratch_dir_t dir_{"pellax-scan-run"};
    std::string const object_;
    std::string const dbpath_;
    answer_op_t const answer_op_;
    std::string const socket_path_;
    int fd_ = -1;
    std::vector<std::unique_ptr<monitor_peer_t>> links_;
    monitor_peer_t* subscribed_ = nullptr;
    unsigned ops_ = 0;
    mutable std::mutex mutex_;
    std::vector<request_t> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A refusal for a bound that lasts, with the daemon's reason, naming the
// record it left by the stored threat's id or by the refusal's history id.
px::ServerMessage lasting_refusal(std::string const& reason, std::int64_t threat_id, std::int64_t history_id)
{
    px::ServerMessage a;
    a.mutable_error()->set_code(qm::EC_LIMIT_REACHED);
    a.mutable_error()->set_what(reason);
    a.set_op(qm::THREAT_OP_CURE);
    if (threat_id > 0)
        a.set_threat_id(threat_id);
    if (history_id > 0)
        a.set_history_id(history_id);
    return a;
}

px::ServerMessage cured()
{
    px::ServerMessage a;
    a.set_op(qm::THREAT_OP_CURE);
    a.mutable_scan_report()->set_object("x");
    a.mutable_scan_report()->set_cured(true);
    return a;
}

class PellaxClientScanRun : public testing::Test
{
protected:
    void SetUp() override
    {
        file = dir.path() + "/x.com";
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs("kelpra: cure\n", f);
        std::fclose(f);
    }

    child_result_t cure(scripted_daemon_t const& daemon, std::string const& wait_limit_ms)
    {
        return run_program(client,
                           {"pellax-client", "--socket", daemon.socket_path(), "--timeout", "60", "scan", "--act",
                            "cure", file},
                           {"PELLAX_WAIT_LIMIT_MS=" + wait_limit_ms});
    }

    scratch_dir_t dir{"pellax-scan-run-tree"};
    std::string file;
    std::string const reason = "the engine still holds every cure place of uid 1000 (at most 4)";
};

// Refused for a lasting bound every time: asked for at 0, 0.25, 0.75, 1.75
// and 3 s (later on a busy machine, never more often), each time on the
// stored threat the refusal named, then given up with the daemon's reason
// as an error of the run. When the bound passes meanwhile, the cure asked
// for again is done.
TEST_F(PellaxClientScanRun, ACureRefusedForALastingBoundIsAskedForAgainUntilTheWaitLimit)
{
    std::int64_t const own = 41;
    {
        scripted_daemon_t daemon(file, "", [&](px::ClientMessage const&, unsigned) {
            return lasting_refusal(reason, own, 0);
        });
        auto const started = std::chrono::steady_clock::now();
        auto const r = cure(daemon, "3000");
        auto const took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, file + ": Cure failed: " + reason + " (refused for 3 s, given up)"))
            << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("scanned: 1 file, 1 threat, 1 error, ")) << r.err;
        EXPECT_LE(std::chrono::milliseconds(3000), took);
        auto const ops = daemon.ops();
        ASSERT_LE(3u, ops.size());
        EXPECT_GE(5u, ops.size());
        EXPECT_EQ(-1, ops[0].message.threat_id());
        auto pause = std::chrono::milliseconds(250);
        for (std::size_t i = 1; i < ops.size(); ++i) {
            EXPECT_EQ(qm::THREAT_OP_CURE, ops[i].message.op());
            EXPECT_EQ(own, ops[i].message.threat_id()) << i;
            // The last one comes at the wait limit, which may cut its pause.
            if (i + 1 < ops.size()) {
                EXPECT_LE(pause, ops[i].at - ops[i - 1].at) << i;
            }
            pause *= 2;
        }
    }
    {
        // Refused twice, then the bound has passed.
        scripted_daemon_t daemon(file, "", [&](px::ClientMessage const&, unsigned n) {
            return n < 2 ? lasting_refusal(reason, own, 0) : cured();
        });
        auto const r = cure(daemon, "60000");
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, file + ": cured")) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("scanned: 1 file, 1 threat, 0 errors, ")) << r.err;
        auto const ops = daemon.ops();
        ASSERT_EQ(3u, ops.size());
        EXPECT_EQ(own, ops[2].message.threat_id());
    }
}

// The refusal names its record by the history id of its event alone, which
// the client looks up in the threats database the subscription names. There
// another uid (root) has a newer refused record of the same path, under the
// client's pid (a pid is what a client says it is): the client asks again on
// its own record, never on root's.
TEST_F(PellaxClientScanRun, ACureAskedForAgainIsAskedOnItsOwnRecordNotAnotherUidsOfTheSamePathAndPid)
{
    std::string const db = dir.path() + "/threats.db";
    // A database file as the daemon makes it, kept open as the daemon keeps
    // it (its readers read it beside the daemon's connection).
    px_threats_data_base_sqlite_t const opened(db, 4, 1, false);
    std::int64_t own = 0, roots = 0, own_event = 0;
    scripted_daemon_t daemon(file, db, [&](px::ClientMessage const& request, unsigned n) {
        // Done on a stored threat; the report's id was taken by the refusal
        // (a client that could not read the database yet asks on it again).
        if (n > 0) {
            if (request.threat_id() > 0)
                return cured();
            px::ServerMessage taken;
            taken.mutable_error()->set_code(qm::EC_RECORD_NOT_FOUND);
            return taken;
        }
        // The refusal's record, and root's newer one of the same path under
        // the pid the client gave.
        std::string const pid = std::to_string(request.pid());
        std::string const path = "CAST('" + file + "' AS BLOB)";
        std::string const out = px_sqlite_shell(
            db, "INSERT INTO threat (path, moment, owner_uid) VALUES (" + path
                    + ", 1, 1000);"
                      "INSERT INTO history (threat_id, moment, origin, origin_pid, event, neutralized, error_code, "
                      "error_what) VALUES (last_insert_rowid(), 1, 0, "
                    + pid + ", 2, 0, 36, '" + reason
                    + "');"
                      "INSERT INTO threat (path, moment, owner_uid) VALUES ("
                    + path
                    + ", 2, 0);"
                      "INSERT INTO history (threat_id, moment, origin, origin_pid, event, neutralized, error_code, "
                      "error_what) VALUES (last_insert_rowid(), 2, 0, "
                    + pid + ", 2, 0, 36, '" + reason
                    + "');"
                      "SELECT threat_id, history_id FROM history ORDER BY history_id;");
        auto const rows = px_split_lines(out);
        if (rows.size() == 2) {
            own = std::stoll(rows[0].substr(0, rows[0].find('|')));
            own_event = std::stoll(rows[0].substr(rows[0].find('|') + 1));
            roots = std::stoll(rows[1].substr(0, rows[1].find('|')));
        }
        return lasting_refusal(reason, 0, own_event);
    });
    auto const r = cure(daemon, "10000");
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, file + ": cured")) << r.out << r.err;
    ASSERT_NE(0, own_event) << px_sqlite_shell(db, "SELECT * FROM history;");
    ASSERT_NE(own, roots);
    auto const ops = daemon.ops();
    ASSERT_LE(2u, ops.size());
    EXPECT_EQ(-1, ops[0].message.threat_id());
    for (std::size_t i = 1; i < ops.size(); ++i)
        EXPECT_NE(roots, ops[i].message.threat_id()) << i;
    EXPECT_EQ(own, ops.back().message.threat_id()) << "root's is " << roots;
}

}  // namespace pellax_client_scan_run_test
