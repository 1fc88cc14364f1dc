/*
 * Builds qm::ScanReport trees from protobuf text and checks what the px_report functions derive
 * from them: printed text, searches for threats and errors, statistics, the worst threat and the
 * limits that were met. A report holds its own viruses and error plus nested member items, and
 * many results depend on visiting a node before its items, in order. Table rows keep the report
 * text next to the expected values. Fields left out of that text matter too, because they read as
 * zero, false or not set.
 */
#include "scan/px_report.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A parse failure is recorded with the offending text but does not stop the caller, which goes on
// with whatever was parsed.
qm::ScanReport report_from_text(std::string const& text)
{
    qm::ScanReport report;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &report)) << text;
    return report;
}

// A member report holding one virus entry whose type came off the wire as a
// number the schema does not know (it lands among the unknown fields).
qm::ScanReport report_with_unknown_virus_type(int type)
{
    // The Partial calls are needed because type is left unset, and the plain ones insist on
    // required fields. The tag byte is field number 1 shifted left by three, plus wire type 0,
    // which gives 8. The value is appended as a single byte, so it has to be in 0..127: from 128
    // up the top bit would announce a further varint byte.
    qm::Virus virus;
    virus.set_name("Odd.Thing");
    std::string bytes = virus.SerializePartialAsString();
    bytes += static_cast<char>(0x08);  // field 1, varint
    bytes += static_cast<char>(type);

    qm::Virus odd;
    EXPECT_TRUE(odd.ParsePartialFromString(bytes));

    qm::ScanReport report;
    report.set_object("/srv/odd.bin");
    *report.add_virus() = odd;
    return report;
}

// ---------------------------------------------------------------------------
// Report text

struct text_case {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    char const* name;
    char const* report;
    // The whole line, with the quoted object and any prefix. It doubles as the only expected line
    // when lines is empty.
    char const* summary;
    std::vector<std::string> lines;  // empty: the summary alone
};

// Lets GoogleTest print the case by name in its messages instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, text_case const& c) { return out << c.name; }

// The instantiated tests are listed under reports/ReportText. The plain TEST further down that
// shares the name ReportText therefore forms a suite of its own and does not clash with this
// fixture.
class ReportText : public ::testing::TestWithParam<text_case> {};

// With a threat in the tree, the lines name each threat in pre-order, and the summary follows as a
// last line only if the top report has an archive entry. Without a threat, the summary is the one
// line: the first error in pre-order, reported against the top object even when a member caused
// it, or "ok". Without an archive entry, the summary of an infected report names just the worst
// threat.
TEST_P(ReportText, summary_and_lines)
{
    auto const& c = GetParam();
    auto report = report_from_text(c.report);
    EXPECT_EQ(px_report_summary(report), c.summary);
    if (c.lines.empty())
        EXPECT_THAT(px_report_lines(report), ElementsAre(c.summary));
    else
        EXPECT_THAT(px_report_lines(report), ElementsAreArray(c.lines));
}

