// The client link inside a real registry, on one end of a socketpair: relays
// to the threats and quarantine connections, the bounds on unread answers and
// on waiting listing, disk-list and scan requests, and on unfinished scan
// tasks.
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "client/px_client_tie.h"
#include "common/capture_log.h"
#include "common/client_peer.h"
#include "common/scratch_dir.h"
#include "common/registry_fixture.h"
#include "core/px_stat_collector.h"
#include "tasks/px_scan.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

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

TEST_F(ClientTie, RelaysAreAnsweredByTheEnginesOnALaterTurn)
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
        {M::UNSUBSCRIBE_FROM_THREATS, 1000, S::THREATS_ALARM, false, 0},
        // The registry's configuration names no database: an operation is
        // not ready, whatever its threat.
        {M::THREAT_OP_REQUEST, 1000, S::THREATS_OP_RESPONSE, true, qm::EC_NOT_READY},
        {M::THREAT_SYNC_REQUEST, 1000, S::THREAT_SYNC_RESPONSE, true, qm::EC_RECORD_NOT_FOUND},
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

// Each threats request names its threat and its requester; without one of
// those fields the link is closed with the tag's name.
TEST_F(ClientTie, AThreatRequestWithoutARequiredFieldClosesTheLink)
{
    struct case_t
    {
        M::ClientMessageTag tag;
        void (M::*clear)();
    } const cases[] = {
        {M::THREAT_OP_REQUEST, &M::clear_pid},
        {M::THREAT_OP_REQUEST, &M::clear_op},
        {M::THREAT_OP_REQUEST, &M::clear_threat_id},
        {M::THREAT_SYNC_REQUEST, &M::clear_origin},
        {M::THREAT_SYNC_REQUEST, &M::clear_serial},
        {M::MY_THREAT_NOTIFICATION, &M::clear_history_id},
    };
    for (auto const& c : cases) {
        std::string const tag = M::ClientMessageTag_Name(c.tag);
        SCOPED_TRACE(tag);
        std::unique_ptr<client_peer_t> client;
        auto link = connect(1000, client);
        M m = request(c.tag);
        m.set_history_id(5);
        (m.*c.clear)();
        client->send(m);
        EXPECT_TRUE(f.run_until([&] { return !link->is_open(); }, 5000));
        EXPECT_TRUE(capture->log().has(NB_LOG_WARNING, link->prefix() + ": " + tag + ": Invalid argument [qm.Error:60]"));
        EXPECT_TRUE(client->wait_eof());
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

// A client that sends listing requests faster than they are answered gets
// the ones beyond the bound refused at once, each with its serial; the
// waiting ones (here all on one token check) are answered as usual, and
// their places are free again once they are.
TEST_F(ClientTie, ListingRequestsBeyondTheBoundAreRefusedAtOnce)
{
    scratch_dir_t dir("px-tie-list");
    dir.write("f", "x");
    struct case_t
    {
        char const* token;
        bool valid;
        int error;  // of the waiting requests; 0: listed
    };
    case_t const cases[] = {
        {"good", true, 0},
        {"bad", false, qm::EC_NOT_AUTHORIZED},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.token);
        std::unique_ptr<client_peer_t> client;
        auto link = connect(::getuid(), client);
        auto list = [&](std::uint32_t serial, bool token) {
            M m = px_client_message(M::LIST_DIR_REQUEST);
            m.set_serial(serial);
            m.set_path(dir.path());
            if (token)
                m.set_token(c.token);
            client->send(m);
        };
        std::uint32_t const waiting = px_list_dir_t::max_pending;
        std::uint32_t const sent = waiting + 4;
        for (std::uint32_t serial = 1; serial <= sent; ++serial)
            list(serial, true);

        // Refused in request order, before the token is answered; a request
        // without a token finds no place either.
        list(sent + 1, false);
        for (std::uint32_t serial = waiting + 1; serial <= sent + 1; ++serial) {
            S got;
            ASSERT_TRUE(answer(*client, got)) << serial;
            EXPECT_EQ(S::LIST_DIR_RESPONSE, got.tag());
            EXPECT_EQ(serial, got.serial());
            EXPECT_EQ(qm::EC_LIMIT_REACHED, got.error().code()) << got.ShortDebugString();
            EXPECT_EQ("Resource limit reached", got.error().what());
            EXPECT_EQ(0, got.direntry_size());
        }
        EXPECT_TRUE(capture->log().has(NB_LOG_DEBUG, link->prefix() + " --> LIST_DIR_RESPONSE (Resource limit reached)"));

        Out asked;
        f.run_until([&] { return !f.peer.quiet(0); });
        ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST, &asked));
        In checked = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
        checked.set_token(c.token);
        if (c.valid) {
            checked.mutable_token_passport()->set_app(qm::APP_MORVAD);
            checked.mutable_token_passport()->set_pid(1);
        } else {
            checked.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
        }
        f.deliver(checked);
        for (std::uint32_t serial = 1; serial <= waiting; ++serial) {
            S got;
            ASSERT_TRUE(answer(*client, got)) << serial;
            EXPECT_EQ(serial, got.serial());
            EXPECT_EQ(c.error, got.has_error() ? int(got.error().code()) : 0) << got.ShortDebugString();
            EXPECT_EQ(c.error ? 0 : 1, got.direntry_size());
        }

        // Every place is free again.
        for (std::uint32_t serial = 100; serial < 100 + waiting; ++serial)
            list(serial, false);
        for (std::uint32_t serial = 100; serial < 100 + waiting; ++serial) {
            S got;
            ASSERT_TRUE(answer(*client, got)) << serial;
            EXPECT_EQ(serial, got.serial());
            EXPECT_FALSE(got.has_error()) << got.ShortDebugString();
        }
        EXPECT_TRUE(link->is_open());
    }
}

