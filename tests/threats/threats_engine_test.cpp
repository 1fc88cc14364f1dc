// The threats engine's client connections while the subsystem does not
// exist: fresh negative threat ids, "not ready" answers on a later
// turn of the event loop, nothing once a connection is gone.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "framework/nb_error.h"
#include "threats/px_threats_engine.h"

namespace {

struct threats_client_t : px_threats_connection_t::delegate_t
{
    void threats_subscribed(std::string const&, std::int64_t) override { calls.push_back("subscribed"); }
    void threats_notification(std::int64_t) override { calls.push_back("notification"); }
    void threats_alarm(boost::system::error_code const& ec) override { calls.push_back("alarm " + ec.message()); }
    void threats_op_response(boost::system::error_code const& ec, std::uint32_t serial,
                             boost::optional<qm::ThreatOp> op) override
    {
        calls.push_back("op " + std::to_string(serial) + " " + ec.message() + (op ? " with op" : ""));
    }
    void threat_sync_response(boost::system::error_code const& ec, std::uint32_t serial, std::int64_t id) override
    {
        calls.push_back("sync " + std::to_string(serial) + " " + ec.message() + " " + std::to_string(id));
    }
    void task_threat_handled(std::uint32_t) override { calls.push_back("task handled"); }
    void path_threat_handled(std::string const& path) override { calls.push_back("path handled " + path); }

    std::vector<std::string> calls;
};

TEST(ThreatsEngine, ConnectionsUntilThreatsAreRecorded)
{
    boost::asio::io_context io;
    px_threats_engine_t engine(io, nullptr);
    auto client = std::make_shared<threats_client_t>();
    auto one = engine.create_connection(client);
    auto two = engine.create_connection(client);

    qm::ScanReport report;
    report.set_object("/tmp/eicar");
    EXPECT_EQ(-1, one->register_threat(report, 1, 2, 7u));
    EXPECT_EQ(-2, two->register_threat(report, 1, 2, boost::none)) << "one sequence for the engine";
    EXPECT_EQ(-3, one->register_threat(report, 1, 2, boost::none));

    one->subscribe_to_threats();
    one->unsubscribe_from_threats();
    one->my_threat_notification(4);
    one->op_request(5, -1, qm::THREAT_OP_CURE, qm::APP_MORVAD, 1, "", false, 0);
    one->sync_request(6, -1, qm::APP_MORVAD, 1);
    one->neutralize(qm::THREAT_OP_CURE, report, 1, 2, qm::APP_MORVAD, 1, 0, px_hash_set_t());
    EXPECT_TRUE(client->calls.empty()) << "never inside the call";
    io.run();
    EXPECT_EQ((std::vector<std::string>{"alarm Not ready", "op 5 Not ready", "sync 6 Not ready 0",
                                        "path handled /tmp/eicar"}),
              client->calls);

    client->calls.clear();
    io.restart();
    two->sync_request(8, -2, qm::APP_MORVAD, 1);
    two.reset();
    io.run();
    EXPECT_TRUE(client->calls.empty()) << "nothing once the connection is gone";
}



}  // namespace
