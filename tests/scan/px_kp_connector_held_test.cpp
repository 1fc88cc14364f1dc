// Requests for files the daemon holds open: a change on the way to the
// handed places fails none of them, an answer that is not the held file's
// own is asked again and never taken, "not found" for a held file sends it
// by a form that still reaches it, and nothing reaches the owner from
// inside its call into the connector. Also the words a link fails with.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "scan/px_kp_connector_fixture.h"

namespace kp_connector_test {

namespace {

// The paths the engine was handed for `serial`, in order.
std::vector<std::string> handed_for(kelpra_process_t const& engine, std::uint32_t serial)
{
    std::vector<std::string> paths;
    for (auto const& h : engine.handed())
        if (h.serial == serial)
            paths.push_back(h.path);
    return paths;
}

bool starts_with(std::string const& text, std::string const& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// Sets a static for one test.
template <class T>
class set_for_test_t
{
public:
    set_for_test_t(T& place, T value) : place_(place), was_(place) { place_ = value; }
    ~set_for_test_t() { place_ = was_; }
    set_for_test_t(set_for_test_t const&) = delete;
    set_for_test_t& operator=(set_for_test_t const&) = delete;

private:
    T& place_;
    T const was_;
};

std::vector<event_t> events_of(recorder_t const& owner, std::uint32_t serial)
{
    std::vector<event_t> found;
    for (auto const& e : owner.events)
        if (e.serial == serial && (e.kind == event_t::REPORT || e.kind == event_t::GIVEN_UP))
            found.push_back(e);
    return found;
}

} // namespace

// The places are being looked at again (a directory on the way changed)
// while a request needs them: it goes by /proc's form, probed then, or,
// where the engine opens the binding alone, waits until they are known
// again; only a wait past its bound fails the link, saying why.
TEST_F(KpConnector, AChangeOnTheWayToTheHandedPlacesFailsNoRequest)
{
    handed_places_t places;
    ASSERT_TRUE(places.made()) << places.why();
    set_for_test_t<std::chrono::milliseconds> wait(px_kp_connector_t::places_wait, 300ms);
    struct row_t
    {
        char const* name;
        char const* rules;
        bool known_again;
        bool by_proc;
    };
    row_t const rows[] = {
        {"the engine opens /proc's form too", "", false, true},
        {"the engine opens the binding alone, known again", "hidden /proc/*\n", true, false},
        {"the engine opens the binding alone, not known again in time", "hidden /proc/*\n", false, false},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        kelpra_options_t options;
        options.rules = row.rules;
        kelpra_process_t engine(options);
        auto const first = held_file(write_file(engine, "first", "clean"));
        auto const infected = held_file(write_file(engine, "infected", kelpra_process_t::test_string()));
        recorder_t owner;
        auto c = connect(engine, owner);
        owner.call([&] { c->scan_held(1, first, kp::MEDIUM); });
        ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 1; })) << engine.log();
        EXPECT_EQ(std::vector<std::string>{places.fd_path(first->fd.get())}, handed_for(engine, 1));

        places.unsure();
        owner.call([&] { c->scan_held(2, infected, kp::MEDIUM); });
        if (row.known_again) {
            // The /proc form found closed, the request waits for the places.
            ASSERT_TRUE(run_until([&] {
                for (auto const& line : log->lines())
                    if (line.find("probe \"/proc/") != std::string::npos && line.find("not reached") != std::string::npos)
                        return true;
                return false;
            })) << engine.log();
            EXPECT_TRUE(handed_for(engine, 2).empty());
            places.look_again();
        }
        ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 2 || owner.count(event_t::LINK_ERROR) == 1; }))
            << engine.log();
        if (!row.by_proc && !row.known_again) {
            ASSERT_EQ(1u, owner.count(event_t::LINK_ERROR));
            EXPECT_EQ(qm::EC_NO_KELPRA, nb_error_code_to_proto_error(owner.events.back().ec));
            EXPECT_TRUE(starts_with(owner.events.back().ec.message(),
                                    "the daemon's handed places have been reached by no path for 1 s"))
                << owner.events.back().ec.message();
            EXPECT_TRUE(handed_for(engine, 2).empty());
        } else {
            EXPECT_EQ(0u, owner.count(event_t::LINK_ERROR));
            auto const answered = events_of(owner, 2);
            ASSERT_EQ(1u, answered.size());
            EXPECT_EQ(infected->path, answered[0].report.object());
            EXPECT_EQ(1, answered[0].report.virus_size());
            auto const paths = handed_for(engine, 2);
            ASSERT_EQ(1u, paths.size());
            if (row.by_proc)
                EXPECT_TRUE(starts_with(paths[0], "/proc/")) << paths[0];
            else
                EXPECT_EQ(places.fd_path(infected->fd.get()), paths[0]);
        }
        c->close();
        places.look_again();
    }
}