// Disk lists wait for the link's disk worker: the requests beyond the bound
// that arrive in one read are refused at once, before any list is made, with
// their serials when they carry one; the waiting ones are listed, and their
// places are free again.
TEST_F(ClientTie, DiskListsBeyondTheBoundAreRefusedAtOnce)
{
    std::unique_ptr<client_peer_t> client;
    auto link = connect(::getuid(), client);
    std::uint32_t const waiting = px_disk_lister_t::max_pending;
    std::uint32_t const sent = waiting + 4;
    for (std::uint32_t serial = 1; serial <= sent; ++serial) {
        M m = px_client_message(M::ENUMERATE_DISKS_REQUEST);
        m.set_serial(serial);
        client->send(m);
    }
    client->send(px_client_message(M::ENUMERATE_DISKS_REQUEST));
    for (std::uint32_t serial = waiting + 1; serial <= sent + 1; ++serial) {
        S got;
        ASSERT_TRUE(answer(*client, got)) << serial;
        EXPECT_EQ(S::ENUMERATE_DISKS_RESPONSE, got.tag());
        EXPECT_EQ(serial <= sent, got.has_serial()) << got.ShortDebugString();
        EXPECT_EQ(serial <= sent ? serial : 0, got.serial());
        EXPECT_EQ(qm::EC_LIMIT_REACHED, got.error().code()) << got.ShortDebugString();
        EXPECT_EQ("Resource limit reached", got.error().what());
        EXPECT_EQ(0, got.disks_size());
    }
    EXPECT_TRUE(capture->log().has(NB_LOG_DEBUG, link->prefix() + " --> ENUMERATE_DISKS_RESPONSE (Resource limit reached)"));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the waiting lists" : "as many again");
        for (std::uint32_t i = 0; i < waiting; ++i) {
            S got;
            ASSERT_TRUE(answer(*client, got)) << i;
            EXPECT_EQ(S::ENUMERATE_DISKS_RESPONSE, got.tag());
            EXPECT_FALSE(got.has_error()) << got.ShortDebugString();
            EXPECT_FALSE(got.has_serial());
        }
        if (round == 0)
            for (std::uint32_t i = 0; i < waiting; ++i)
                client->send(px_client_message(M::ENUMERATE_DISKS_REQUEST));
    }
    EXPECT_TRUE(link->is_open());
}

