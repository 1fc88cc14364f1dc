// The link quota shared per uid, end to end: a uid that fills its share
// with unfinished frames or registered threats loses its own links, never
// another uid's; an unfinished frame that stalls closes its link.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/px_client_tie.h"
#include "client/px_link_quota.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/proc_status.h"
#include "common/sanitizer.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "core/px_op_places.h"

namespace {

// Sends `size` bytes of `bytes` repeated on `fd`; false once the daemon
// closed the connection.
bool send_repeated(int fd, std::string const& bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        std::size_t const n = std::min(bytes.size(), size - done);
        ssize_t const sent = ::send(fd, bytes.data(), n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

class ClientQuota : public daemon_fixture_t
{
protected:
    explicit ClientQuota(pellax_options_t options = {})
        : daemon_fixture_t(std::move(options))
    {
    }

    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root to make the sockets of other uids";
        qm::PellaxConfig config = client_config(qm::LOG_LEVEL_WARNING);
        config.set_var_lib_dir(lib.path());
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
    }

    bool has_line_containing(std::string const& text) const
    {
        auto const lines = daemon.stderr_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](std::string const& line) { return line.find(text) != std::string::npos; });
    }

    std::size_t rss_kib() const { return px_status_kib(daemon.pid(), "VmRSS:"); }

    scratch_dir_t lib{"quota-lib"};
};

} // namespace

// uid 1000 opens 9 links, each with 60 MiB of a 64 MiB frame: more than its
// share, so some of its own links are closed; links of root and of another
// uid, made before and after, are served and stay open, and the daemon's
// memory grows by about the share.
TEST_F(ClientQuota, AUidPastItsShareLosesOnlyItsOwnLinks)
{
    std::string const user_socket = client_socket(1000);
    std::string const other_socket = client_socket(1001);
    ASSERT_FALSE(user_socket.empty());
    ASSERT_FALSE(other_socket.empty());
    client_peer_t root_before(socket_path);
    client_peer_t other_before(other_socket);
    ASSERT_TRUE(px_served(root_before));
    ASSERT_TRUE(px_served(other_before));
    std::size_t const rss_before = rss_kib();

    std::string const filler(1u << 20, 'x');
    std::string const header = px_frame_header(64u << 20);
    std::vector<std::unique_ptr<client_peer_t>> links;
    for (int i = 0; i < 9; ++i) {
        links.push_back(std::make_unique<client_peer_t>(user_socket));
        int const fd = links.back()->fd();
        // A link closed meanwhile fails its sends.
        if (send_repeated(fd, header, header.size()))
            send_repeated(fd, filler, 60u << 20);
    }
    EXPECT_TRUE(has_line_containing(": Client links of uid 1000 would hold more than their share, "
                                    + std::to_string(px_link_quota_t::max_held_bytes / 2)
                                    + " bytes of unfinished frames, unread answers and registered threats, "))
        << daemon.stderr_text();

    client_peer_t root_after(socket_path);
    client_peer_t other_after(other_socket);
    for (client_peer_t* client : {&root_before, &other_before, &root_after, &other_after}) {
        EXPECT_TRUE(px_served(*client)) << daemon.stderr_text();
        // A request that needs room: an answer of some size.
        EXPECT_TRUE(px_served(*client)) << "the link stays open";
    }
#if !defined(PX_UNDER_ASAN)
    std::size_t const rss_after = rss_kib();
    EXPECT_LT(rss_after, rss_before + (256u + 64u) * 1024)
        << rss_before << " KiB before, " << rss_after << " KiB after";
#else
    (void)rss_before;
#endif
    EXPECT_FALSE(has_line_containing("Client 0x1:")) << "the first root link was never warned";
}

namespace {

// A daemon with a wait limit of `LimitMs` (PELLAX_WAIT_LIMIT_MS).
template <unsigned LimitMs>
class ClientWaitLimit : public ClientQuota
{
protected:
    static constexpr unsigned limit_ms = LimitMs;

    static pellax_options_t options()
    {
        pellax_options_t o;
        o.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(limit_ms);
        return o;
    }

    ClientWaitLimit()
        : ClientQuota(options())
    {
    }
};

// Links that stall: a limit of 1 s.
using ClientStall = ClientWaitLimit<1000>;

// Frames that trickle: a limit of 500 ms.
using ClientTrickle = ClientWaitLimit<500>;

} // namespace

TEST_F(ClientStall, AnUnfinishedFrameThatMakesNoProgressClosesItsLink)
{
    struct case_t
    {
        char const* name;
        std::string bytes;
    };
    std::string const large = px_frame_header(4u << 20) + std::string(2u << 20, 'x');
    case_t const cases[] = {
        {"part of the length", std::string(2, '\x10')},
        {"part of a small frame", px_frame_header(100) + std::string(10, 'x')},
        {"part of a large frame", large},
    };
    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        client_peer_t stalled(user_socket);
        ASSERT_TRUE(send_repeated(stalled.fd(), c.bytes, c.bytes.size()));
        EXPECT_TRUE(stalled.wait_eof(30000)) << daemon.stderr_text();
    }
    EXPECT_TRUE(has_line_containing(": Client sent part of a frame and nothing of it for 1000 ms; closing the link"))
        << daemon.stderr_text();
}

