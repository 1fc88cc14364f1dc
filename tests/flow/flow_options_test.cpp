// Option sets of a flow and the threat operation an action set names.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "flow/px_flow_options.h"

namespace {

// Viruses go in with the order of the vector, so a case can list the milder one first and show
// that order does not pick the action. No archive is set here; a case that needs one adds it to
// its own copy.
qm::ScanReport report_with(std::vector<std::pair<qm::VirusType, std::string>> const& viruses)
{
    qm::ScanReport report;
    report.set_object("/srv/f");
    for (auto const& v : viruses) {
        qm::Virus* virus = report.add_virus();
        virus->set_type(v.first);
        virus->set_name(v.second);
    }
    return report;
}

// Hands back a unique_ptr because px_flow_options_t::set() is given the object by move. Just the
// number and the archive level are set, so the other fields read as their defaults, which the dump
// test counts on.
std::unique_ptr<px::FlowOptions> options(std::uint32_t number, std::uint32_t archive_max_level)
{
    std::unique_ptr<px::FlowOptions> o(new px::FlowOptions());
    o->set_option_set(number);
    o->set_archive_max_level(archive_max_level);
    return o;
}

} // namespace

TEST(ThreatOpFor, MapsEveryActionPair)
{
    struct case_t
    {
        qm::FileAction first;
        qm::FileAction second;
        qm::ThreatOp op;
    };
    // An action given by number instead of by name. As a first action it must end as
    // THREAT_OP_IGNORE, like the explicit ignore.
    auto const other = static_cast<qm::FileAction>(9);
    // The second action matters in these rows only when the first is cure: quarantine or delete
    // then becomes the fallback, while report or a second cure leaves a plain cure. With delete
    // first, a second action of cure changes nothing.
    case_t const cases[] = {
        {qm::FILE_ACTION_CURE, qm::FILE_ACTION_QUARANTINE, qm::THREAT_OP_CURE_OR_QUARANTINE},
        {qm::FILE_ACTION_CURE, qm::FILE_ACTION_DELETE, qm::THREAT_OP_CURE_OR_DELETE},
        {qm::FILE_ACTION_CURE, qm::FILE_ACTION_REPORT, qm::THREAT_OP_CURE},
        {qm::FILE_ACTION_CURE, qm::FILE_ACTION_CURE, qm::THREAT_OP_CURE},
        {qm::FILE_ACTION_QUARANTINE, qm::FILE_ACTION_DELETE, qm::THREAT_OP_QUARANTINE},
        {qm::FILE_ACTION_DELETE, qm::FILE_ACTION_CURE, qm::THREAT_OP_DELETE},
        {qm::FILE_ACTION_REPORT, qm::FILE_ACTION_QUARANTINE, qm::THREAT_OP_REPORT},
        {qm::FILE_ACTION_IGNORE, qm::FILE_ACTION_QUARANTINE, qm::THREAT_OP_IGNORE},
        {other, qm::FILE_ACTION_CURE, qm::THREAT_OP_IGNORE},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.op, px_threat_op_for(c.first, c.second)) << c.first << "/" << c.second;
}

TEST(FlowThreatOp, TheWorstVirusPicksTheActionsAndContainersNarrowThem)
{
    // Riskware is left unset on purpose, so its row sees the default, report. For a known virus
    // the incurable action serves as the second one: cure with quarantine gives
    // THREAT_OP_CURE_OR_QUARANTINE.
    px::ActionSet actions;
    actions.set_on_known_virus(qm::FILE_ACTION_CURE);
    actions.set_on_incurable(qm::FILE_ACTION_QUARANTINE);
    actions.set_on_adware(qm::FILE_ACTION_CURE);
    actions.set_on_suspicious(qm::FILE_ACTION_DELETE);
    actions.set_on_jokes(qm::FILE_ACTION_IGNORE);

    struct case_t
    {
        std::string what;
        qm::ScanReport report;
        int container; // 0 none, else qm::ArchiveType
        qm::ThreatOp op;
    };
    // Inside an archive or a mail the operation is narrowed: cure or quarantine becomes
    // quarantine, delete becomes quarantine, and a cure with nothing behind it falls to report.
    // KP_CONTAINER does not narrow, so adware there is still cured.
    std::vector<case_t> const cases = {
        {"known virus", report_with({{qm::KP_KNOWN_VIRUS, "K"}}), 0, qm::THREAT_OP_CURE_OR_QUARANTINE},
        {"known virus in an archive", report_with({{qm::KP_KNOWN_VIRUS, "K"}}), qm::KP_ARCHIVE,
         qm::THREAT_OP_QUARANTINE},
        {"adware: the second action is report", report_with({{qm::KP_ADWARE, "A"}}), 0, qm::THREAT_OP_CURE},
        {"adware in a mail", report_with({{qm::KP_ADWARE, "A"}}), qm::KP_MAIL, qm::THREAT_OP_REPORT},
        {"suspicious: delete", report_with({{qm::KP_UNKNOWN_VIRUS, "S"}}), 0, qm::THREAT_OP_DELETE},
        {"suspicious in an archive", report_with({{qm::KP_UNKNOWN_VIRUS, "S"}}), qm::KP_ARCHIVE,
         qm::THREAT_OP_QUARANTINE},
        {"a container is no archive", report_with({{qm::KP_ADWARE, "A"}}), qm::KP_CONTAINER, qm::THREAT_OP_CURE},
        {"the known virus outweighs adware", report_with({{qm::KP_ADWARE, "A"}, {qm::KP_KNOWN_VIRUS, "K"}}), 0,
         qm::THREAT_OP_CURE_OR_QUARANTINE},
        {"joke: ignore", report_with({{qm::KP_JOKE, "J"}}), 0, qm::THREAT_OP_IGNORE},
        {"riskware: default report", report_with({{qm::KP_RISKWARE, "R"}}), 0, qm::THREAT_OP_REPORT},
    };
    // Taken by value, because the table is const and the container is written into the report.
    for (auto c : cases) {
        // The test comes first because mutable_archive() would by itself make an archive present
        // in the report.
        if (c.container != 0) {
            c.report.mutable_archive()->set_type(static_cast<qm::ArchiveType>(c.container));
            c.report.mutable_archive()->set_name("box");
        }
        EXPECT_EQ(c.op, px_flow_threat_op(actions, c.report)) << c.what;
    }
    // No action set: every threat is reported.
    EXPECT_EQ(qm::THREAT_OP_REPORT,
              px_flow_threat_op(px::FlowOptions().actions(), report_with({{qm::KP_KNOWN_VIRUS, "K"}})));
}