// An answer is the held file's only when it names the path handed, with the
// file's size, and the places it went through have not moved meanwhile:
// any other is asked again, the file's size taken again; one that never
// shows the file ends in an error for it, never in another file's verdict.
TEST_F(KpConnector, AnAnswerThatIsNotTheHeldFilesOwnIsAskedAgainAndNeverTaken)
{
    handed_places_t places;
    ASSERT_TRUE(places.made()) << places.why();
    enum change_t { places_moved, file_grew, other_size, no_size };
    struct row_t
    {
        char const* name;
        change_t change;
        char const* rules;
    };
    row_t const rows[] = {
        {"the handed places moved while it was at the engine", places_moved, "delay *infected 1500\n"},
        {"the file grew after it was opened", file_grew, ""},
        {"the engine gives a size of its own", other_size, "size *infected 1\n"},
        {"the engine gives no size", no_size, "size *infected none\n"},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        kelpra_options_t options;
        options.rules = row.rules;
        kelpra_process_t engine(options);
        std::string const path = write_file(engine, "infected", kelpra_process_t::test_string());
        auto const infected = held_file(path);
        if (row.change == file_grew)
            std::ofstream(path, std::ios::app) << "more";
        recorder_t owner;
        auto c = connect(engine, owner);
        owner.call([&] { c->scan_held(1, infected, kp::MEDIUM); });
        if (row.change == places_moved) {
            ASSERT_TRUE(run_until([&] { return !handed_for(engine, 1).empty(); })) << engine.log();
            places.unsure();
            places.look_again();
        }
        ASSERT_TRUE(run_until([&] { return !events_of(owner, 1).empty(); }, 60s)) << engine.log();
        EXPECT_EQ(0u, owner.count(event_t::LINK_ERROR));
        auto const answered = events_of(owner, 1);
        ASSERT_EQ(1u, answered.size());
        qm::ScanReport const& report = answered[0].report;
        EXPECT_EQ(path, report.object());
        auto const sent = handed_for(engine, 1);
        for (auto const& one : sent)
            EXPECT_EQ(places.fd_path(infected->fd.get()), one);
        if (row.change == places_moved || row.change == file_grew) {
            EXPECT_EQ(2u, sent.size());
            EXPECT_EQ(1, report.virus_size()) << report.ShortDebugString();
            EXPECT_FALSE(report.has_error()) << report.ShortDebugString();
            c->close();
            continue;
        }
        EXPECT_EQ(px_kp_connector_t::max_sends, sent.size());
        EXPECT_EQ(0, report.virus_size()) << report.ShortDebugString();
        EXPECT_EQ(qm::KP_READ_ERROR, report.error()) << report.ShortDebugString();
        auto const warnings = warnings_of(c.get());
        ASSERT_EQ(1u, warnings.size());
        EXPECT_NE(std::string::npos, warnings[0].find("none of the engine's 3 answers was that of the file handed"))
            << warnings[0];
        // The link serves on.
        owner.call([&] { c->scan_held(2, held_file(write_file(engine, "clean", "clean")), kp::MEDIUM); });
        ASSERT_TRUE(run_until([&] { return !events_of(owner, 2).empty(); })) << engine.log();
        EXPECT_FALSE(events_of(owner, 2)[0].report.has_error());
        c->close();
    }
}