// A link with no frame begun, and one whose frame keeps arriving (a byte
// every fifth of the limit, for several limits but within the frame's
// deadline), stay open.
TEST_F(ClientStall, IdleLinksAndSlowFramesStayOpen)
{
    client_peer_t idle(socket_path);
    ASSERT_TRUE(px_served(idle));
    client_peer_t slow(socket_path);
    px::ClientMessage const request = px_client_message(px::ClientMessage::UNSUBSCRIBE_FROM_THREATS);
    std::string body;
    ASSERT_TRUE(request.SerializeToString(&body));
    // Padded with a field the protocol does not know (number 1000, 8
    // bytes), which the parse passes over: a frame of some 20 bytes.
    body += std::string("\xc2\x3e\x08", 3) + std::string(8, 'p');
    std::string const frame = px_frame_header(static_cast<std::uint32_t>(body.size())) + body;
    ASSERT_LT(frame.size() * limit_ms / 5, limit_ms * px_client_tie_t::frame_deadline_limits * 3 / 4);
    for (char const byte : frame) {
        ASSERT_TRUE(send_repeated(slow.fd(), std::string(1, byte), 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(limit_ms / 5));
    }
    px::ServerMessage answer;
    EXPECT_TRUE(slow.receive(answer)) << daemon.stderr_text();
    EXPECT_TRUE(px_served(idle)) << daemon.stderr_text();
}

// A frame whose bytes keep arriving, each well within the wait limit, is
// closed at its deadline from its first byte, however it trickles; a link
// whose frame is sent whole is served meanwhile.
TEST_F(ClientTrickle, AFrameNotCompleteByItsDeadlineClosesItsLink)
{
    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    client_peer_t served(user_socket);
    client_peer_t trickled(user_socket);
    std::string const frame = px_frame_header(1000) + std::string(999, 'x');
    auto const deadline = std::chrono::milliseconds(limit_ms * px_client_tie_t::frame_deadline_limits);
    auto const start = std::chrono::steady_clock::now();
    bool open = true;
    for (std::size_t i = 0; i < frame.size() && open; ++i) {
        open = send_repeated(trickled.fd(), std::string(1, frame[i]), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(limit_ms / 5));
        if (std::chrono::steady_clock::now() - start > 4 * deadline)
            break;
    }
    EXPECT_TRUE(trickled.wait_eof(10000)) << daemon.stderr_text();
    auto const lasted = std::chrono::steady_clock::now() - start;
    EXPECT_GE(lasted, deadline);
    EXPECT_LT(lasted, 2 * deadline) << "closed at its deadline, not later";
    EXPECT_TRUE(has_line_containing(": Client sent part of a frame and did not finish it within "
                                    + std::to_string(deadline.count()) + " ms; closing the link"))
        << daemon.stderr_text();
    EXPECT_TRUE(px_served(served)) << daemon.stderr_text();
}

namespace {

// Links of one uid that each scan a directory of detected files with long
// paths and leave the threats registered.
class ClientThreatsQuota : public ClientQuota
{
protected:
    void SetUp() override
    {
        ClientQuota::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        engine = std::make_unique<kelpra_process_t>();
        ::chmod(tree.path().c_str(), 0755);
        // About 4 000 bytes of directories, then the files.
        dir = tree.path();
        while (dir.size() < 3900) {
            dir += "/" + std::string(200, 'd');
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755)) << dir;
        }
        std::string const content = kelpra_process_t::test_string();
        for (unsigned i = 0; i < files; ++i) {
            std::string const path = dir + "/" + std::to_string(i) + ".com";
            std::FILE* f = std::fopen(path.c_str(), "w");
            ASSERT_NE(nullptr, f) << path;
            std::fputs(content.c_str(), f);
            std::fclose(f);
        }
    }

    // Scans `dir` on `client`, reading every notification, until the task
    // finishes or the link is closed; whether it finished.
    bool scan(client_peer_t& client, std::uint32_t serial)
    {
        scan_inbox_t box;
        if (!box.subscribe(client, px_subscribe_message(false, true)))
            return false;
        client.send(px_start_message(serial, dir));
        std::uint32_t id = 0;
        if (!box.receive_until(client, [&] {
                for (auto const& m : box.messages)
                    if (m.tag() == px::ServerMessage::START_SCAN_RESPONSE && m.serial() == serial)
                        id = m.task_id();
                return id != 0;
            }))
            return false;
        if (!answer_kp(engine->socket_path()))
            return false;
        return box.receive_until(client, [&] { return box.has_state(id, px::SCAN_STATE_FINISHING); }, 120000);
    }

    static constexpr unsigned files = 2048;
    scratch_dir_t tree{"quota-tree"};
    std::unique_ptr<kelpra_process_t> engine;
    std::string dir;
};

} // namespace

