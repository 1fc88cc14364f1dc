// A flow inside a real registry, its client link played by a small fake, the
// stand-in engine (and cloud daemon where a test asks) on real sockets:
//
//     flow_fixture_t t;
//     t.configure();
//     kelpra_process_t engine(...);
//     t.open(engine.socket_path());          // OPEN_FLOW ... FLOW_READY
//     t.events({{path, 0, 1}});
//     t.wait_answers(1);
//     EXPECT_EQ("allow", t.answer(1));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/registry_fixture.h"
#include "flow/px_flow_cmds.h"

// The client link's side as the flow sees it: sent messages are kept, and
// the threats connection reports every hand-off handled on the next turn.
class fake_flow_link_t final : public px_flow_link_t
{
public:
    struct handed_t
    {
        qm::ThreatOp op;
        qm::ScanReport report;
        std::uint64_t st_dev;
        std::uint64_t st_ino;
        qm::Application origin;
        std::int32_t pid;
        std::uint32_t uid;
        px_hash_set_t hashes;
    };

    fake_flow_link_t(px_inventory_t& registry, std::uint32_t uid)
        : registry_(registry)
        , uid_(uid)
        , cmds(*this)
    {
    }

    px_inventory_t& registry() const override { return registry_; }
    std::uint32_t uid() const override { return uid_; }
    std::string const& prefix() const override { return prefix_; }
    bool link_open() const override { return true; }
    void send(px::ServerMessage const& message) override { sent.push_back(message); }
    void neutralize(qm::ThreatOp op, qm::ScanReport const& report, std::uint64_t st_dev, std::uint64_t st_ino,
                    qm::Application origin, std::int32_t pid, std::uint32_t uid, px_hash_set_t hashes) override
    {
        handed.push_back({op, report, st_dev, st_ino, origin, pid, uid, hashes});
        if (!report_handled)
            return;
        std::string const path = report.object();
        boost::asio::post(registry_.io, [this, path] { cmds.path_threat_handled(path); });
    }

    // When false, hand-offs stay in hand until handled() is called.
    bool report_handled = true;
    void handled(std::string const& path) { cmds.path_threat_handled(path); }

    std::vector<px::ServerMessage> sent;
    std::vector<handed_t> handed;

private:
    px_inventory_t& registry_;
    std::uint32_t uid_;
    std::string const prefix_ = "Client 0x1";

public:
    px_flow_cmds_t cmds;
};

struct flow_event_t
{
    std::string path;
    std::uint32_t option_set = 0;
    int ask_id = -1; // none when negative
};

class flow_fixture_t
{
public:
    explicit flow_fixture_t(std::uint32_t uid = 0);

    // Debug log into the capture, every flow and client debug switch on.
    void configure(std::uint32_t rescan_interval = 0, bool use_cloud = false);

    // OPEN_FLOW{origin, pid} and the engine lookup answered with `engine_path`;
    // waits for FLOW_READY when `expect_ready`.
    void open(std::string const& engine_path, bool expect_ready = true);
    // Waits for GET_KP_REQUEST and answers it.
    void answer_engine_lookup(qm::Morvad2PellaxMessage const& answer);
    // Waits for GET_AURVEN_REQUEST and answers it with the path.
    void answer_cloud_lookup(std::string const& socket_path);

    void options(std::vector<px::FlowOptions> const& sets);
    void events(std::vector<flow_event_t> const& list);

    // Runs the loop until `count` ask ids are answered; false on time-out.
    bool wait_answers(std::size_t count, int timeout_ms = 20000);
    // "allow", "deny", "" (none) or "allow+deny"... for one ask id, in
    // order of arrival.
    std::string answer(std::uint32_t ask_id) const;
    std::size_t answered() const;
    // Tags of the sent messages in order, FLOW_ANSWER included.
    std::vector<std::string> tags() const;
    std::size_t count(px::ServerMessage::ServerMessageTag tag) const;
    bool logged(int level, std::string const& text) { return capture.log().has(level, text); }

    std::shared_ptr<px_flow_t> flow() const { return link->cmds.flow(); }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    std::unique_ptr<fake_flow_link_t> link;
};
