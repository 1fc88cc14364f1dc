// The road to the engine inside a real registry: the engine's socket comes
// from the configuration daemon (GET_KP_REQUEST), a connector on the
// registry's event loop scans through it, and a bad answer from the engine
// ends that one link while the daemon goes on.
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/kelpra_process.h"
#include "common/registry_fixture.h"
#include "core/px_morvad_tie.h"
#include "scan/px_kp_connector.h"

namespace {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

class owner_t : public px_kp_connector_t::delegate
{
public:
    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override
    {
        reports.emplace_back(serial, report);
    }
    void on_scan_info(std::uint32_t, kp::ScanFileInfo const&) override {}
    void on_link_error(boost::system::error_code const& ec) override { errors.push_back(ec); }

    std::vector<std::pair<std::uint32_t, qm::ScanReport>> reports;
    std::vector<boost::system::error_code> errors;
};

// Asks the registry's monitor link for the engine and answers as the
// configuration daemon would.
std::string engine_path_from_monitor(registry_fixture_t& f, std::string const& path)
{
    bool answered = false;
    std::string got;
    f.inventory->morvad_tie->async_get_kp(
        [&](boost::system::error_code const& ec, boost::filesystem::path const& p) {
            EXPECT_FALSE(ec) << ec.message();
            got = p.string();
            answered = true;
        });
    f.run();
    EXPECT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
    auto answer = px_morvad_message(In::GET_KP_RESPONSE);
    answer.set_socket_path(path);
    f.deliver(answer);
    EXPECT_TRUE(f.run_until([&] { return answered; }));
    return got;
}

TEST(KpEngineRoad, ScansThroughTheEngineTheMonitorNamesAndSurvivesABadAnswer)
{
    kelpra_options_t options;
    options.rules = "malformed */bad-answer\nvirus */adware.bin KP_ADWARE Test.Adware\n";
    kelpra_process_t engine(options);
    std::string const file = engine.dir() + "/adware.bin";
    std::ofstream(file) << "payload";

    registry_fixture_t f;
    f.configure(px_stderr_config(qm::LOG_LEVEL_WARNING));

    std::string const path = engine_path_from_monitor(f, engine.socket_path());
    ASSERT_EQ(engine.socket_path(), path);

    // As a file scanner does: its scan request's options, cure off, MEDIUM.
    owner_t scanner;
    auto link = px_kp_connector_t::create(f.inventory->io, path);
    link->set_delegate(&scanner);
    link->set_scan_options(px::ScanRequest());
    link->set_cure(false);
    link->scan_file(11, file, kp::MEDIUM);
    ASSERT_TRUE(f.run_until([&] { return scanner.reports.size() == 1; }));
    EXPECT_EQ(11u, scanner.reports[0].first);
    EXPECT_EQ(file, scanner.reports[0].second.object());
    ASSERT_EQ(1, scanner.reports[0].second.virus_size());
    EXPECT_EQ("Test.Adware", scanner.reports[0].second.virus(0).name());

    auto journal = engine.wait_journal(1);
    ASSERT_EQ(1u, journal.size());
    kp::ScanFileRequest const& sent = journal[0].request.scan_file_request();
    EXPECT_EQ(kp::MEDIUM, journal[0].request.priority());
    EXPECT_EQ(0u, sent.scan_timeout_ms());
    EXPECT_FALSE(sent.cure());
    EXPECT_TRUE(sent.heuristic_analysis());
    EXPECT_EQ(8u, sent.archive_max_level());
    EXPECT_EQ(500u, sent.max_compression_ratio());
    EXPECT_EQ(18446744073709551615u, sent.max_size_to_extract());

    // A bad answer: this link fails once; nothing leaves the event loop.
    link->scan_file(12, engine.dir() + "/bad-answer", kp::MEDIUM);
    ASSERT_NO_THROW(ASSERT_TRUE(f.run_until([&] { return !scanner.errors.empty(); })));
    ASSERT_EQ(1u, scanner.errors.size());
    EXPECT_EQ(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT), scanner.errors[0]);

    // The daemon is still there: the monitor link answers, and a new link works.
    EXPECT_EQ(engine.socket_path(), engine_path_from_monitor(f, engine.socket_path()));
    owner_t next;
    auto again = px_kp_connector_t::create(f.inventory->io, path);
    again->set_delegate(&next);
    again->scan_file(13, file, kp::HIGH);
    ASSERT_TRUE(f.run_until([&] { return next.reports.size() == 1; }));
    EXPECT_EQ(1u, scanner.errors.size());
    again->close();
    link->close();
}

} // namespace