// Each scan registers 2 048 threats of about 4 KiB of path each, which the
// link counts with their reports and its unread notifications: 40 links
// would make the daemon hold far more than uid 1000's share, so its links
// are closed past the share and the daemon's memory stays within it.
TEST_F(ClientThreatsQuota, RegisteredThreatsCountInTheUidsShare)
{
    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    client_peer_t root(socket_path);
    ASSERT_TRUE(px_served(root));
    std::size_t const rss_before = rss_kib();
    std::vector<std::unique_ptr<client_peer_t>> links;
    int finished = 0;
    for (std::uint32_t i = 0; i < 40 && !has_line_containing("would hold more than their share"); ++i) {
        links.push_back(std::make_unique<client_peer_t>(user_socket));
        if (scan(*links.back(), i + 1))
            ++finished;
    }
    EXPECT_GT(finished, 1) << daemon.stderr_text();
    EXPECT_TRUE(has_line_containing(": Client links of uid 1000 would hold more than their share, "))
        << daemon.stderr_text();
#if !defined(PX_UNDER_ASAN)
    // The sanitizer's allocator keeps freed blocks: its resident size says
    // nothing of what the daemon holds.
    std::size_t const rss_after = rss_kib();
    EXPECT_LT(rss_after, rss_before + (256u + 64u) * 1024)
        << rss_before << " KiB before, " << rss_after << " KiB after";
#else
    (void)rss_before;
#endif
    EXPECT_TRUE(px_served(root)) << daemon.stderr_text();
}

// A user's link pipelines a CURE of each of its 2 048 registered threats
// while the engine of the cures is never found: at most the uid's bound of
// operations is in flight, every other one is answered 36 at once, and the
// daemon's memory stays within the uid's share. Once the link is closed, its
// operations give their places back: another link of the uid is served.
TEST_F(ClientThreatsQuota, OperationsInFlightAreBoundedPerUidAndFreedWithTheirLink)
{
    // The user's own files, which it may cure.
    ASSERT_EQ(0, ::chown(dir.c_str(), 1000, 1000));
    for (unsigned i = 0; i < files; ++i)
        ASSERT_EQ(0, ::chown((dir + "/" + std::to_string(i) + ".com").c_str(), 1000, 1000));
    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    std::size_t const rss_before = rss_kib();
    auto link = std::make_unique<client_peer_t>(user_socket);
    scan_inbox_t box;
    ASSERT_TRUE(box.subscribe(*link, px_subscribe_message(false, true)));
    link->send(px_start_message(1, dir));
    std::uint32_t task = 0;
    ASSERT_TRUE(box.receive_until(*link, [&] {
        for (auto const& m : box.messages)
            if (m.tag() == px::ServerMessage::START_SCAN_RESPONSE && m.serial() == 1)
                task = m.task_id();
        return task != 0;
    }));
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(box.receive_until(*link, [&] { return box.has_state(task, px::SCAN_STATE_FINISHING); }, 120000))
        << daemon.stderr_text();
    std::vector<std::int64_t> ids;
    for (auto const& r : box.reports(task))
        if (r.has_threat_id())
            ids.push_back(r.threat_id());
    ASSERT_EQ(files, ids.size());

    // The healer's lookup of the engine is left unanswered: the cures hold.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        px::ClientMessage request = px_client_message(px::ClientMessage::THREAT_OP_REQUEST);
        request.set_serial(static_cast<std::uint32_t>(100 + i));
        request.set_threat_id(ids[i]);
        request.set_op(qm::THREAT_OP_CURE);
        request.set_origin(qm::APP_GENERIC);
        request.set_pid(1);
        link->send(request);
    }
    std::size_t limited = 0;
    px::ServerMessage answer;
    while (limited < ids.size() - px_op_places_t::max_ops_per_uid && link->receive(answer, 20000))
        if (answer.tag() == px::ServerMessage::THREATS_OP_RESPONSE && answer.has_error()
            && answer.error().code() == qm::EC_LIMIT_REACHED)
            ++limited;
    EXPECT_EQ(ids.size() - px_op_places_t::max_ops_per_uid, limited);
#if !defined(PX_UNDER_ASAN)
    std::size_t const rss_after = rss_kib();
    EXPECT_LT(rss_after, rss_before + (256u + 64u) * 1024)
        << rss_before << " KiB before, " << rss_after << " KiB after";
#else
    (void)rss_before;
#endif

    link.reset();
    client_peer_t again(user_socket);
    px::ClientMessage request = px_client_message(px::ClientMessage::THREAT_OP_REQUEST);
    request.set_serial(1);
    request.set_threat_id(-1);
    request.set_op(qm::THREAT_OP_CURE);
    request.set_origin(qm::APP_GENERIC);
    request.set_pid(1);
    bool freed = false;
    for (int i = 0; i < 100 && !freed; ++i) {
        again.send(request);
        while (again.receive(answer, 10000) && answer.tag() != px::ServerMessage::THREATS_OP_RESPONSE) {
        }
        freed = answer.tag() == px::ServerMessage::THREATS_OP_RESPONSE
                && answer.error().code() == qm::EC_RECORD_NOT_FOUND;
        if (!freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(freed) << answer.ShortDebugString() << daemon.stderr_text();
}
