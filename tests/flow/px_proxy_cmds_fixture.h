// Fixture of the open-proxy tests: a real registry, a small fake client link
// that records what it is asked to send, and a threats connection that records
// the threats registered with it.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "flow/px_proxy_cmds.h"
#include "threats/px_threats_connection.h"

namespace proxy_cmds_test {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;
using Msg = px::ServerMessage;

// A threats connection that records the threats registered with it and
// hands out -1, -2, ...
class recording_threats_t : public px_threats_connection_t
{
public:
    void subscribe_to_threats() override {}
    void unsubscribe_from_threats() override {}
    void my_threat_notification(std::int64_t) override {}
    std::int64_t register_threat(qm::ScanReport const& report, std::uint64_t st_dev, std::uint64_t st_ino,
                                 boost::optional<std::uint32_t> task_id) override
    {
        EXPECT_FALSE(task_id);
        objects.push_back(report.object());
        keys.emplace_back(st_dev, st_ino);
        return -static_cast<std::int64_t>(objects.size());
    }
    void op_request(std::uint32_t, std::int64_t, qm::ThreatOp, qm::Application, std::int32_t, std::string const&,
                    bool, std::uint32_t) override
    {
    }
    void sync_request(std::uint32_t, std::int64_t, qm::Application, std::int32_t, std::uint32_t) override {}
    std::uint64_t held_bytes() const override { return 0; }
    void neutralize(qm::ThreatOp, qm::ScanReport const&, std::uint64_t, std::uint64_t, qm::Application,
                    std::int32_t, std::uint32_t, px_hash_set_t) override
    {
    }

    std::vector<std::string> objects;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
};

// The client link as the proxy sees it: messages are kept.
class fake_link_t : public px_proxy_link_t
{
public:
    fake_link_t(px_inventory_t& registry, std::uint32_t uid)
        : registry_(registry)
        , uid_(uid)
    {
    }

    px_inventory_t& registry() override { return registry_; }
    void send(px::ServerMessage const& message) override { sent.push_back(message); }
    std::uint32_t uid() const override { return uid_; }
    std::string const& prefix() const override { return prefix_; }
    px_threats_connection_t& threats() override { return recorded; }

    // The scan responses by serial; a serial answered twice fails the test.
    std::map<std::uint32_t, Msg> responses() const
    {
        std::map<std::uint32_t, Msg> out;
        for (auto const& m : sent) {
            if (m.tag() != Msg::PROXY_SCAN_RESPONSE)
                continue;
            EXPECT_TRUE(out.emplace(m.serial(), m).second) << "serial " << m.serial() << " answered twice";
        }
        return out;
    }
    std::size_t count(Msg::ServerMessageTag tag) const
    {
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](Msg const& m) { return m.tag() == tag; }));
    }

    std::vector<Msg> sent;
    recording_threats_t recorded;

private:
    px_inventory_t& registry_;
    std::uint32_t uid_;
    std::string const prefix_ = "Client 0x1";
};

// The error code a call throws as boost::system::system_error; -1 when none.
template <class F>
inline int thrown_code(F call)
{
    try {
        call();
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(std::string("qm.Error"), e.code().category().name());
        return e.code().value();
    }
    return -1;
}

class ProxyCmds : public testing::Test
{
protected:
    void configure(bool use_cloud = false)
    {
        qm::PellaxConfig config = px_captured_config();
        config.set_debug_proxy_scan(true);
        config.set_debug_client_ipc(true);
        config.set_use_cloud(use_cloud);
        config.set_max_cache_size(1000000);
        f.configure(config);
    }

    // Opens a proxy and answers its engine lookup with `socket` (or the error).
    void open(px_proxy_cmds_t& proxy, std::string const& socket, qm::ErrorCode error = qm::EC_OK)
    {
        proxy.open(qm::APP_PELLAX, 0);
        f.run();
        ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
        In answer = px_morvad_message(In::GET_KP_RESPONSE);
        if (error != qm::EC_OK)
            answer.mutable_error()->set_code(error);
        else
            answer.set_socket_path(socket);
        f.deliver(answer);
        f.run();
    }

    void open_ready(px_proxy_cmds_t& proxy, fake_link_t& link, kelpra_process_t& engine)
    {
        std::size_t const before = link.count(Msg::PROXY_READY);
        open(proxy, engine.socket_path());
        ASSERT_EQ(before + 1, link.count(Msg::PROXY_READY));
    }

    bool answered(fake_link_t const& link, std::size_t n, int timeout_ms = 20000)
    {
        return f.run_until([&] { return link.responses().size() >= n; }, timeout_ms);
    }

    // The "ProxyScan 0x...: " prefix of the first proxy line at that level.
    std::string proxy_prefix(int level = NB_LOG_WARNING)
    {
        for (auto const& t : capture.log().texts(level))
            if (t.compare(0, 10, "ProxyScan ") == 0)
                return t.substr(0, t.find(": ") + 2);
        return {};
    }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    scratch_dir_t dir{"proxy"};
};

}  // namespace proxy_cmds_test
