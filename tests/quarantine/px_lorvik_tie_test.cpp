// The storage-monitor link inside a real registry, on one end of a
// socketpair; the test plays the monitor on the other end: the requests it
// is sent (one serial counter for both kinds, only the fields that carry
// something), the trace lines, and the link count.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "pellax_lorvik_ipc.pb.h"
#include "quarantine/px_lorvik_tie.h"

using Out = px::Pellax2LORVIKMessage;
using In = px::LORVIK2PellaxMessage;

namespace {

class LorvikTie : public testing::Test
{
protected:
    void SetUp() override
    {
        auto config = px_stderr_config(qm::LOG_LEVEL_DEBUG);
        config.set_debug_client_ipc(true);
        f.configure(config);
        capture = std::make_unique<scoped_log_capture_t>();
        // Connected before the tie is created, because the tests find links at 1 without having
        // run the io loop, so the +1 is emitted during creation.
        counting = px_lorvik_tie_t::link_count.connect([this](int n) { links += n; });
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        auto socket = std::make_shared<px_lorvik_tie_t::socket_t>(f.inventory->io);
        // The socket object takes over fds[1], the registry's end; the other descriptor goes to
        // the test's monitor.
        socket->assign(boost::asio::local::stream_protocol(), fds[1]);
        monitor.reset(fds[0]);
        monitor.skip_stats = false;
        monitor.link_name = "storage-monitor link";
        tie = px_lorvik_tie_t::create(*f.inventory, socket);
    }

    // Running the registry first lets it write out the requests made so far; only then does the
    // monitor read, for a limited time. The result is an AssertionResult, so a timeout and a body
    // that does not parse give different messages in the calling test.
    testing::AssertionResult receive(Out& message)
    {
        f.run();
        std::string body;
        if (auto r = monitor.receive_raw(body, 2000); !r)
            return r;
        if (!message.ParseFromString(body))
            return testing::AssertionFailure() << "not a Pellax2LORVIKMessage";
        return testing::AssertionSuccess();
    }

    // Builds one frame by hand: a header carrying the body length as 32 bits, then the serialized
    // message.
    void send(In const& message)
    {
        std::string const body = message.SerializeAsString();
        monitor.send_raw(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
    }

    // Adds the common prefix, so callers pass the text from the direction arrow onwards.
    bool traced(std::string const& text) const
    {
        return capture->log().has(NB_LOG_DEBUG, "PELLAX_LORVIK_IPC: " + text);
    }

    registry_fixture_t f;
    std::unique_ptr<scoped_log_capture_t> capture;
    // link_count is a static signal that outlives the fixture. The scoped connection removes the
    // lambda, which captures this, when the fixture goes.
    boost::signals2::scoped_connection counting;
    int links = 0;
    monitor_peer_t monitor;
    // Declared last, so the fixture's reference is dropped before the registry the tie was created
    // in is destroyed.
    std::shared_ptr<px_lorvik_tie_t> tie;
};

} // namespace

TEST(LorvikTieSerial, ZeroIsNeverUsed)
{
    struct case_t
    {
        std::uint32_t last;
        std::uint32_t next;
    } const cases[] = {{0, 1}, {1, 2}, {4294967294u, 4294967295u}, {4294967295u, 1}};
    // Adding one to 4294967295 wraps a 32-bit counter to 0, which is skipped, so the next serial
    // is 1. The function is static and needs no link.
    for (auto const& c : cases)
        EXPECT_EQ(c.next, px_lorvik_tie_t::serial_after(c.last)) << c.last;
}

TEST_F(LorvikTie, RequestsOfBothKindsShareOneCounterAndCarryOnlyWhatIsGiven)
{
    EXPECT_EQ(1u, tie->threat_op_request(12, qm::THREAT_OP_DELETE, qm::APP_GENERIC, 77));
    // The empty restore path must leave the field out of the message. The next request gives a
    // path, and its text below ends with restore_path, while this one ends with file_id.
    EXPECT_EQ(2u, tie->quarantine_op_request(qm::QENTRY_ACTION_RESTORE, 34, ""));
    EXPECT_EQ(3u, tie->quarantine_op_request(qm::QENTRY_ACTION_RESTORE, 35, "/home/a/f"));

    Out threat, plain, restore;
    // The serials were returned before the monitor read anything; the messages then arrive in the
    // order of the calls.
    ASSERT_TRUE(receive(threat));
    ASSERT_TRUE(receive(plain));
    ASSERT_TRUE(receive(restore));
    // ShortDebugString prints only the fields that are present, so comparing the whole text also
    // proves that no extra field was sent.
    EXPECT_EQ("tag: THREAT_OP_REQUEST serial: 1 op: THREAT_OP_DELETE threat_id: 12 origin: APP_GENERIC pid: 77",
              threat.ShortDebugString());
    EXPECT_EQ("tag: QUARANTINE_OP_REQUEST serial: 2 q_op: QENTRY_ACTION_RESTORE file_id: 34",
              plain.ShortDebugString());
    EXPECT_EQ("tag: QUARANTINE_OP_REQUEST serial: 3 q_op: QENTRY_ACTION_RESTORE file_id: 35 restore_path: \"/home/a/f\"",
              restore.ShortDebugString());
    EXPECT_TRUE(traced("--> THREAT_OP_REQUEST serial=1, op=" + nb_enum_text<qm::ThreatOp>(qm::THREAT_OP_DELETE) +
                       ", threat_id=12, origin=" + nb_enum_text<qm::Application>(qm::APP_GENERIC)));
    EXPECT_TRUE(traced("--> QUARANTINE_OP_REQUEST serial=3, q_op=" +
                       nb_enum_text<qm::QEntryAction>(qm::QENTRY_ACTION_RESTORE) + ", file_id=35"));
}

TEST_F(LorvikTie, AnAnswerNobodyAwaitsIsTracedAndEndsTheLink)
{
    EXPECT_EQ(1, links);
    In answer;
    answer.set_tag(In::THREATS_OP_RESPONSE);
    // This test has sent no request, so serial 9 matches nothing the tie could be waiting for.
    answer.set_serial(9);
    answer.set_op(qm::THREAT_OP_CURE);
    answer.mutable_error()->set_code(qm::EC_PERMISSION_DENIED);
    send(answer);
    // The end of the link shows as a -1 from link_count, which takes links from 1 to 0. The io
    // loop has to run for the answer to be read at all.
    ASSERT_TRUE(f.run_until([&] { return links == 0; }, 5000)) << "the link ends";
    EXPECT_TRUE(traced("<-- THREATS_OP_RESPONSE serial=9, op=" + nb_enum_text<qm::ThreatOp>(qm::THREAT_OP_CURE) +
                       ", error=" + nb_enum_text<qm::ErrorCode>(qm::EC_PERMISSION_DENIED)));
    EXPECT_TRUE(monitor.wait_eof(2000)) << "the socket is closed";
    EXPECT_TRUE(capture->log().has(NB_LOG_WARNING, "Threats: Unexpected LORVIK threat operation response serial: 9"));
}

TEST_F(LorvikTie, TheDaemonsEndIsNoFailure)
{
    EXPECT_EQ(1, links);
    // The test gives up its own reference first, so that it does not keep the tie alive beyond the
    // registry destroyed next.
    tie.reset();
    f.inventory.reset();
    // An ordinary shutdown emits no change, in contrast to the unexpected answer above, which
    // counts the link down.
    EXPECT_EQ(1, links) << "no -1 when the daemon ends";
}
