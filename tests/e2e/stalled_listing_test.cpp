// A listing stuck on a stalled file system holds up nothing but its own
// worker: the event loop answers a file monitor's events while it is stuck,
// also once the client that asked for it has left, and the daemon still ends
// on SIGTERM within its bounded time. The daemon stands the stall in with a
// FIFO that every listing reads to its end first (COM_QUELM_LIST_DIR_STALL):
// the listing's worker stays in a read() while the test holds the FIFO's
// writing end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/scratch_dir.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// The FIFO of this test process; made before each test, removed after it.
std::string stall_fifo()
{
    return px_scratch_path("px-stalled-listing-" + std::to_string(::getpid()));
}

pellax_options_t stalled_listings()
{
    pellax_options_t options;
    options.env["COM_QUELM_LIST_DIR_STALL"] = stall_fifo();
    return options;
}

// The most an answer to a flow event may take here: the daemon answers a
// cached file in well under a millisecond, a busy machine may add a lot.
constexpr int answer_margin_ms = 2000;

class StalledListing : public daemon_fixture_t
{
protected:
    StalledListing()
        : daemon_fixture_t(stalled_listings())
    {
        ::unlink(stall_fifo().c_str());
        if (::mkfifo(stall_fifo().c_str(), 0600) != 0)
            ADD_FAILURE() << "mkfifo " << stall_fifo();
    }

    ~StalledListing() override
    {
        release();
        ::unlink(stall_fifo().c_str());
    }

    void SetUp() override { start_serving(client_config()); }

    // Waits until a listing holds the FIFO open for reading, then opens its
    // writing end and keeps it: the listing is then stuck in its read().
    testing::AssertionResult stall()
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            writer_ = ::open(stall_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer_ != -1)
                return testing::AssertionSuccess();
            if (errno != ENXIO)
                return testing::AssertionFailure() << "open " << stall_fifo() << ": " << errno;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return testing::AssertionFailure() << "no listing reached the stall";
    }

    // Lets a stuck listing go on.
    void release()
    {
        if (writer_ != -1)
            ::close(writer_);
        writer_ = -1;
    }

    // OPEN_FLOW, the engine lookup answered, FLOW_READY.
    testing::AssertionResult open_flow(client_peer_t& client)
    {
        M open = px_client_message(M::OPEN_FLOW);
        open.set_origin(qm::APP_PELLAX);
        open.set_pid(77);
        client.send(open);
        if (auto r = answer_kp(engine.socket_path()); !r)
            return r;
        S ready;
        if (auto r = client.receive(ready); !r)
            return r;
        if (ready.tag() != S::FLOW_READY)
            return testing::AssertionFailure() << ready.ShortDebugString();
        return testing::AssertionSuccess();
    }

    // One event for `path`, its answer (allow) within the margin.
    testing::AssertionResult answered(client_peer_t& client, std::string const& path, std::uint32_t id)
    {
        M m = px_client_message(M::FLOW_DATA_NOTIFICATION);
        px::FlowPath* p = m.add_flow_path();
        p->set_path(path);
        p->set_ask_id(id);
        client.send(m);
        S answer;
        if (auto r = client.receive(answer, answer_margin_ms); !r)
            return r << " (event " << id << ")";
        if (answer.tag() != S::FLOW_ANSWER || answer.allow_size() != 1 || answer.allow(0) != id)
            return testing::AssertionFailure() << answer.ShortDebugString();
        return testing::AssertionSuccess();
    }

    kelpra_process_t engine;
    scratch_dir_t dir{"stalled-listing"};
    int writer_ = -1;
};

} // namespace

TEST_F(StalledListing, FlowEventsAreAnsweredWhileItIsStuckAndAfterItsClientLeft)
{
    client_peer_t monitor(socket_path);
    ASSERT_TRUE(open_flow(monitor)) << daemon.stderr_text();
    std::string const file = dir.write("clean", "plain text");
    ASSERT_TRUE(answered(monitor, file, 1)) << daemon.stderr_text();

    client_peer_t lister(socket_path);
    M list = px_client_message(M::LIST_DIR_REQUEST);
    list.set_serial(1);
    list.set_path(dir.path());
    lister.send(list);
    ASSERT_TRUE(stall()) << daemon.stderr_text();
    for (std::uint32_t id = 2; id < 12; ++id)
        ASSERT_TRUE(answered(monitor, file, id)) << "while the listing is stuck\n" << daemon.stderr_text();

    lister.close();
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x2 Disconnected")) << daemon.stderr_text();
    for (std::uint32_t id = 12; id < 22; ++id)
        ASSERT_TRUE(answered(monitor, file, id)) << "after its client left\n" << daemon.stderr_text();

    // The listing is still stuck: shutdown does not wait for it.
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit(15000)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Notice: Termination signal received, exiting..."));
}
