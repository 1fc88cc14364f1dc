// The probe of what the engine reaches: a held file goes out only after it,
// named by a form the engine was seen to open, and behind it the requests
// made meanwhile keep their order; an engine that opens no form of the
// daemon's fails the link with a reason that says so, never "File not found".
// (This process has no handed places but where a test makes them: the
// forms tried are /proc's.) The handed place a link probes for cures is
// bound and taken back on a worker, whatever becomes of the link meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include "framework/nb_thread_census.h"
#include "scan/px_kp_connector_fixture.h"

namespace kp_connector_test {

namespace {

std::string proc_fd(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

std::set<std::string> const only_descriptors{"fd"};

} // namespace

TEST_F(KpConnector, AHeldFileGoesAfterTheProbeByTheFormTheEngineOpensAndLaterRequestsKeepTheirOrder)
{
    kelpra_process_t engine;
    std::string const infected = write_file(engine, "infected", kelpra_process_t::test_string());
    std::string const clean = write_file(engine, "clean", "clean");
    auto const file = held_file(infected);
    int const held = file->fd.get();
    recorder_t owner;
    auto c = connect(engine, owner);
    EXPECT_EQ("", c->descriptor_path(held)) << "nothing is known before the probe";
    owner.call([&] {
        c->scan_held(7, file, kp::MEDIUM);
        c->scan_file(8, clean);
    });
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 2; })) << engine.log();

    auto const all = engine.probes_too();
    ASSERT_EQ(3u, all.size());
    EXPECT_TRUE(kelpra_process_t::is_probe(all[0].request.serial()));
    // The journal names what a descriptor resolves to: the daemon's own
    // memory file, then the held file.
    EXPECT_EQ(0u, all[0].request.scan_file_request().path().rfind("/memfd:pellax-engine-probe", 0))
        << all[0].request.ShortDebugString();
    EXPECT_FALSE(all[0].request.scan_file_request().cure());
    EXPECT_EQ(7u, all[1].request.serial());
    EXPECT_EQ(infected, all[1].request.scan_file_request().path());
    EXPECT_EQ(kp::MEDIUM, all[1].request.priority());
    EXPECT_EQ(8u, all[2].request.serial());
    EXPECT_EQ(clean, all[2].request.scan_file_request().path());

    // The probe's answer goes to nobody; the owner hears of its own only,
    // named by the file's path.
    ASSERT_EQ(7u, owner.events[0].serial);
    EXPECT_EQ(1, owner.events[0].report.virus_size());
    EXPECT_EQ(infected, owner.events[0].report.object());
    EXPECT_EQ(8u, owner.events[1].serial);
    EXPECT_EQ(proc_fd(held), c->descriptor_path(held));

    // Probed once per link: a later held file goes at once.
    c->scan_held(9, file);
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 3; }));
    EXPECT_EQ(4u, engine.probes_too().size());
    c->close();
}

TEST_F(KpConnector, AnEngineThatOpensNoFormOfTheDaemonsFailsTheLinkWithThePlainReasonAndTheErrorOnce)
{
    {
        // An engine that opens the daemon's descriptors: what was told of
        // one that does not is told again.
        kelpra_process_t seeing;
        recorder_t owner;
        auto c = connect(seeing, owner);
        c->scan_held(1, held_file(write_file(seeing, "f", "clean")));
        ASSERT_TRUE(run_until([&] { return owner.count(event_t::REPORT) == 1; })) << seeing.log();
        c->close();
    }
    // Every descriptor of the daemon's is "not found" for this engine, as
    // for one in another pid namespace with a /proc of its own.
    kelpra_options_t options;
    options.rules = "error /memfd:* KP_FILE_NOT_FOUND\n";
    kelpra_process_t engine(options);
    auto const held = held_file(write_file(engine, "f", kelpra_process_t::test_string()));
    for (int link = 0; link < 2; ++link) {
        SCOPED_TRACE(link);
        recorder_t owner;
        auto c = connect(engine, owner);
        owner.call([&] { c->scan_held(1, held); });
        ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; })) << engine.log();
        EXPECT_EQ(0u, owner.count(event_t::REPORT));
        EXPECT_EQ(qm::EC_NO_KELPRA, nb_error_code_to_proto_error(owner.events[0].ec));
        EXPECT_EQ(0u, owner.events[0].ec.message().rfind("the scanning engine cannot see the daemon's files", 0))
            << owner.events[0].ec.message();
        c->close();
    }
    EXPECT_TRUE(engine.journal().empty()) << "nothing but the probes went out";
    std::size_t errors = 0;
    for (auto const& line : log->lines())
        errors += line.rfind("Error: Kelpra: the scanning engine cannot see the daemon's files", 0) == 0;
    EXPECT_EQ(1u, errors);
}

TEST_F(KpConnector, ThePlaceProbeIsBoundOnAWorkerRequestsWaitBehindItInOrderAndItsBindingIsTakenBack)
{
    handed_places_t places;
    ASSERT_TRUE(places.made()) << places.why();
    kelpra_process_t engine;
    std::string const clean = write_file(engine, "clean", "clean");
    recorder_t owner;
    auto c = connect(engine, owner);
    bool known = false;
    c->when_places_known([&] {
        known = true;
        EXPECT_EQ(0u, owner.count(event_t::REPORT)) << "the owner's request waits behind the probe";
    });
    c->scan_file(5, clean);
    c->scan_file(6, clean);
    EXPECT_TRUE(engine.journal().empty());
    ASSERT_TRUE(run_until([&] { return known && owner.count(event_t::REPORT) == 2; })) << engine.log();
    EXPECT_TRUE(c->places_known());
    EXPECT_EQ("", c->blind_reason()) << "the engine shares this process's mounts";
    auto const all = engine.probes_too();
    ASSERT_EQ(3u, all.size());
    EXPECT_TRUE(kelpra_process_t::is_probe(all[0].request.serial()));
    EXPECT_EQ(5u, all[1].request.serial());
    EXPECT_EQ(6u, all[2].request.serial());
    // The binding goes once the engine has answered for it.
    ASSERT_TRUE(run_until([&] { return places.names() == only_descriptors; }));
    c->close();
}

// A link that ends while its place is bound, or at the engine, leaves
// nothing bound, and nothing of it is called back.
TEST_F(KpConnector, ALinkEndedWhileItsPlaceIsBoundLeavesNothingBound)
{
    handed_places_t places;
    ASSERT_TRUE(places.made()) << places.why();
    // The probe stays at the engine.
    kelpra_options_t options;
    options.rules = "delay /memfd:* 600000\n";
    kelpra_process_t engine(options);
    for (int at_engine = 0; at_engine < 2; ++at_engine) {
        SCOPED_TRACE(at_engine);
        recorder_t owner;
        auto c = connect(engine, owner);
        bool called = false;
        c->when_places_known([&] { called = true; });
        if (at_engine) {
            ASSERT_TRUE(run_until([&] { return places.names().size() == 2; }));
            // Its answer to the worker, and the probe out.
            run_for(20ms);
        }
        c->close();
        c.reset();
        // The worker ends once it has taken the binding back.
        ASSERT_TRUE(nb_thread_census_t::wait_all(30s));
        run_for(20ms);
        EXPECT_FALSE(called);
        EXPECT_EQ(only_descriptors, places.names());
    }
}

} // namespace kp_connector_test