// "File not found" for a file the daemon holds is no verdict: the forms are
// probed again and the request goes by one that has not failed it; with none
// left, the link fails saying the engine does not find what it is handed,
// never with the file's "File not found".
TEST_F(KpConnector, NotFoundForAHeldFileGoesByAnotherFormOrFailsTheLinkWithTheTrueReason)
{
    handed_places_t places;
    ASSERT_TRUE(places.made()) << places.why();
    scratch_dir_t files("kp-held");
    std::string const path = files.path() + "/infected";
    std::ofstream(path) << kelpra_process_t::test_string();
    auto const infected = held_file(path);
    std::string const fd = std::to_string(infected->fd.get());
    std::string const by_binding = "hidden */.pellax-handed/fd/" + fd + "\n";
    struct row_t
    {
        char const* name;
        std::string rules;
        bool found;
    };
    row_t const rows[] = {
        {"not found by the binding", by_binding, true},
        {"not found by either form", by_binding + "hidden /proc/*/fd/" + fd + "\n", false},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        kelpra_options_t options;
        options.rules = row.rules;
        kelpra_process_t engine(options);
        recorder_t owner;
        auto c = connect(engine, owner);
        owner.call([&] { c->scan_held(1, infected, kp::MEDIUM); });
        ASSERT_TRUE(run_until([&] { return !events_of(owner, 1).empty() || owner.count(event_t::LINK_ERROR) != 0; }))
            << engine.log();
        auto const sent = handed_for(engine, 1);
        ASSERT_LE(1u, sent.size());
        EXPECT_EQ(places.fd_path(infected->fd.get()), sent[0]);
        if (row.found) {
            ASSERT_EQ(2u, sent.size());
            EXPECT_TRUE(starts_with(sent[1], "/proc/")) << sent[1];
            auto const answered = events_of(owner, 1);
            ASSERT_EQ(1u, answered.size());
            EXPECT_EQ(path, answered[0].report.object());
            EXPECT_EQ(1, answered[0].report.virus_size());
            EXPECT_EQ(0u, owner.count(event_t::LINK_ERROR));
        } else {
            EXPECT_TRUE(events_of(owner, 1).empty()) << "no \"File not found\" for the file";
            ASSERT_EQ(1u, owner.count(event_t::LINK_ERROR));
            EXPECT_EQ(qm::EC_NO_KELPRA, nb_error_code_to_proto_error(owner.events.back().ec));
            EXPECT_TRUE(starts_with(owner.events.back().ec.message(),
                                    "the scanning engine does not find the files the daemon hands it"))
                << owner.events.back().ec.message();
            EXPECT_TRUE(has_line("Error: Kelpra: " + owner.events.back().ec.message() + "; every scan through it fails"));
        }
        c->close();
    }
}

// What a link fails with says what happened: a probe the engine left
// unanswered, one answered without the size that proves it, an engine that
// cannot be connected to.
TEST_F(KpConnector, ALinkThatCannotServeSaysWhy)
{
    set_for_test_t<std::uint32_t> timeout(px_kp_probe_t::scan_timeout_ms, 100);
    set_for_test_t<std::chrono::milliseconds> grace(px_kp_connector_t::answer_grace, 200ms);
    struct probe_row_t
    {
        char const* rules;
        char const* said;
    };
    probe_row_t const probes[] = {
        {"delay /memfd:* 600000\n", "the scanning engine left the probe of what it reaches unanswered for 1 s"},
        {"size /memfd:* none\n", "the scanning engine cannot see the daemon's files"},
    };
    for (probe_row_t const& row : probes) {
        SCOPED_TRACE(row.rules);
        kelpra_options_t options;
        options.rules = row.rules;
        kelpra_process_t engine(options);
        recorder_t owner;
        auto c = connect(engine, owner);
        owner.call([&] { c->scan_held(1, held_file(write_file(engine, "f", "clean"))); });
        ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; })) << engine.log();
        EXPECT_EQ(qm::EC_NO_KELPRA, nb_error_code_to_proto_error(owner.events.back().ec));
        EXPECT_TRUE(starts_with(owner.events.back().ec.message(), row.said)) << owner.events.back().ec.message();
        EXPECT_EQ(0u, owner.count(event_t::REPORT));
    }

    scratch_dir_t dir("kp-connect");
    // A socket file nobody listens on any more.
    std::string const left = dir.path() + "/left.sock";
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, left.c_str());
        int const s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address)) << std::strerror(errno);
        ::close(s);
    }
    struct connect_row_t
    {
        std::string path;
        int why;
    };
    connect_row_t const connects[] = {
        {dir.path() + "/none.sock", ENOENT},
        {left, ECONNREFUSED},
        {"/" + std::string(120, 'p'), ENAMETOOLONG},
    };
    for (connect_row_t const& row : connects) {
        SCOPED_TRACE(row.path);
        try {
            px_kp_connector_t::create(io, row.path);
            ADD_FAILURE() << "connected";
        } catch (std::exception const& e) {
            boost::system::error_code const ec = px_kp_connector_t::connect_error(e);
            EXPECT_EQ(qm::EC_UNEXPECTED_ERROR, nb_error_code_to_proto_error(ec));
            EXPECT_EQ("the scanning engine cannot be connected to: " + std::string(std::strerror(row.why)), ec.message());
        }
    }
}

} // namespace kp_connector_test
