/*
 * Checks how path prefixes choose the operation handler of a client link, and how a request on
 * that handler is completed. Two fake links turn outgoing requests into text lines, and the tests
 * play the client by calling the on_..._response methods with the serial seen there. A request
 * ends through its response, through unregister, or through the wait limit. The last needs io_ to
 * run, as does a request made after unregister; responses and unregister call back directly.
 */
#include "threats/px_op_handler_registry.h"

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/run_until.h"
#include "framework/nb_error.h"

namespace {

using paths_t = px_op_handler_t::paths_t;

// A client link that records what it would send.
class recording_link_t : public px_op_handler_t::delegate_t
{
public:
    explicit recording_link_t(std::string name) : name_(std::move(name)) {}

    // The serial is part of the recorded text because a response has to name it to reach its
    // request.
    void handle_cure_request(std::uint32_t serial, std::string const& path) override
    {
        sent.push_back("cure " + std::to_string(serial) + " " + path);
    }
    void handle_quarantine_request(std::uint32_t serial, qm::QEntry qentry) override
    {
        sent.push_back("quarantine " + std::to_string(serial) + " " + qentry.restore_path());
    }
    void handle_delete_request(std::uint32_t serial, std::string const& path, qm::FileStat stat) override
    {
        sent.push_back("delete " + std::to_string(serial) + " " + path + " " + std::to_string(stat.dev()) + ":"
                       + std::to_string(stat.ino()));
    }
    void handle_restore_qentry_request(std::uint32_t serial, qm::QEntry, std::string const& restore_path,
                                       qm::FileStat) override
    {
        sent.push_back("restore " + std::to_string(serial) + " " + restore_path);
    }
    // Only the sizes of the two lists are recorded: one site path and no qpath gives "1/0" after
    // the serial.
    void handle_discovery_request(std::uint32_t serial, paths_t const& site, paths_t const& qpath) override
    {
        sent.push_back("discovery " + std::to_string(serial) + " " + std::to_string(site.size()) + "/"
                       + std::to_string(qpath.size()));
    }
    void handle_update_qentry_request(std::uint32_t serial, qm::QEntry) override
    {
        sent.push_back("update " + std::to_string(serial));
    }
    std::string const& handler_name() const override { return name_; }

    std::vector<std::string> sent;

private:
    std::string name_;
};

// Quarantine cannot be switched on here, so lookups for it find nothing even where a prefix covers
// the path.
px::Handlers flags(bool cure, bool del = false, bool discovery = false)
{
    px::Handlers h;
    h.set_cure(cure);
    h.set_delete_(del);
    h.set_discovery(discovery);
    return h;
}

// What one callback received.
struct outcome_t
{
    // Tells a request still pending from one completed without an error, since both leave `error`
    // without a code.
    bool called = false;
    qm::Error error;
    std::string detail;
};

class OpHandlerRegistry : public testing::Test
{
protected:
    // The callback keeps a reference, so `out` must still exist when the request completes.
    px_op_handler_t::report_callback_t on_cure(outcome_t& out)
    {
        return [&out](qm::Error const& e, qm::ScanReport const& r) {
            out = {true, e, r.object()};
        };
    }
    px_op_handler_t::error_callback_t on_error(outcome_t& out)
    {
        return [&out](qm::Error const& e) { out = {true, e, ""}; };
    }

    // Declared before registry_, which is constructed from it.
    boost::asio::io_context io_;
    // 200 ms is the wait limit for an answer. The warning text expected in the wait limit test
    // contains this number, so change both together.
    px_op_handler_registry_t registry_{io_, std::chrono::milliseconds(200)};
    recording_link_t a_{"Client 0xa"};
    recording_link_t b_{"Client 0xb"};
};

} // namespace