// Members are joined to their parents with "//", but nothing is put in front of a name while the
// path so far is empty. Inside the quotes an ampersand is doubled and a quote gets an ampersand
// before it: the object /srv/&" prints as /srv/&&&", and the closing quote comes after that. The
// "(boot) " prefix stays outside the quotes and appears on the member lines too. The malicious
// object count in the summary includes threats on the top object itself: one there and one in a
// member make 2. Being cured or deleted leaves the text unchanged.
INSTANTIATE_TEST_SUITE_P(
    reports, ReportText,
    ::testing::Values(
        text_case{"clean_file", R"(object: "/srv/x.doc" size: 10)", R"("/srv/x.doc" - ok)", {}},
        text_case{"one_threat",
                  R"(object: "/srv/x.doc" virus { type: KP_KNOWN_VIRUS name: "Example.Threat" })",
                  R"("/srv/x.doc" - Example.Threat)",
                  {R"("/srv/x.doc" - infected with Example.Threat)"}},
        text_case{"error", R"(object: "/srv/locked" error: KP_NO_ACCESS)", R"("/srv/locked" - Permission denied)", {}},
        text_case{"limit_error_in_member",
                  R"(object: "/srv/a.zip" archive { type: KP_ARCHIVE name: "ZIP" }
                     item { object: "big.bin" error: KP_SCAN_TIMEOUT })",
                  R"("/srv/a.zip" - Scan timeout expired)", {}},
        text_case{"first_error_in_pre_order_wins",
                  R"(object: "/srv/a.zip" archive { type: KP_ARCHIVE name: "ZIP" }
                     item { object: "b" item { object: "c" error: KP_READ_ERROR } }
                     item { object: "d" error: KP_ARCH_CRC_ERROR })",
                  R"("/srv/a.zip" - Read error)", {}},
        text_case{"archive_with_nested_threats",
                  R"(object: "/srv/a.zip" archive { type: KP_ARCHIVE name: "ZIP" }
                     item { object: "b.exe" virus { type: KP_KNOWN_VIRUS name: "Example.Threat" } }
                     item { object: "inner.zip" archive { type: KP_ARCHIVE name: "ZIP" }
                            item { object: "c.js" virus { type: KP_ADWARE name: "Example.Ads" } } })",
                  R"("/srv/a.zip" - infected archive file, malicious objects: 2)",
                  {R"("/srv/a.zip//b.exe" - infected with Example.Threat)",
                   R"("/srv/a.zip//inner.zip//c.js" - an adware program Example.Ads)",
                   R"("/srv/a.zip" - infected archive file, malicious objects: 2)"}},
        text_case{"mail_with_threat",
                  R"(object: "/var/mail/u" archive { type: KP_MAIL name: "MBOX" }
                     item { object: "msg1" virus { type: KP_VIRUS_MODIFICATION name: "Example.Mod" } })",
                  R"("/var/mail/u" - infected mail file, malicious objects: 1)",
                  {R"("/var/mail/u//msg1" - infected with modification of Example.Mod)",
                   R"("/var/mail/u" - infected mail file, malicious objects: 1)"}},
        text_case{"container_with_threats",
                  R"(object: "/srv/c.img" archive { type: KP_CONTAINER name: "IMG" }
                     virus { type: KP_JOKE name: "Example.Joke" }
                     item { object: "m" virus { type: KP_HACKTOOL name: "Example.Tool" } })",
                  R"("/srv/c.img" - infected container file, malicious objects: 2)",
                  {R"("/srv/c.img" - a joke program Example.Joke)",
                   R"("/srv/c.img//m" - a hacktool program Example.Tool)",
                   R"("/srv/c.img" - infected container file, malicious objects: 2)"}},
        text_case{"cured",
                  R"(object: "/srv/x.exe" cured: true virus { type: KP_KNOWN_VIRUS name: "Example.Threat" })",
                  R"("/srv/x.exe" - Example.Threat)",
                  {R"("/srv/x.exe" - infected with Example.Threat)"}},
        text_case{"deleted",
                  R"(object: "/srv/x.exe" cured: true cured_by_deletion: true
                     virus { type: KP_RISKWARE name: "Example.Risk" })",
                  R"("/srv/x.exe" - Example.Risk)",
                  {R"("/srv/x.exe" - a riskware program Example.Risk)"}},
        text_case{"threat_wins_over_error",
                  R"(object: "/srv/x" error: KP_READ_ERROR virus { type: KP_DIALER name: "Example.Dial" })",
                  R"("/srv/x" - Example.Dial)",
                  {R"("/srv/x" - a dialer program Example.Dial)"}},
        text_case{"member_threat_without_archive_names_worst",
                  R"(object: "/srv/x" virus { type: KP_UNKNOWN_VIRUS name: "Example.Maybe" }
                     item { object: "m" virus { type: KP_HACKTOOL name: "Example.Tool" } })",
                  R"("/srv/x" - Example.Tool)",
                  {R"("/srv/x" - probably infected with Example.Maybe)",
                   R"("/srv/x//m" - a hacktool program Example.Tool)"}},
        text_case{"clean_boot", R"(object: "/dev/sda" boot: true)", R"((boot) "/dev/sda" - ok)", {}},
        text_case{"boot_with_two_threats",
                  R"(object: "/dev/sda" boot: true
                     virus { type: KP_KNOWN_VIRUS name: "Example.Boot" }
                     virus { type: KP_VIRUS_MODIFICATION name: "Example.Boot2" })",
                  R"((boot) "/dev/sda" - Example.Boot)",
                  {R"((boot) "/dev/sda" - infected with Example.Boot)",
                   R"((boot) "/dev/sda" - infected with modification of Example.Boot2)"}},
        text_case{"boot_archive_line_prefixed",
                  R"(object: "/dev/sdb" boot: true archive { type: KP_CONTAINER name: "MBR" }
                     item { object: "part1" virus { type: KP_KNOWN_VIRUS name: "Example.Boot" } })",
                  R"((boot) "/dev/sdb" - infected container file, malicious objects: 1)",
                  {R"((boot) "/dev/sdb//part1" - infected with Example.Boot)",
                   R"((boot) "/dev/sdb" - infected container file, malicious objects: 1)"}},
        text_case{"quote_and_ampersand_escaped",
                  R"(object: "/srv/say \"hi\" & bye.zip" archive { type: KP_ARCHIVE name: "ZIP" }
                     item { object: "a&b" virus { type: KP_KNOWN_VIRUS name: "Example.Threat" } })",
                  R"("/srv/say &"hi&" && bye.zip" - infected archive file, malicious objects: 1)",
                  {R"("/srv/say &"hi&" && bye.zip//a&&b" - infected with Example.Threat)",
                   R"("/srv/say &"hi&" && bye.zip" - infected archive file, malicious objects: 1)"}},
        text_case{"escaped_error_summary", R"(object: "/srv/&\"" error: KP_FILE_BUSY)",
                  R"("/srv/&&&"" - File is busy)", {}},
        text_case{"no_joint_before_empty_top_object",
                  R"(object: "" item { object: "b.exe" virus { type: KP_KNOWN_VIRUS name: "Example.Threat" } }
                     item { object: "" item { object: "c" virus { type: KP_ADWARE name: "Example.Ads" } } })",
                  R"("" - Example.Threat)",
                  {R"("b.exe" - infected with Example.Threat)", R"("c" - an adware program Example.Ads)"}}),
    [](auto const& info) { return std::string(info.param.name); });