// Start and interrupt requests with a token share one bound while they wait
// for its check: the ones beyond are refused at once with the answer of their
// kind (a start with its serial, an interrupt with its task id), a request
// without a token is not held back, and the waiting ones are answered once
// the check is.
TEST_F(ClientTie, ScanCommandsBeyondTheBoundAreRefusedAtOnce)
{
    std::unique_ptr<client_peer_t> client;
    auto link = connect(1000, client);
    auto start = [&](std::uint32_t serial, std::string const& token) {
        M m = px_client_message(M::START_SCAN_REQUEST);
        m.set_serial(serial);
        m.mutable_scan_request()->set_origin(qm::APP_MORVAD);
        m.mutable_scan_request()->set_origin_pid(1);
        m.set_token(token);
        client->send(m);
    };
    auto interrupt = [&](std::uint32_t task_id, std::string const& token) {
        M m = px_client_message(M::INTERRUPT_SCAN_REQUEST);
        m.set_task_id(task_id);
        if (!token.empty())
            m.set_token(token);
        client->send(m);
    };
    auto expect_refused = [&](S::ServerMessageTag tag, std::uint32_t serial, std::uint32_t task_id) {
        S got;
        ASSERT_TRUE(answer(*client, got));
        EXPECT_EQ(tag, got.tag()) << got.ShortDebugString();
        EXPECT_EQ(serial, got.serial());
        EXPECT_EQ(task_id, got.task_id());
        EXPECT_EQ(qm::EC_LIMIT_REACHED, got.error().code()) << got.ShortDebugString();
        EXPECT_EQ("Resource limit reached", got.error().what());
    };
    // Answers each waiting request of the round's token as refused.
    auto check = [&](std::string const& token, std::uint32_t first_serial) {
        Out asked;
        f.run_until([&] { return !f.peer.quiet(0); });
        ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST, &asked));
        EXPECT_EQ(token, asked.token());
        In checked = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
        checked.set_token(token);
        checked.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
        f.deliver(checked);
        for (std::uint32_t i = 0; i < px_request_bound_t::default_count; ++i) {
            S got;
            ASSERT_TRUE(answer(*client, got)) << i;
            bool const starts = i % 2 == 0;
            EXPECT_EQ(starts ? S::START_SCAN_RESPONSE : S::INTERRUPT_SCAN_RESPONSE, got.tag());
            EXPECT_EQ(starts ? first_serial + i : 0, got.serial());
            EXPECT_EQ(starts ? 0 : 500 + i, got.task_id());
            EXPECT_EQ(qm::EC_NOT_AUTHORIZED, got.error().code()) << got.ShortDebugString();
        }
    };

    std::uint32_t const waiting = px_request_bound_t::default_count;
    for (std::uint32_t i = 0; i < waiting; ++i) {
        if (i % 2 == 0)
            start(1 + i, "bad");
        else
            interrupt(500 + i, "bad");
    }
    start(100, "bad");
    interrupt(600, "bad");
    interrupt(700, "");
    expect_refused(S::START_SCAN_RESPONSE, 100, 0);
    expect_refused(S::INTERRUPT_SCAN_RESPONSE, 0, 600);
    S got;
    ASSERT_TRUE(answer(*client, got));
    EXPECT_EQ(S::INTERRUPT_SCAN_RESPONSE, got.tag());
    EXPECT_EQ(700u, got.task_id());
    EXPECT_EQ(qm::EC_RECORD_NOT_FOUND, got.error().code()) << "acted on at once: " << got.ShortDebugString();
    EXPECT_TRUE(capture->log().has(NB_LOG_DEBUG, link->prefix() + " --> START_SCAN_RESPONSE (Resource limit reached)"));
    EXPECT_TRUE(capture->log().has(NB_LOG_DEBUG, link->prefix() + " --> INTERRUPT_SCAN_RESPONSE (Resource limit reached)"));
    check("bad", 1);

    // Every place is free again.
    for (std::uint32_t i = 0; i < waiting; ++i) {
        if (i % 2 == 0)
            start(201 + i, "worse");
        else
            interrupt(500 + i, "worse");
    }
    check("worse", 201);
    EXPECT_TRUE(link->is_open());
}

// A start request holds its scan request while its token is checked; the
// bound counts those bytes, not only the requests.
TEST_F(ClientTie, ScanRequestsWaitingForATokenAreBoundedInBytes)
{
    std::unique_ptr<client_peer_t> client;
    auto link = connect(1000, client);
    auto big_start = [](std::uint32_t serial) {
        M m = px_client_message(M::START_SCAN_REQUEST);
        m.set_serial(serial);
        m.mutable_scan_request()->set_origin(qm::APP_MORVAD);
        m.mutable_scan_request()->set_origin_pid(1);
        // 40 MiB of paths: comments are short.
        for (int i = 0; i < 10240; ++i)
            m.mutable_scan_request()->add_included_path(std::string(4096, 'p'));
        m.set_token("bad");
        return m;
    };
    // Frames larger than the socket's buffer: sent while the loop reads them.
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        client->send(big_start(1));
        client->send(big_start(2));
        M small = px_client_message(M::INTERRUPT_SCAN_REQUEST);
        small.set_task_id(9);
        small.set_token("bad");
        client->send(small);
        sent = true;
    });
    // The loop goes on reading until every frame is in, however long 80 MiB
    // takes under a sanitizer on a busy machine: the sender is never left
    // blocked in a write.
    f.run_until([&] { return sent && !client->quiet(0); }, 120000);
    sender.join();
    S got;
    ASSERT_TRUE(client->receive(got, 1000));
    EXPECT_EQ(S::START_SCAN_RESPONSE, got.tag());
    EXPECT_EQ(2u, got.serial()) << "80 MiB of scan requests may not wait";
    EXPECT_EQ(qm::EC_LIMIT_REACHED, got.error().code()) << got.ShortDebugString();

    f.run_until([&] { return !f.peer.quiet(0); });
    ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST));
    In checked = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    checked.set_token("bad");
    checked.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
    f.deliver(checked);
    ASSERT_TRUE(answer(*client, got));
    EXPECT_EQ(1u, got.serial()) << got.ShortDebugString();
    EXPECT_EQ(qm::EC_NOT_AUTHORIZED, got.error().code());
    ASSERT_TRUE(answer(*client, got));
    EXPECT_EQ(9u, got.task_id()) << "a small request still fits: " << got.ShortDebugString();
    EXPECT_EQ(qm::EC_NOT_AUTHORIZED, got.error().code());
}

}  // namespace