TEST_F(OpHandlerRegistry, LongestCoveringPrefixChoosesTheHandler)
{
    auto const data = registry_.register_handlers(a_, flags(false, true), {"/data"});
    auto const users = registry_.register_handlers(b_, flags(false, true), {"/data/users/", "/p/h"});
    struct case_t
    {
        char const* path;
        std::shared_ptr<px_op_handler_t> expected;
    };
    // "/data/users/x" lies under both "/data" and "/data/users/", and the longer one wins.
    // "/database/x" merely starts with the same characters: a prefix has to end at a path
    // component.
    case_t const cases[] = {
        {"/data/users/x", users},
        {"/data/other", data},
        {"/database/x", nullptr},
        {"/data", nullptr},          // the prefix itself is not covered
        {"/p/h/f", users},
        {"/p/hx", nullptr},          // next to the prefix
        {"/p/hx/f", nullptr},
        {"/P/h/f", nullptr},         // case counts
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.expected, registry_.find_delete_handler(c.path));
        EXPECT_EQ(nullptr, registry_.find_cure_handler(c.path)) << "no entry has the cure flag";
    }
}

TEST_F(OpHandlerRegistry, LaterOfEquallyLongPrefixesWinsUntilItGoes)
{
    // A trailing slash does not count towards the length. If it did, "/srv/" with 5 characters
    // would beat "/srv" with 4, and `first` would be found.
    auto const first = registry_.register_handlers(a_, flags(true), {"/srv/"});
    auto const second = registry_.register_handlers(b_, flags(true), {"/srv"});
    EXPECT_EQ(second, registry_.find_cure_handler("/srv/f"));
    // The earlier entry stayed registered while it was hidden, so it takes over as soon as the
    // later one goes.
    registry_.unregister(second, qm::make_error_code(qm::EC_LINK_DISCONNECTED));
    EXPECT_EQ(first, registry_.find_cure_handler("/srv/f"));
}

TEST_F(OpHandlerRegistry, NoPrefixesCoverEveryAbsolutePath)
{
    auto const all = registry_.register_handlers(a_, flags(true, false, true), {});
    EXPECT_EQ(all, registry_.find_cure_handler("/any/where"));
    // An empty prefix list still requires a leading slash.
    EXPECT_EQ(nullptr, registry_.find_cure_handler("relative"));
    EXPECT_EQ(nullptr, registry_.find_quarantine_handler("/any/where"));
    EXPECT_EQ(std::vector<std::shared_ptr<px_op_handler_t>>{all}, registry_.discovery_handlers());
}

TEST_F(OpHandlerRegistry, UpdateKeepsThePlaceAndThePendingRequests)
{
    auto const first = registry_.register_handlers(a_, flags(true), {"/x"});
    auto const second = registry_.register_handlers(b_, flags(true), {"/x"});
    outcome_t out;
    first->async_cure("/x/f", on_cure(out));
    // If the update removed and re-added the entry, `first` would become the later of the two for
    // "/x" and win the lookup below.
    registry_.update_handlers(first, flags(true), {"/x", "/y"});
    EXPECT_EQ(second, registry_.find_cure_handler("/x/f")) << "the entry kept its place before the second";
    EXPECT_EQ(first, registry_.find_cure_handler("/y/f"));
    qm::ScanReport report;
    report.set_object("/x/f");
    report.set_cured(true);
    // Serial 1 was issued before the update and is still accepted after it; a false error code
    // means success.
    EXPECT_FALSE(first->on_cure_response(1, report));
    EXPECT_TRUE(out.called);
    EXPECT_EQ("/x/f", out.detail);
    EXPECT_FALSE(out.error.has_code());
}

TEST_F(OpHandlerRegistry, ResponsesCompleteOnlyTheirKind)
{
    auto const h = registry_.register_handlers(a_, flags(true, true), {"/"});
    outcome_t cure, del;
    h->async_cure("/f", on_cure(cure));
    h->async_delete("/g", 7, 9, on_error(del));
    // Both kinds draw from one serial sequence per handler, so a serial alone identifies a
    // request.
    EXPECT_EQ((std::vector<std::string>{"cure 1 /f", "delete 2 /g 7:9"}), a_.sent);

    qm::Error refused;
    refused.set_code(qm::EC_PERMISSION_DENIED);
    // Serial 1 is pending but is a cure, so a delete response for it is rejected just like the
    // unknown serial 3 below.
    EXPECT_EQ(qm::make_error_code(qm::EC_INVALID_ARGUMENT), h->on_delete_response(1, refused));
    EXPECT_FALSE(cure.called) << "the cure stays pending";
    EXPECT_EQ(qm::make_error_code(qm::EC_INVALID_ARGUMENT), h->on_delete_response(3, refused));
    // The error-only kinds share one: a restore answer completes the delete.
    EXPECT_FALSE(h->on_restore_qentry_response(2, refused));
    // The refusal is the client's result, not a fault in the response: the method returns no error
    // and the callback receives the code.
    EXPECT_TRUE(del.called);
    EXPECT_EQ(qm::EC_PERMISSION_DENIED, del.error.code());
    EXPECT_EQ(qm::make_error_code(qm::EC_INVALID_ARGUMENT), h->on_delete_response(2, refused)) << "answered once";
}