// One object carries all eight kinds, so the lines also show that threats keep the order of the
// report and are not sorted by weight.
TEST(ReportText, phrase_of_every_threat_kind)
{
    auto report = report_from_text(R"(object: "/x"
        virus { type: KP_KNOWN_VIRUS name: "a" } virus { type: KP_VIRUS_MODIFICATION name: "b" }
        virus { type: KP_UNKNOWN_VIRUS name: "c" } virus { type: KP_ADWARE name: "d" }
        virus { type: KP_DIALER name: "e" } virus { type: KP_JOKE name: "f" }
        virus { type: KP_RISKWARE name: "g" } virus { type: KP_HACKTOOL name: "h" })");
    EXPECT_THAT(px_report_lines(report),
                ElementsAre(R"("/x" - infected with a)", R"("/x" - infected with modification of b)",
                            R"("/x" - probably infected with c)", R"("/x" - an adware program d)",
                            R"("/x" - a dialer program e)", R"("/x" - a joke program f)",
                            R"("/x" - a riskware program g)", R"("/x" - a hacktool program h)"));
}

TEST(ReportText, unknown_threat_kind_reads_as_question_mark_and_is_never_worst)
{
    auto report = report_with_unknown_virus_type(9);
    // The rest of the test means something only if the parser really left the type unset; a number
    // known to the schema would stop here.
    ASSERT_FALSE(report.virus(0).has_type());
    // An entry counts as a threat even without a usable type, whereas the search for the worst one
    // passes over it.
    EXPECT_TRUE(px_report_has_virus(report));
    EXPECT_FALSE(px_worst_virus(report));
    EXPECT_THAT(px_report_lines(report), ElementsAre(R"("/srv/odd.bin" - ? Odd.Thing)"));
    // No threat to name and no error: the summary has nothing better than "ok".
    EXPECT_EQ(px_report_summary(report), R"("/srv/odd.bin" - ok)");
}

