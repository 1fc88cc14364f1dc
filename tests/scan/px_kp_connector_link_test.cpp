// The engine connector when the engine does not answer a request or the link
// is lost: what the owner hears, and what it no longer hears once it closed.
#include <poll.h>

#include <memory>
#include <regex>

#include "common/local_listener.h"
#include "scan/px_kp_connector_fixture.h"

namespace kp_connector_test {

namespace {

// --- Requests the engine does not answer -------------------------------------

// Sets the connectors' answer grace for one test.
class scoped_answer_grace_t
{
public:
    explicit scoped_answer_grace_t(std::chrono::milliseconds grace)
        : saved_(px_kp_connector_t::answer_grace)
    {
        px_kp_connector_t::answer_grace = grace;
    }
    ~scoped_answer_grace_t() { px_kp_connector_t::answer_grace = saved_; }

private:
    std::chrono::milliseconds const saved_;
};

TEST_F(KpConnector, UnansweredRequestsAreGivenUpAndResultsOfNoRequestDropped)
{
    EXPECT_EQ(30s, px_kp_connector_t::answer_grace) << "the daemon's grace";
    scoped_answer_grace_t const grace(100ms);
    kelpra_options_t options;
    options.rules = "stray */stray-*\ndelay */late 2000\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    // With a scan time-out the limit is that plus the grace; without one,
    // ten graces.
    c->mutable_file_request().set_scan_timeout_ms(100);
    c->scan_file(1, "/srv/stray-a", kp::MEDIUM);
    c->scan_file(4, "/srv/late", kp::MEDIUM);
    c->mutable_file_request().set_scan_timeout_ms(0);
    c->scan_file(2, "/srv/stray-b", kp::MEDIUM);
    c->scan_file(3, "/srv/fine", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::GIVEN_UP) == 3; }));
    // The late answer to a request given up is dropped like a stray one.
    ASSERT_TRUE(run_until([&] { return engine.journal().size() == 4; }));
    run_for(2500ms);

    std::vector<std::pair<event_t::kind_t, std::uint32_t>> seen;
    for (auto const& e : owner.events)
        seen.emplace_back(e.kind, e.serial);
    std::vector<std::pair<event_t::kind_t, std::uint32_t>> const expected = {
        {event_t::REPORT, 3}, {event_t::GIVEN_UP, 1}, {event_t::GIVEN_UP, 4}, {event_t::GIVEN_UP, 2}};
    EXPECT_EQ(expected, seen);
    EXPECT_TRUE(c->is_open());
    std::vector<std::string> const warnings = warnings_of(c.get());
    ASSERT_EQ(4u, warnings.size()) << ::testing::PrintToString(warnings);
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(),
                            "Result with serial " + std::to_string(0x80000001u)
                                + " answers no request in flight: dropped (later ones without a line)"));
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), "No result for request 1 within 200 ms: given up"));
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), "No result for request 4 within 200 ms: given up"));
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), "No result for request 2 within 1000 ms: given up"));

    // A serial given up may be asked again, and its answer counts.
    c->scan_file(1, "/srv/fine", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 2; }));
    EXPECT_EQ(1u, owner.events.back().serial);
}

// --- Losing the link --------------------------------------------------------

TEST_F(KpConnector, EngineClosingTheLinkIsReportedOnce)
{
    kelpra_options_t options;
    options.rules = "close */close-me\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/srv/close-me", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; }));
    EXPECT_EQ(qm::make_error_code(qm::EC_LINK_DISCONNECTED), owner.events.back().ec);
    EXPECT_FALSE(c->is_open());
    EXPECT_EQ(std::vector<std::string>{"Link disconnected"}, warnings_of(c.get()));

    // Later requests are dropped without a word.
    EXPECT_NO_THROW(c->scan_file(2, "/srv/later", kp::MEDIUM));
    EXPECT_NO_THROW(c->scan_file("/srv/later", kp::MEDIUM));
    run_for(300ms);
    EXPECT_EQ(1u, owner.events.size());
    EXPECT_EQ(1u, engine.journal().size());
    EXPECT_EQ(1u, warnings_of(c.get()).size());

    // The line names the link by a number of its own, never by where it
    // lives in memory.
    recorder_t other_owner;
    auto other = connect(engine, other_owner);
    EXPECT_NE(c->log_prefix(), other->log_prefix());
    for (auto const* link : {c.get(), other.get()})
        EXPECT_TRUE(std::regex_match(link->log_prefix(), std::regex("Kelpra 0x[0-9a-f]+: "))) << link->log_prefix();
    for (auto const& line : log->lines())
        EXPECT_EQ(std::string::npos, line.find(connector_address(c.get()))) << line;
}

