/*
 * Drives one flow from the monitor's side and the client's side at once and reads back what it
 * answered. Client messages are built here and passed straight to the flow commands of the fake
 * link, while lookups the daemon sends to the monitor are awaited on the peer socket and answered
 * through the registry fixture. Whatever the flow sends ends up in the link's `sent` list, which
 * the query methods scan from its start. Waiting turns the event loop, so nothing posted to it
 * progresses between calls.
 */
#include "common/flow_fixture.h"

#include <poll.h>

#include <chrono>

#include "core/px_inventory.h"

namespace {

// Turns the loop until the monitor peer has bytes to read.
bool wait_readable(registry_fixture_t& f, int timeout_ms)
{
    // The poll has a zero timeout because a blocking one would stop the very loop that has to
    // produce the bytes.
    return f.run_until(
        [&] {
            pollfd p{f.peer.fd(), POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        },
        timeout_ms);
}

// Waits for a request of `tag` from the daemon, skipping statistics.
testing::AssertionResult expect_request(registry_fixture_t& f, qm::Pellax2MorvadMessage::MessageTag tag)
{
    // The 20 s bound the whole wait, while each turn waits at most 1 s for bytes, so a silent
    // daemon is noticed soon after the deadline.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!wait_readable(f, 1000))
            continue;
        qm::Pellax2MorvadMessage message;
        testing::AssertionResult got = f.peer.receive(message, 1000);
        if (!got)
            continue;  // a statistics frame was skipped
        // The first message received decides: another tag fails at once instead of being skipped,
        // so lookups must be answered in the order the daemon makes them.
        if (message.tag() == tag)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "unexpected monitor message " << message.ShortDebugString();
    }
    return testing::AssertionFailure() << "no request of tag " << tag;
}

} // namespace

// `f` is declared before `link`, so the inventory exists here and outlives the link that refers to
// it.
flow_fixture_t::flow_fixture_t(std::uint32_t uid)
    : link(new fake_flow_link_t(*f.inventory, uid))
{
}

void flow_fixture_t::configure(std::uint32_t rescan_interval, bool use_cloud)
{
    qm::PellaxConfig config = px_captured_config();
    config.set_debug_flow_scan(true);
    config.set_debug_client_ipc(true);
    config.set_max_cache_size(1000000);
    config.set_rescan_interval(rescan_interval);
    config.set_use_cloud(use_cloud);
    f.configure(config);
}

void flow_fixture_t::open(std::string const& engine_path, bool expect_ready)
{
    px::ClientMessage message;
    message.set_tag(px::ClientMessage::OPEN_FLOW);
    message.set_origin(qm::APP_PELLAX);
    message.set_pid(4242);
    link->cmds.open_flow(message);
    auto answer = px_morvad_message(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
    answer.set_socket_path(engine_path);
    answer_engine_lookup(answer);
    if (expect_ready) {
        ASSERT_TRUE(f.run_until([&] { return count(px::ServerMessage::FLOW_READY) > 0; }));
    }
}

void flow_fixture_t::answer_engine_lookup(qm::Morvad2PellaxMessage const& answer)
{
    // A failed ASSERT leaves only this function; the caller goes on.
    ASSERT_TRUE(expect_request(f, qm::Pellax2MorvadMessage::GET_KP_REQUEST));
    f.deliver(answer);
}

void flow_fixture_t::answer_cloud_lookup(std::string const& socket_path)
{
    ASSERT_TRUE(expect_request(f, qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    auto answer = px_morvad_message(qm::Morvad2PellaxMessage::GET_AURVEN_RESPONSE);
    answer.set_socket_path(socket_path);
    f.deliver(answer);
}

void flow_fixture_t::options(std::vector<px::FlowOptions> const& sets)
{
    px::ClientMessage message;
    message.set_tag(px::ClientMessage::FLOW_OPTIONS_NOTIFICATION);
    for (auto const& set : sets)
        *message.add_flow_options() = set;
    link->cmds.flow_options_notification(message);
}

void flow_fixture_t::events(std::vector<flow_event_t> const& list)
{
    px::ClientMessage message;
    message.set_tag(px::ClientMessage::FLOW_DATA_NOTIFICATION);
    for (auto const& e : list) {
        px::FlowPath* path = message.add_flow_path();
        path->set_path(e.path);
        path->set_option_set(e.option_set);
        // 0 is a real ask id, so only a negative one leaves the field unset.
        if (e.ask_id >= 0)
            path->set_ask_id(static_cast<std::uint32_t>(e.ask_id));
    }
    link->cmds.flow_data_notification(message);
}

bool flow_fixture_t::wait_answers(std::size_t n, int timeout_ms)
{
    // `n` is a running total: with 2 ids already answered, waiting for 3 more takes 5.
    return f.run_until([&] { return answered() >= n; }, timeout_ms);
}

std::string flow_fixture_t::answer(std::uint32_t ask_id) const
{
    std::string out;
    for (auto const& m : link->sent) {
        if (m.tag() != px::ServerMessage::FLOW_ANSWER)
            continue;
        // Repeats are kept: an id allowed in two messages gives "allow+allow", so comparing with
        // "allow" also proves a single answer.
        for (auto id : m.allow())
            if (id == ask_id)
                out += out.empty() ? "allow" : "+allow";
        for (auto id : m.deny())
            if (id == ask_id)
                out += out.empty() ? "deny" : "+deny";
    }
    return out;
}

std::size_t flow_fixture_t::answered() const
{
    std::size_t n = 0;
    for (auto const& m : link->sent)
        if (m.tag() == px::ServerMessage::FLOW_ANSWER)
            n += static_cast<std::size_t>(m.allow_size() + m.deny_size());
    return n;
}

std::vector<std::string> flow_fixture_t::tags() const
{
    std::vector<std::string> out;
    for (auto const& m : link->sent)
        out.push_back(px::ServerMessage::ServerMessageTag_Name(m.tag()));
    return out;
}

std::size_t flow_fixture_t::count(px::ServerMessage::ServerMessageTag tag) const
{
    std::size_t n = 0;
    for (auto const& m : link->sent)
        if (m.tag() == tag)
            ++n;
    return n;
}