// ---------------------------------------------------------------------------
// Searches

struct search_case {
    char const* name;
    char const* report;
    bool has_virus;
    bool has_error;
    // Goes with find_error: true in the rows where that holds a value, just as has_error goes with
    // first_error.
    bool has_non_limit_error;
    // Counts virus entries, not infected objects: in threats_deep_only, two entries on b and one
    // on c make 3.
    unsigned virus_count;
    // The first error in pre-order, limit or not. The two fields below split the same walk:
    // find_error skips limit errors and find_limit_error skips the others. In
    // limit_at_top_non_limit_deep the top gives first_error and find_limit_error, while find_error
    // is the password error on b, because b is reached before the read error on c.
    boost::optional<qm::ScanError> first_error;
    boost::optional<qm::ScanError> find_error;
    boost::optional<qm::ScanError> find_limit_error;
};

// Serves the same purpose as the operator for text_case: failures show the row's name.
std::ostream& operator<<(std::ostream& out, search_case const& c) { return out << c.name; }

class ReportSearch : public ::testing::TestWithParam<search_case> {};

// Runs every search on the same parsed report, so a row also shows that the answers agree with one
// another.
TEST_P(ReportSearch, finds)
{
    auto const& c = GetParam();
    auto report = report_from_text(c.report);
    EXPECT_EQ(px_report_has_virus(report), c.has_virus);
    EXPECT_EQ(px_report_has_error(report), c.has_error);
    EXPECT_EQ(px_report_has_non_limit_error(report), c.has_non_limit_error);
    EXPECT_EQ(px_report_virus_count(report), c.virus_count);
    EXPECT_EQ(px_report_first_error(report), c.first_error);
    EXPECT_EQ(px_report_find_error(report), c.find_error);
    EXPECT_EQ(px_report_find_limit_error(report), c.find_limit_error);
}

// Marks a search that must find nothing. An empty optional is unequal to one holding an error, so
// an unexpected find fails the comparison.
auto const none = boost::optional<qm::ScanError>();

// Despite its name, the row size_limits_are_not_limit_errors treats the two size errors
// differently: KP_ARCHIVE_SIZE_LIMIT on the top object is found by find_error, and
// KP_OBJECT_SIZE_LIMIT on the member by find_limit_error.
INSTANTIATE_TEST_SUITE_P(
    reports, ReportSearch,
    ::testing::Values(
        search_case{"clean", R"(object: "/x" item { object: "a" } item { object: "b" })",
                    false, false, false, 0, none, none, none},
        search_case{"threats_deep_only",
                    R"(object: "/x" item { object: "a" item { object: "b" virus { type: KP_JOKE name: "j" }
                                                                       virus { type: KP_JOKE name: "k" } } }
                       item { object: "c" virus { type: KP_ADWARE name: "d" } })",
                    true, false, false, 3, none, none, none},
        search_case{"only_limit_error_in_member",
                    R"(object: "/x" item { object: "a" error: KP_ARCHIVE_LEVEL_LIMIT })",
                    false, true, false, 0, qm::KP_ARCHIVE_LEVEL_LIMIT, none, qm::KP_ARCHIVE_LEVEL_LIMIT},
        search_case{"limit_at_top_non_limit_deep",
                    R"(object: "/x" error: KP_COMPRESSION_LIMIT
                       item { object: "a" item { object: "b" error: KP_PASSWORD_PROTECTED } }
                       item { object: "c" error: KP_READ_ERROR })",
                    false, true, true, 0, qm::KP_COMPRESSION_LIMIT, qm::KP_PASSWORD_PROTECTED,
                    qm::KP_COMPRESSION_LIMIT},
        search_case{"size_limits_are_not_limit_errors",
                    R"(object: "/x" error: KP_ARCHIVE_SIZE_LIMIT item { object: "a" error: KP_OBJECT_SIZE_LIMIT })",
                    false, true, true, 0, qm::KP_ARCHIVE_SIZE_LIMIT, qm::KP_ARCHIVE_SIZE_LIMIT,
                    qm::KP_OBJECT_SIZE_LIMIT},
        search_case{"threat_and_error",
                    R"(object: "/x" virus { type: KP_KNOWN_VIRUS name: "v" } item { object: "a" error: KP_UNPACKING_ERROR })",
                    true, true, true, 1, qm::KP_UNPACKING_ERROR, qm::KP_UNPACKING_ERROR, none}),
    [](auto const& info) { return std::string(info.param.name); });