TEST(FlowOptions, UnknownSetsFallBackToSetZeroThenToTheDefaults)
{
    px_flow_options_t sets;
    sets.set(options(3, 5), nullptr);
    EXPECT_EQ(5u, sets.options_for(3).archive_max_level());
    // Only set 3: set 7 gets the built-in defaults.
    px::FlowOptions const& seven = sets.options_for(7);
    // Compares addresses: the fallback is the one shared defaults object, not an equal copy.
    EXPECT_EQ(&px_flow_options_t::defaults(), &seven);
    EXPECT_EQ(0u, seven.archive_max_level());
    EXPECT_EQ(30000u, seven.scan_timeout_ms());
    EXPECT_TRUE(seven.heuristic_analysis());

    // Once set 0 exists it stands in for unknown numbers, so set 7 goes from the built-in level 0
    // to level 2.
    sets.set(options(0, 2), nullptr);
    EXPECT_EQ(2u, sets.options_for(7).archive_max_level());
    // A later set of one number replaces the earlier one.
    sets.set(options(3, 6), nullptr);
    EXPECT_EQ(6u, sets.options_for(3).archive_max_level());
    // Three calls stored two numbers, 3 and 0, since the second set 3 took the place of the first.
    EXPECT_EQ(2u, sets.size());
}

TEST(FlowOptions, TheDumpSaysNewOnlyForANumberNotStoredYet)
{
    // Has to be alive before the first set() call, or the lines of that call would be missed.
    scoped_log_capture_t capture;
    px_flow_options_t sets;
    std::string const prefix = "FlowScan 0x9: ";
    auto set = options(3, 4);
    set->mutable_actions()->set_on_adware(qm::FILE_ACTION_CURE);
    // A value without a name is dumped as its number, here "on_jokes = 42", where named ones read
    // "Cure" or "Report".
    set->mutable_actions()->set_on_jokes(static_cast<qm::FileAction>(42));
    sets.set(std::move(set), &prefix);
    sets.set(options(3, 4), &prefix);
    std::vector<std::string> const lines = capture.log().texts(NB_LOG_DEBUG);
    // One dump is 16 lines: the heading, eight actions and seven limits or switches. A field added
    // to the dump changes this count, the expected list and the checks on 32 and 16 below.
    std::vector<std::string> const first(lines.begin(), lines.begin() + 16);
    std::vector<std::string> const expected = {
        "FlowScan 0x9: option_set 3 (new)",      "FlowScan 0x9: on_known_virus = Report",
        "FlowScan 0x9: on_incurable = Report",   "FlowScan 0x9: on_suspicious = Report",
        "FlowScan 0x9: on_adware = Cure",        "FlowScan 0x9: on_dialers = Report",
        "FlowScan 0x9: on_jokes = 42",           "FlowScan 0x9: on_riskware = Report",
        "FlowScan 0x9: on_hacktools = Report",   "FlowScan 0x9: scan_timeout_ms = 30000",
        "FlowScan 0x9: heuristic_analysis = 1",  "FlowScan 0x9: packer_max_level = 8",
        "FlowScan 0x9: archive_max_level = 4",   "FlowScan 0x9: mail_max_level = 8",
        "FlowScan 0x9: container_max_level = 8", "FlowScan 0x9: max_compression_ratio = 500",
    };
    EXPECT_EQ(expected, first);
    // Two dumps of 16 lines make 32, so index 16 is the heading of the second one. It lacks
    // "(new)" because set 3 was stored by then, and the whole set is dumped again even though the
    // number was known.
    ASSERT_EQ(32u, lines.size());
    EXPECT_EQ("FlowScan 0x9: option_set 3", lines[16]);
}