// A link has at most a fixed number of unfinished scan tasks: a start beyond
// them is refused at once with its serial and makes no task, also one accepted
// on its token; a place is free again once a task of the link has finished,
// interrupted or at its normal end.
TEST_F(ClientTie, StartsBeyondTheUnfinishedTasksAreRefusedAtOnce)
{
    std::unique_ptr<client_peer_t> client;
    auto link = connect(1000, client);
    px_scan_t& scan = *f.inventory->scan;
    auto start = [&](std::uint32_t serial, std::string const& token = std::string()) {
        M m = px_client_message(M::START_SCAN_REQUEST);
        m.set_serial(serial);
        m.mutable_scan_request()->set_origin(qm::APP_MORVAD);
        m.mutable_scan_request()->set_origin_pid(1);
        // No path that counts: the task finishes once its engine lookup is answered.
        m.mutable_scan_request()->add_included_path("relative");
        if (!token.empty())
            m.set_token(token);
        client->send(m);
    };
    // The answer of the start with `serial`: its task id, or 0 when refused.
    auto started = [&](std::uint32_t serial) -> std::uint32_t {
        S got;
        EXPECT_TRUE(answer(*client, got)) << serial;
        EXPECT_EQ(S::START_SCAN_RESPONSE, got.tag());
        EXPECT_EQ(serial, got.serial()) << got.ShortDebugString();
        if (got.has_error()) {
            EXPECT_FALSE(got.has_task_id());
            EXPECT_EQ(qm::EC_LIMIT_REACHED, got.error().code()) << got.ShortDebugString();
            EXPECT_EQ("Resource limit reached", got.error().what());
        }
        return got.task_id();
    };
    std::uint32_t const most = px_client_scan_t::max_tasks;

    std::vector<std::uint32_t> ids;
    for (std::uint32_t serial = 1; serial <= most + 1; ++serial)
        start(serial);
    for (std::uint32_t serial = 1; serial <= most; ++serial) {
        ids.push_back(started(serial));
        EXPECT_NE(0u, ids.back()) << serial;
    }
    EXPECT_EQ(0u, started(most + 1));
    EXPECT_EQ(ids, scan.task_ids()) << "no task made for the refused start";
    EXPECT_TRUE(capture->log().has(NB_LOG_DEBUG, link->prefix() + " --> START_SCAN_RESPONSE (Resource limit reached)"));
    for (auto const& text : capture->log().texts(NB_LOG_WARNING))
        EXPECT_EQ(std::string::npos, text.find(link->prefix())) << text;
    f.run();
    ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));

    // Accepted on its token, the start finds no place either.
    start(50, "good");
    f.run_until([&] { return !f.peer.quiet(0); });
    ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST));
    In checked = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    checked.set_token("good");
    checked.mutable_token_passport()->set_app(qm::APP_MORVAD);
    checked.mutable_token_passport()->set_pid(1);
    f.deliver(checked);
    EXPECT_EQ(0u, started(50));
    EXPECT_EQ(ids, scan.task_ids());

    // An interrupted task gives up its place, one place.
    M stop = px_client_message(M::INTERRUPT_SCAN_REQUEST);
    stop.set_task_id(ids.front());
    client->send(stop);
    S got;
    ASSERT_TRUE(answer(*client, got));
    EXPECT_FALSE(got.has_error()) << got.ShortDebugString();
    start(60);
    start(61);
    EXPECT_NE(0u, started(60));
    EXPECT_EQ(0u, started(61));

    // Tasks at their normal end give up theirs.
    In kp = px_morvad_message(In::GET_KP_RESPONSE);
    kp.set_socket_path("/nonexistent/kelpra.sock");
    f.deliver(kp);
    ASSERT_TRUE(f.run_until([&] { return scan.task_ids().empty(); }));
    for (std::uint32_t serial = 100; serial < 100 + most; ++serial)
        start(serial);
    for (std::uint32_t serial = 100; serial < 100 + most; ++serial)
        EXPECT_NE(0u, started(serial)) << serial;
    EXPECT_TRUE(link->is_open());
}