// Goes through the values in the enum's descriptor instead of a fixed list, so an error added to
// the schema is checked as well. It is expected not to be a limit error until it is named here.
TEST(ReportSearch, limit_errors_are_exactly_the_request_limits)
{
    auto const* d = qm::ScanError_descriptor();
    for (int i = 0; i < d->value_count(); ++i) {
        // The index is a position in the descriptor, not the enum's number, so the number has to
        // be fetched from the entry.
        auto value = static_cast<qm::ScanError>(d->value(i)->number());
        bool expected = value == qm::KP_PACKER_LEVEL_LIMIT || value == qm::KP_ARCHIVE_LEVEL_LIMIT ||
                        value == qm::KP_MAIL_LEVEL_LIMIT || value == qm::KP_CONTAINER_LEVEL_LIMIT ||
                        value == qm::KP_COMPRESSION_LIMIT || value == qm::KP_OBJECT_SIZE_LIMIT ||
                        value == qm::KP_SCAN_TIMEOUT;
        EXPECT_EQ(px_is_limit_error(value), expected) << d->value(i)->name();
    }
}

// A report counts as an archive or as mail according to the type of its own archive entry.
// KP_CONTAINER is neither, so both answers are false for it.
TEST(ReportSearch, container_kind_of_top_report)
{
    struct {
        char const* report;
        bool in_archive;
        bool in_mail;
    } const cases[] = {
        {R"(object: "/x")", false, false},
        {R"(object: "/x" archive { type: KP_ARCHIVE name: "ZIP" })", true, false},
        {R"(object: "/x" archive { type: KP_MAIL name: "MBOX" })", false, true},
        {R"(object: "/x" archive { type: KP_CONTAINER name: "ISO" })", false, false},
        // Only the top report's own kind counts.
        {R"(object: "/x" item { object: "a" archive { type: KP_ARCHIVE name: "ZIP" } })", false, false},
    };
    for (auto const& c : cases) {
        auto report = report_from_text(c.report);
        EXPECT_EQ(px_report_in_archive(report), c.in_archive) << c.report;
        EXPECT_EQ(px_report_in_mail(report), c.in_mail) << c.report;
    }
}

// ---------------------------------------------------------------------------
// Worst threat