// An engine that ends with a request still unread on its side is seen as a
// reset rather than an end of stream: it is the same lost link, and the
// Warning keeps what the system said.
TEST_F(KpConnector, EngineEndingWithRequestsUnreadIsALostLink)
{
    struct case_t
    {
        char const* name;
        bool accepted;  // else the engine ends with the link still in its backlog
    };
    for (case_t const c : {case_t{"accepted, request unread", true}, case_t{"never accepted", false}}) {
        SCOPED_TRACE(c.name);
        // A link of this round may take the address of the last one.
        log = std::make_shared<kp_connector_test::capture_log_t>();
        nb_log_set_sink(log);
        auto engine = std::make_unique<local_listener_t>("kp-reset", "kelpra.sock");
        recorder_t owner;
        auto link = px_kp_connector_t::create(io, engine->path());
        link->set_delegate(&owner);
        int const peer = c.accepted ? engine->accept() : -1;
        link->scan_file(1, "/srv/a", kp::MEDIUM);
        if (c.accepted) {
            ASSERT_LE(0, peer) << std::strerror(errno);
            ASSERT_TRUE(run_until([&] {
                pollfd p{peer, POLLIN, 0};
                return ::poll(&p, 1, 0) == 1;
            }));
            ::close(peer);
        }
        engine.reset();
        ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; }));
        EXPECT_EQ(qm::make_error_code(qm::EC_LINK_DISCONNECTED), owner.events.back().ec);
        EXPECT_FALSE(link->is_open());
        auto const warnings = warnings_of(link.get());
        ASSERT_EQ(1u, warnings.size());
        EXPECT_TRUE(warnings[0] == "Connection reset by peer" || warnings[0] == "Broken pipe") << warnings[0];
    }
}

TEST_F(KpConnector, MalformedAnswerEndsThatLinkOnly)
{
    kelpra_options_t options;
    options.rules = "malformed */bad-answer\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/srv/bad-answer", kp::MEDIUM);
    // Nothing leaves the event loop: run_until would rethrow it.
    ASSERT_NO_THROW(ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; })));
    EXPECT_EQ(1u, owner.events.size());
    EXPECT_EQ(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT), owner.events.back().ec);
    EXPECT_FALSE(c->is_open());
    EXPECT_EQ(std::vector<std::string>{"Invalid IPC message format [qm.Error:8]"}, warnings_of(c.get()));

    // Another link to the same engine goes on working.
    recorder_t next_owner;
    auto next = connect(engine, next_owner);
    next->scan_file(2, "/srv/fine", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return next_owner.count(event_t::REPORT) == 1; }));
    run_for(100ms);
    EXPECT_EQ(1u, owner.events.size());
}

TEST_F(KpConnector, OwnerClosingHearsNothingMore)
{
    kelpra_options_t options;
    options.delay_ms = 150;
    kelpra_process_t engine(options);

    // Closed right after the request.
    recorder_t owner;
    auto c = connect(engine, owner);
    c->scan_file(1, "/srv/a", kp::MEDIUM);
    c->close();

    // Closed, and released, from inside the first answer.
    recorder_t inner_owner;
    auto inner = connect(engine, inner_owner);
    std::weak_ptr<px_kp_connector_t> watch = inner;
    inner_owner.then = [&](event_t const&) {
        inner->close();
        inner.reset();
    };
    inner->scan_file(1, "/srv/b", kp::MEDIUM);
    inner->scan_file(2, "/srv/c", kp::MEDIUM);

    ASSERT_TRUE(run_until([&] { return inner_owner.events.size() == 1; }));
    run_for(500ms);
    EXPECT_TRUE(owner.events.empty());
    EXPECT_EQ(1u, inner_owner.events.size());
    EXPECT_EQ(event_t::REPORT, inner_owner.events[0].kind);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(warnings_of(c.get()).empty());
}

} // namespace

} // namespace kp_connector_test