TEST_F(OpHandlerRegistry, UnregisterFailsThePendingAndLaterRequests)
{
    auto const h = registry_.register_handlers(a_, flags(true, true, true), {"/"});
    // Shared by the three callbacks, so that it also shows the order between them.
    std::vector<std::string> order;
    h->async_cure("/a", [&](qm::Error const& e, qm::ScanReport const& r) {
        order.push_back("cure " + std::to_string(e.code()) + " " + e.what() + " [" + r.object() + "]");
    });
    h->async_delete("/b", 1, 2, [&](qm::Error const& e) { order.push_back("delete " + std::to_string(e.code())); });
    h->async_discovery({"/s"}, {}, [&](qm::Error const& e, paths_t const& p) {
        order.push_back("discovery " + std::to_string(e.code()) + " " + std::to_string(p.size()));
    });
    // io_ has not run at this point, so the entries checked next can only come from callbacks made
    // inside this call.
    registry_.unregister(h, qm::make_error_code(qm::EC_LINK_DISCONNECTED));
    EXPECT_EQ((std::vector<std::string>{"cure 6 Link disconnected []", "delete 6", "discovery 6 0"}), order)
        << "at once, in serial order";
    EXPECT_EQ(nullptr, registry_.find_cure_handler("/a"));
    EXPECT_TRUE(registry_.discovery_handlers().empty());

    // Drops the three requests sent before, leaving the final check to see only what the late cure
    // sends.
    a_.sent.clear();
    outcome_t late;
    h->async_cure("/c", on_cure(late));
    EXPECT_FALSE(late.called) << "posted, never inside the call";
    io_.run();
    EXPECT_TRUE(late.called);
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, late.error.code());
    EXPECT_TRUE(a_.sent.empty()) << "nothing is sent for a cancelled handler";
}

TEST_F(OpHandlerRegistry, AnUnansweredRequestIsCancelledAfterTheWaitLimit)
{
    scoped_log_capture_t capture;
    auto const h = registry_.register_handlers(a_, flags(true), {"/p/h"});
    outcome_t slow, quick;
    h->async_cure("/p/h/slow", on_cure(slow));
    // The limit can only take effect while io_ runs; ten seconds is just the ceiling for the wait.
    ASSERT_TRUE(px_run_until(io_, [&] { return slow.called; }, std::chrono::seconds(10)));
    qm::Error expected;
    // Built through the same conversion as the error under test, so the system's wording for
    // ECANCELED need not be spelled out.
    nb_set_error_from_code(expected, boost::system::error_code(ECANCELED, boost::system::system_category()));
    EXPECT_EQ(qm::EC_UNEXPECTED_ERROR, slow.error.code()) << slow.error.ShortDebugString();
    EXPECT_EQ(expected.what(), slow.error.what());
    EXPECT_EQ((std::vector<std::string>{
                  "Client 0xa: request 1 to the operation handler unanswered after 200 ms: cancelled"}),
              capture.log().texts(NB_LOG_WARNING));

    // The late answer is ignored; the link keeps working.
    EXPECT_FALSE(h->on_cure_response(1, qm::ScanReport()));
    // A timed-out serial is remembered for one late answer, accepted without error. That answer
    // uses it up, so the second gets the error of an unknown serial.
    EXPECT_EQ(qm::make_error_code(qm::EC_INVALID_ARGUMENT), h->on_cure_response(1, qm::ScanReport()));
    h->async_cure("/p/h/quick", on_cure(quick));
    qm::ScanReport report;
    report.set_object("/p/h/quick");
    // The new request has serial 2: the number of the cancelled one is not reused.
    EXPECT_FALSE(h->on_cure_response(2, report));
    EXPECT_TRUE(quick.called);
    EXPECT_FALSE(quick.error.has_code());
}