// What one scanned object adds to the statistics.
TEST(ScanCounts, size_every_virus_of_the_tree_and_one_error)
{
    struct case_t
    {
        char const* report;
        // Expected from the top report's size field; a report without the field gives 0, as one
        // with size: 0 does.
        std::uint64_t size;
        // Maps a threat kind to its number of entries in the whole tree. The maps are compared as
        // a whole, so a kind that does not occur must be missing, not present with a count of 0.
        std::map<std::int32_t, std::uint64_t> viruses;
        // At most one error is counted per scanned object, however many the tree holds: the first
        // non-limit error if there is one, otherwise the first limit error.
        boost::optional<std::int32_t> error;
    };
    // In the first row, v1 and v2 on the member make two known viruses, and the top and the
    // innermost object add one threat each. The read error on y is taken although the limit error
    // on the top object comes earlier in the walk.
    case_t const cases[] = {
        // A limit error first, a real one deeper: the real one counts.
        { "object: '/a.zip' size: 1000 virus { type: KP_ADWARE name: 'ad' }"
          " error: KP_ARCHIVE_LEVEL_LIMIT"
          " item { object: 'x' virus { type: KP_KNOWN_VIRUS name: 'v1' }"
          "        virus { type: KP_KNOWN_VIRUS name: 'v2' }"
          "        item { object: 'y' error: KP_READ_ERROR"
          "               virus { type: KP_RISKWARE name: 'r' } } }",
          1000, { { qm::KP_KNOWN_VIRUS, 2 }, { qm::KP_ADWARE, 1 }, { qm::KP_RISKWARE, 1 } },
          std::int32_t(qm::KP_READ_ERROR) },
        { "object: '/b' error: KP_SCAN_TIMEOUT item { object: 'c' error: KP_OBJECT_SIZE_LIMIT }",
          0, {}, std::int32_t(qm::KP_SCAN_TIMEOUT) },
        // Only limit errors: the first of them.
        { "object: '/c' size: 5 error: KP_ARCHIVE_LEVEL_LIMIT item { object: 'd' error: KP_OBJECT_SIZE_LIMIT }",
          5, {}, std::int32_t(qm::KP_ARCHIVE_LEVEL_LIMIT) },
        { "object: '/e' size: 0 item { object: 'f' error: KP_NO_ACCESS }", 0, {}, std::int32_t(qm::KP_NO_ACCESS) },
        { "object: '/g' size: 7", 7, {}, boost::none },
    };
    for (auto const& c : cases) {
        px_scan_counts_t const counts = px_scan_counts(report_from_text(c.report));
        EXPECT_EQ(counts.size, c.size) << c.report;
        EXPECT_EQ(counts.viruses, c.viruses) << c.report;
        EXPECT_EQ(counts.error, c.error) << c.report;
    }
}

// A later threat replaces the current one only if it weighs more, so on a tie the one met first
// stays: "top" beats a member of the same kind. An object's own viruses come before those of its
// items. The rows also fix parts of the ranking: a known virus outweighs adware and a
// modification, a joke outweighs a hacktool, and a hacktool outweighs KP_UNKNOWN_VIRUS.
TEST(WorstVirus, picks_highest_weight_first_in_pre_order)
{
    struct {
        char const* report;
        char const* worst;  // nullptr: none
    } const cases[] = {
        {R"(object: "/x")", nullptr},
        {R"(object: "/x" virus { type: KP_ADWARE name: "top" }
            item { object: "a" virus { type: KP_KNOWN_VIRUS name: "member" } })", "member"},
        {R"(object: "/x" virus { type: KP_RISKWARE name: "top" }
            item { object: "a" virus { type: KP_RISKWARE name: "member" } })", "top"},
        {R"(object: "/x" item { object: "a" virus { type: KP_DIALER name: "first" } }
            item { object: "b" virus { type: KP_DIALER name: "second" } })", "first"},
        {R"(object: "/x" virus { type: KP_HACKTOOL name: "one" } virus { type: KP_JOKE name: "two" })", "two"},
        // An unknown virus weighs less than any named kind of threat.
        {R"(object: "/x" virus { type: KP_UNKNOWN_VIRUS name: "unknown" }
            item { object: "a" virus { type: KP_HACKTOOL name: "tool" } })", "tool"},
        {R"(object: "/x" virus { type: KP_VIRUS_MODIFICATION name: "mod" }
            item { object: "a" item { object: "b" virus { type: KP_KNOWN_VIRUS name: "deep" } } })", "deep"},
    };
    for (auto const& c : cases) {
        // The report is a temporary that is gone after this statement, so the result has to hold
        // its own virus and must not point into the report.
        auto worst = px_worst_virus(report_from_text(c.report));
        if (c.worst == nullptr) {
            EXPECT_FALSE(worst) << c.report;
        } else {
            // Has to be fatal, because the next check dereferences the result.
            ASSERT_TRUE(worst) << c.report;
            EXPECT_EQ(worst->name(), c.worst) << c.report;
        }
    }
}

