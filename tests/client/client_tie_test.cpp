// The client link inside a real registry, on one end of a socketpair: relays
// to the threats and quarantine connections, the bound on unread answers.
#include <sys/socket.h>

#include <memory>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "client/px_client_tie.h"
#include "common/capture_log.h"
#include "common/client_peer.h"
#include "common/registry_fixture.h"
#include "core/px_stat_collector.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

class ClientTie : public testing::Test
{
protected:
    void SetUp() override
    {
        auto config = px_stderr_config(qm::LOG_LEVEL_DEBUG);
        config.set_debug_client_ipc(true);
        f.configure(config);
        capture = std::make_unique<scoped_log_capture_t>();
        counting = px_client_count_signal.connect([this](int n) { links += n; });
    }

    // A link for `uid` and the client's end of its connection.
    std::shared_ptr<px_client_tie_t> connect(std::uint32_t uid, std::unique_ptr<client_peer_t>& client)
    {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        auto socket = std::make_shared<px_client_tie_t::socket_t>(f.inventory->io);
        socket->assign(boost::asio::local::stream_protocol(), fds[1]);
        client = std::make_unique<client_peer_t>(fds[0]);
        return px_client_tie_t::create(*f.inventory, uid, socket);
    }

    // Runs the loop until the client has an answer.
    testing::AssertionResult answer(client_peer_t& client, S& message)
    {
        f.run_until([&] { return !client.quiet(0); }, 5000);
        return client.receive(message, 1000);
    }

    registry_fixture_t f;
    std::unique_ptr<scoped_log_capture_t> capture;
    boost::signals2::scoped_connection counting;
    int links = 0;
};

M request(M::ClientMessageTag tag)
{
    M m;
    m.set_tag(tag);
    m.set_serial(7);
    m.set_threat_id(-1);
    m.set_op(qm::THREAT_OP_CURE);
    m.set_origin(qm::APP_MORVAD);
    m.set_pid(42);
    m.set_q_op(qm::QENTRY_ACTION_DELETE);
    m.set_file_id(3);
    return m;
}

TEST_F(ClientTie, RelaysAreAnsweredNotReadyOnALaterTurn)
{
    struct case_t
    {
        M::ClientMessageTag tag;
        std::uint32_t uid;
        S::ServerMessageTag answer;
        bool has_serial;
        int error;  // 0: none
    };
    case_t const cases[] = {
        {M::SUBSCRIBE_TO_THREATS, 1000, S::THREATS_ALARM, false, qm::EC_NOT_READY},
        {M::UNSUBSCRIBE_FROM_THREATS, 1000, S::THREATS_ALARM, false, 0},
        {M::THREAT_OP_REQUEST, 1000, S::THREATS_OP_RESPONSE, true, qm::EC_NOT_READY},
        {M::THREAT_SYNC_REQUEST, 1000, S::THREAT_SYNC_RESPONSE, true, qm::EC_NOT_READY},
        {M::DISCOVERY_QUARANTINE_REQUEST, 1000, S::DISCOVERY_QUARANTINE_RESPONSE, false, qm::EC_NOT_READY},
        {M::SUBSCRIBE_TO_QUARANTINE, 1000, S::QUARANTINE_ALARM, false, qm::EC_NOT_READY},
        {M::QUARANTINE_OP_REQUEST, 1000, S::QUARANTINE_OP_RESPONSE, true, qm::EC_NOT_READY},
        {M::QUARANTINE_LOCK_REQUEST, 0, S::QUARANTINE_LOCK_RESPONSE, true, qm::EC_NOT_READY},
        {M::QUARANTINE_LOCK_REQUEST, 1000, S::QUARANTINE_LOCK_RESPONSE, true, qm::EC_PERMISSION_DENIED},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(M::ClientMessageTag_Name(c.tag) + " from uid " + std::to_string(c.uid));
        std::unique_ptr<client_peer_t> client;
        auto link = connect(c.uid, client);
        client->send(request(c.tag));
        S got;
        ASSERT_TRUE(answer(*client, got));
        EXPECT_EQ(c.answer, got.tag()) << got.ShortDebugString();
        EXPECT_EQ(c.has_serial, got.has_serial());
        if (c.has_serial) {
            EXPECT_EQ(7u, got.serial());
        }
        EXPECT_EQ(c.error != 0, got.has_error()) << got.ShortDebugString();
        if (c.error != 0) {
            EXPECT_EQ(c.error, got.error().code());
        }
        EXPECT_FALSE(got.has_history_id());
        EXPECT_FALSE(got.has_path());
        EXPECT_TRUE(link->is_open());
    }
}

TEST_F(ClientTie, RequestsWithoutAnswerKeepTheLink)
{
    for (auto tag : {M::UNSUBSCRIBE_FROM_QUARANTINE, M::QUARANTINE_UNLOCK_REQUEST, M::MY_THREAT_NOTIFICATION}) {
        SCOPED_TRACE(M::ClientMessageTag_Name(tag));
        std::unique_ptr<client_peer_t> client;
        auto link = connect(0, client);
        auto m = request(tag);
        m.set_history_id(5);
        client->send(m);
        client->send(request(M::UNSUBSCRIBE_FROM_THREATS));
        S got;
        ASSERT_TRUE(answer(*client, got));
        EXPECT_EQ(S::THREATS_ALARM, got.tag()) << "the first answer is the second request's";
    }
}

TEST_F(ClientTie, ClientThatLetsAnswersPileUpIsClosed)
{
    std::unique_ptr<client_peer_t> client;
    auto link = connect(1000, client);
    f.run();
    ASSERT_EQ(1, links);
    std::string const prefix = link->prefix();

    S big;
    big.set_tag(S::LIST_DIR_RESPONSE);
    big.set_path(std::string(40u << 20, 'p'));
    for (int i = 0; i < 3; ++i)
        link->send(big);
    EXPECT_TRUE(link->is_open()) << "120 MiB may wait";
    link->send(big);
    EXPECT_FALSE(link->is_open()) << "160 MiB may not";
    EXPECT_NO_THROW(link->send(big)) << "a closed link drops what it is given";

    bool warned = false;
    for (auto const& text : capture->log().texts(NB_LOG_WARNING))
        warned = warned || text.rfind(prefix + ": Client does not read its answers, ", 0) == 0;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(f.run_until([&] { return links == 0; })) << "torn down on a later turn";
    EXPECT_TRUE(capture->log().has(NB_LOG_DEBUG, prefix + " Destroyed"));
    EXPECT_TRUE(client->wait_eof());

    std::unique_ptr<client_peer_t> other;
    auto served = connect(1000, other);
    other->send(request(M::UNSUBSCRIBE_FROM_THREATS));
    S got;
    EXPECT_TRUE(answer(*other, got));
}

TEST_F(ClientTie, AnswerLargerThanAFrameIsRefusedAndTheLinkStays)
{
    std::unique_ptr<client_peer_t> client;
    auto link = connect(1000, client);
    S huge;
    huge.set_tag(S::LIST_DIR_RESPONSE);
    huge.set_path(std::string(nb_ipc_max_message_size, 'p'));
    EXPECT_THROW(link->send(huge), boost::system::system_error);
    EXPECT_TRUE(link->is_open());
}

}  // namespace
