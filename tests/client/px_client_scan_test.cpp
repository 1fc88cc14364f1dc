// A client's scan bookkeeping over the real task registry: tasks without
// file work turn FINISHING as soon as the engine socket is answered, and the
// bookkeeping decides when they turn FINISHED.
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "client/px_client_scan.h"
#include "common/capture_log.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/run_until.h"
#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_task.h"

namespace {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

class ClientScan : public testing::Test
{
protected:
    ClientScan()
    {
        qm::PellaxConfig config = px_captured_config();
        f.configure(config);
        finished_ = scan().connect_finished([this](unsigned int id) {
            px::ScanResult result;
            scan().get_task(id).fill_result(result);
            finished[id] = result.final_status();
        });
        // No included path that counts: no file work.
        request.set_origin(qm::APP_MORVAD);
        request.set_origin_pid(1);
        request.add_included_path("relative");
    }

    px_scan_t& scan() { return *f.inventory->scan; }

    // A new task of `client`, started and answered: it is FINISHING or, when
    // the client let it go, FINISHED after the loop has run.
    std::uint32_t start(px_client_scan_t& client, bool answer = true)
    {
        std::uint32_t const id = scan().new_task(request, 1000);
        client.task_enqueued(id);
        f.run();
        if (answer)
            answer_kp();
        return id;
    }

    // The engine lookup of the tasks waiting, answered: a task without file
    // work turns FINISHING.
    void answer_kp()
    {
        ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
        f.deliver(kp_response());
        f.run();
    }
    static In kp_response()
    {
        In m = px_morvad_message(In::GET_KP_RESPONSE);
        m.set_socket_path("/nonexistent/kelpra.sock");
        return m;
    }

    px::ScanState state(std::uint32_t id)
    {
        try {
            return scan().get_task(id).state();
        } catch (boost::system::system_error const&) {
            return px::SCAN_STATE_FINISHED;
        }
    }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    px::ScanRequest request;
    std::map<unsigned int, int> finished;
    boost::signals2::scoped_connection finished_;
};

} // namespace

TEST_F(ClientScan, AFinishingTaskIsLetGoUnlessItsSubscribedStarterHoldsAnUnhandledThreat)
{
    struct case_t
    {
        char const* name;
        bool subscribed_before;  // subscribed when the task was enqueued
        bool subscribe_after;
        bool threat;             // a threat of the task registered for the client
        bool handled;            // ... and handled before FINISHING
        bool held;
    };
    std::vector<case_t> const cases = {
        {"never subscribed", false, false, true, false, false},
        {"subscribed, no threat", true, false, false, false, false},
        {"subscribed, threat handled", true, false, true, true, false},
        {"subscribed, threat unhandled", true, false, true, false, true},
        {"subscribed after the start", false, true, true, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        px_client_scan_t client(*f.inventory);
        client.set_subscribed(c.subscribed_before);
        std::uint32_t const id = start(client, false);
        if (c.subscribe_after)
            client.set_subscribed(true);
        if (c.threat)
            client.threat_registered(id);
        if (c.handled)
            client.task_threat_handled(id);
        answer_kp();
        EXPECT_EQ(c.held ? px::SCAN_STATE_FINISHING : px::SCAN_STATE_FINISHED, state(id));
        if (c.held) {
            f.run_until([] { return false; }, 50);
            EXPECT_EQ(px::SCAN_STATE_FINISHING, state(id));
            client.interrupt_all(qm::EC_LINK_DISCONNECTED);
        }
        EXPECT_FALSE(client.has_task(id));
    }
}

TEST_F(ClientScan, AHeldTaskGoesOnTheHandledNoticeOrTheUnsubscription)
{
    for (bool by_unsubscribe : {false, true}) {
        SCOPED_TRACE(by_unsubscribe ? "unsubscribe" : "handled");
        px_client_scan_t client(*f.inventory);
        client.set_subscribed(true);
        std::uint32_t const id = scan().new_task(request, 1000);
        client.task_enqueued(id);
        client.threat_registered(id);
        EXPECT_EQ(px_client_scan_t::held, client.marks(id));
        f.run();
        answer_kp();
        ASSERT_EQ(px::SCAN_STATE_FINISHING, state(id));
        if (by_unsubscribe)
            client.set_subscribed(false);
        else
            client.task_threat_handled(id);
        EXPECT_EQ(px::SCAN_STATE_FINISHING, state(id)) << "the finish is posted, not run inside";
        f.run();
        EXPECT_EQ(px::SCAN_STATE_FINISHED, state(id));
        EXPECT_EQ(0, finished[id]);
    }
}

TEST_F(ClientScan, AnotherClientsRegistrationMarksNothing)
{
    px_client_scan_t a(*f.inventory);
    px_client_scan_t b(*f.inventory);
    a.set_subscribed(true);
    b.set_subscribed(true);
    std::uint32_t const id = scan().new_task(request, 1000);
    a.task_enqueued(id);
    b.threat_registered(id);
    EXPECT_EQ(px_client_scan_t::subscribed_at_enqueue, a.marks(id));
    EXPECT_FALSE(b.has_task(id));
}

TEST_F(ClientScan, FinishesPostedTwiceOrForAGoneTaskAreAbsorbed)
{
    px_client_scan_t client(*f.inventory);
    client.set_subscribed(true);
    std::uint32_t const id = start(client);
    // Never held: the finishing slot posted the finish, which ran.
    EXPECT_EQ(px::SCAN_STATE_FINISHED, state(id));

    // Held; two handled notices and an unsubscription before the job runs.
    std::uint32_t const held = scan().new_task(request, 1000);
    client.task_enqueued(held);
    client.threat_registered(held);
    f.run();
    answer_kp();
    ASSERT_EQ(px::SCAN_STATE_FINISHING, state(held));
    client.task_threat_handled(held);
    client.task_threat_handled(held);
    client.set_subscribed(false);
    EXPECT_NO_THROW(f.run());
    EXPECT_EQ(px::SCAN_STATE_FINISHED, state(held));

    // A finish posted, then the task interrupted before the job ran.
    std::uint32_t const gone = scan().new_task(request, 1000);
    client.task_enqueued(gone);
    f.run();
    ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
    f.peer.send(kp_response());
    // One handler at a time: the posted finish has not run yet.
    ASSERT_TRUE(px_run_until(f.inventory->io, [&] { return state(gone) == px::SCAN_STATE_FINISHING; }));
    scan().interrupt(gone, qm::EC_INTERRUPTED_BY_USER);
    EXPECT_NO_THROW(f.run());
    EXPECT_EQ(qm::EC_INTERRUPTED_BY_USER, finished[gone]);
}

TEST_F(ClientScan, TheClientLeavingInterruptsAllItsTasks)
{
    px_client_scan_t client(*f.inventory);
    px_client_scan_t other(*f.inventory);
    std::uint32_t const first = start(client, false);
    std::uint32_t const second = start(client, false);
    std::uint32_t const others = start(other, false);
    f.run();
    client.interrupt_all(qm::EC_LINK_DISCONNECTED);
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, finished[first]);
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, finished[second]);
    EXPECT_EQ(0u, finished.count(others));
    EXPECT_FALSE(client.has_task(first));
    EXPECT_FALSE(client.has_task(second));
    EXPECT_EQ((std::vector<unsigned int>{others}), scan().task_ids());
}