TEST(WorstVirus, unknown_kind_in_member_loses_to_any_known_kind)
{
    // KP_UNKNOWN_VIRUS is a kind the schema names, unlike the bare number 42 on the member added
    // below. The named kind has to win although it is the lightest one in the ranking rows above.
    qm::ScanReport report = report_from_text(R"(object: "/x" virus { type: KP_UNKNOWN_VIRUS name: "low" })");
    *report.add_item() = report_with_unknown_virus_type(42);
    auto worst = px_worst_virus(report);
    ASSERT_TRUE(worst);
    EXPECT_EQ(worst->name(), "low");
    EXPECT_EQ(worst->type(), qm::KP_UNKNOWN_VIRUS);
}

// ---------------------------------------------------------------------------
// Scan thoroughness

TEST(ReportLimits, nothing_met)
{
    // The constructor walks the whole report. A read error is not a limit, so it leaves the limit
    // fields at their starting values, while heuristic_analysis is taken from the report itself.
    px_report_limits_t limits(report_from_text(R"(object: "/x" heuristic_analysis: true
        error: KP_READ_ERROR archive { type: KP_ARCHIVE name: "ZIP" } item { object: "a" })"));
    // Zero means that no timeout was met, whereas the levels, the ratio and the object size below
    // use their type's maximum for that.
    EXPECT_EQ(limits.timeout_ms, 0u);
    EXPECT_TRUE(limits.heuristic_analysis);
    EXPECT_EQ(limits.packer_level, UINT32_MAX);
    EXPECT_EQ(limits.archive_level, UINT32_MAX);
    EXPECT_EQ(limits.mail_level, UINT32_MAX);
    EXPECT_EQ(limits.container_level, UINT32_MAX);
    EXPECT_EQ(limits.compression_ratio, UINT32_MAX);
    EXPECT_EQ(limits.min_object_size, UINT64_MAX);
    // The depths are counters used during the walk, not results; they are zero again once it has
    // ended.
    EXPECT_EQ(limits.archive_depth, 0u);
    EXPECT_EQ(limits.mail_depth, 0u);
    EXPECT_EQ(limits.container_depth, 0u);
}

TEST(ReportLimits, records_where_each_limit_was_met)
{
    // Each level is the number of enclosing containers of that one kind at the failing object. For
    // z2 the path is mail x, zip m1, zip z1, which gives an archive depth of 2 and a mail depth of
    // 1. The counters must drop again when the walk leaves a container, or m2 and the later
    // members would be measured with the depths of m1's subtree.
    px_report_limits_t limits(report_from_text(R"(
        object: "/x" archive { type: KP_MAIL name: "MBOX" }
        item { object: "m1" archive { type: KP_ARCHIVE name: "ZIP" }
               item { object: "z1" archive { type: KP_ARCHIVE name: "ZIP" }
                      item { object: "z2" error: KP_ARCHIVE_LEVEL_LIMIT } }
               item { object: "p" packer: "UPX" packer: "ASP" packer: "FSG" error: KP_PACKER_LEVEL_LIMIT }
               item { object: "c" archive { type: KP_CONTAINER name: "ISO" }
                      item { object: "c1" error: KP_CONTAINER_LEVEL_LIMIT } } }
        item { object: "m2" error: KP_MAIL_LEVEL_LIMIT }
        item { object: "r" compression_ratio: 250 error: KP_COMPRESSION_LIMIT }
        item { object: "s1" size: 9000 error: KP_OBJECT_SIZE_LIMIT }
        item { object: "s2" size: 700 error: KP_OBJECT_SIZE_LIMIT }
        item { object: "s3" size: 8000 error: KP_OBJECT_SIZE_LIMIT }
        item { object: "t" scan_timeout_ms: 3000 error: KP_SCAN_TIMEOUT })"));
    // The report text does not set the field, and an unset bool reads as false.
    EXPECT_FALSE(limits.heuristic_analysis);
    EXPECT_EQ(limits.archive_level, 2u);    // inside mail > zip > zip: two archives
    // The value is one less than the number of packer names on the object: 3 - 1 = 2.
    EXPECT_EQ(limits.packer_level, 2u);     // three packers
    // Object c1 also lies inside a mail and an archive, but those are counted separately, so the
    // one container around it gives 1.
    EXPECT_EQ(limits.container_level, 1u);
    EXPECT_EQ(limits.mail_level, 1u);
    EXPECT_EQ(limits.compression_ratio, 250u);
    EXPECT_EQ(limits.min_object_size, 700u);  // the smallest, not the last
    EXPECT_EQ(limits.timeout_ms, 3000u);
    // The walk state is back where it started.
    EXPECT_EQ(limits.archive_depth, 0u);
    EXPECT_EQ(limits.mail_depth, 0u);
    EXPECT_EQ(limits.container_depth, 0u);
}

// Levels and the timeout keep the value of the last matching object, not the largest or smallest.
// Object deep records archive level 2, then shallow overwrites it with 1. The object size differs:
// it keeps the minimum, as the test above shows.
TEST(ReportLimits, later_node_overwrites_earlier_one)
{
    px_report_limits_t limits(report_from_text(R"(
        object: "/x" archive { type: KP_ARCHIVE name: "ZIP" }
        item { object: "a" archive { type: KP_ARCHIVE name: "ZIP" }
               item { object: "deep" error: KP_ARCHIVE_LEVEL_LIMIT } }
        item { object: "shallow" error: KP_ARCHIVE_LEVEL_LIMIT }
        item { object: "t1" scan_timeout_ms: 5000 error: KP_SCAN_TIMEOUT }
        item { object: "t2" error: KP_SCAN_TIMEOUT })"));
    EXPECT_EQ(limits.archive_level, 1u);
    // The 5000 from t1 is replaced by the unset field of t2, so the result looks the same as if no
    // timeout had been met.
    EXPECT_EQ(limits.timeout_ms, 0u);  // absent field reads 0
}

TEST(ReportLimits, own_container_does_not_count_for_own_error)
{
    px_report_limits_t top(report_from_text(
        R"(object: "/x" archive { type: KP_ARCHIVE name: "ZIP" } error: KP_ARCHIVE_LEVEL_LIMIT)"));
    // The error is recorded before the object's own archive raises the depth, which only its items
    // see. The 0 still differs from the UINT32_MAX that stands for a limit not met.
    EXPECT_EQ(top.archive_level, 0u);

    // A packer limit reported without packer names wraps to all ones.
    px_report_limits_t packer(report_from_text(R"(object: "/x" error: KP_PACKER_LEVEL_LIMIT)"));
    // With no names, the subtraction is 0 - 1 in unsigned arithmetic. The result equals the
    // starting value, so this case cannot be told from a limit that was not met.
    EXPECT_EQ(packer.packer_level, UINT32_MAX);

    // An object-size limit without a size records 0.
    px_report_limits_t size(report_from_text(R"(object: "/x" error: KP_OBJECT_SIZE_LIMIT)"));
    // The starting value is UINT64_MAX, and the unset size reads as 0, which becomes the minimum.
    // Here, unlike in the packer case, the limit can still be seen to have been met.
    EXPECT_EQ(size.min_object_size, 0u);
}

} // namespace
