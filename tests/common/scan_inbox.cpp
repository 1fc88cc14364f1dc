/*
 * Gathers what a client link delivers into two parallel vectors, the message at index n of one and
 * its arrival time at index n of the other, and answers questions by walking the messages afresh
 * on each call. receive_until appends to both in step, and subscribe takes its marker answer off
 * both again, so the indexes stay matched. The working order is to subscribe, send a start
 * request, receive until a query such as has_state holds, and then read the reports.
 */
#include "common/scan_inbox.h"

#include <unistd.h>

#include <algorithm>

using S = px::ServerMessage;

std::vector<px::ScanInfo> scan_inbox_t::records(std::uint32_t task) const
{
    std::vector<px::ScanInfo> out;
    for (auto const& m : messages)
        if (m.tag() == S::SCAN_INFO_NOTIFICATION)
            for (auto const& i : m.info())
                if (i.task_id() == task)
                    out.push_back(i);
    return out;
}

std::vector<int> scan_inbox_t::states(std::uint32_t task) const
{
    std::vector<int> out;
    // Only neighbours are folded: records with states 1, 1, 2, 1 give 1, 2, 1, so a return to an
    // earlier state still shows.
    for (auto const& i : records(task))
        if (out.empty() || out.back() != i.state())
            out.push_back(i.state());
    return out;
}

bool scan_inbox_t::has_state(std::uint32_t task, px::ScanState state) const
{
    auto const r = records(task);
    return std::any_of(r.begin(), r.end(), [&](px::ScanInfo const& i) { return i.state() == state; });
}

std::vector<px::ScanInfoReport> scan_inbox_t::reports(std::uint32_t task) const
{
    std::vector<px::ScanInfoReport> out;
    for (auto const& i : records(task))
        for (auto const& r : i.report())
            out.push_back(r);
    return out;
}

std::chrono::steady_clock::time_point scan_inbox_t::report_time(std::string const& object) const
{
    for (std::size_t n = 0; n < messages.size(); ++n)
        for (auto const& i : messages[n].info())
            for (auto const& r : i.report())
                if (r.scanreport().object() == object)
                    return received_at[n];
    return {};
}

std::set<std::uint32_t> scan_inbox_t::tasks() const
{
    std::set<std::uint32_t> out;
    for (auto const& m : messages)
        for (auto const& i : m.info())
            out.insert(i.task_id());
    return out;
}

testing::AssertionResult scan_inbox_t::receive_until(client_peer_t& client, std::function<bool()> const& done,
                                                     int timeout_ms)
{
    // One deadline covers the whole wait. Each receive gets only what is left of it, so a stream
    // of unrelated messages cannot stretch the time.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the first receive, so messages already held can satisfy it
    // without reading the link.
    while (!done()) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions: with 0.4 ms left the count is 0 and the wait ends here.
        if (left.count() <= 0)
            return testing::AssertionFailure() << "time is up after " << messages.size() << " messages";
        S message;
        auto r = client.receive(message, static_cast<int>(left.count()));
        if (!r)
            return r;
        messages.push_back(message);
        received_at.push_back(std::chrono::steady_clock::now());
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult scan_inbox_t::subscribe(client_peer_t& client, px::ClientMessage const& request)
{
    client.send(request);
    client.send(px_client_message(px::ClientMessage::UNSUBSCRIBE_FROM_THREATS));
    auto r = receive_until(client, [&] { return !messages.empty() && messages.back().tag() == S::THREATS_ALARM; });
    if (!r)
        return r;
    // The condition looked at the last message only, so the alarm is the last element here;
    // whatever came before it stays for the queries.
    messages.pop_back();
    received_at.pop_back();
    return testing::AssertionSuccess();
}

px::ClientMessage px_subscribe_message(bool clean, bool threats, unsigned progress_ms, bool errors)
{
    px::ClientMessage m = px_client_message(px::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    m.mutable_info_options()->set_report_clean(clean);
    m.mutable_info_options()->set_report_threats(threats);
    m.mutable_info_options()->set_progress_interval_ms(progress_ms);
    // The field stays absent unless errors are wanted, while the three options above are written
    // even when false or 0.
    if (errors)
        m.mutable_info_options()->set_report_errors(true);
    return m;
}

px::ClientMessage px_start_message(std::uint32_t serial, std::string const& dir)
{
    px::ClientMessage m = px_client_message(px::ClientMessage::START_SCAN_REQUEST);
    m.set_serial(serial);
    px::ScanRequest* r = m.mutable_scan_request();
    r->add_included_path(dir);
    r->set_origin(qm::APP_MORVAD);
    r->set_origin_pid(static_cast<std::uint32_t>(::getpid()));
    return m;
}
