/*
 * Walks scan report trees recursively to search them, count and rank their threats, recover the
 * limits a scan ran into and write log text. The searches share find_node and find_error and
 * differ in their predicate. The text functions build on these results: a ranked threat goes
 * before an error, and an error before "ok". px_report_limits_t does its own walk, with counters
 * that follow the nesting down and back up. The reports passed in are not changed.
 */
#include "scan/px_report.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"

namespace {

std::string quoted_path(std::string const& path)
{
    return nb_log_quoted(path);
}

// First node in pre-order for which pred holds.
template <class Pred>
qm::ScanReport const* find_node(qm::ScanReport const& node, Pred const& pred)
{
    // The pointer returned leads into the caller's tree and is valid only as long as that tree is.
    if (pred(node))
        return &node;
    for (auto const& item : node.item())
        if (auto found = find_node(item, pred))
            return found;
    return nullptr;
}

template <class Pred>
boost::optional<qm::ScanError> find_error(qm::ScanReport const& report, Pred const& pred)
{
    // has_error is tested first because an unset protobuf enum reads as its default value, which
    // the predicate might accept.
    auto node = find_node(report, [&](qm::ScanReport const& n) { return n.has_error() && pred(n.error()); });
    if (!node)
        return boost::none;
    return node->error();
}

void count_viruses(qm::ScanReport const& report, std::map<std::int32_t, std::uint64_t>& viruses)
{
    for (auto const& virus : report.virus())
        ++viruses[virus.type()];
    for (auto const& item : report.item())
        count_viruses(item, viruses);
}

bool any_error(qm::ScanError) { return true; }
bool non_limit_error(qm::ScanError e) { return !px_is_limit_error(e); }

// A virus entry whose kind came off the wire as an unknown number has its
// required type unset; it must not read as the default (a known virus).
int virus_type(qm::Virus const& virus)
{
    return virus.has_type() ? static_cast<int>(virus.type()) : 0;
}

// Severity of a threat kind; kinds we do not know weigh 0.
int virus_weight(qm::Virus const& virus)
{
    // Only the order of the weights matters, and that 0 is the lowest. An unknown virus, a mere
    // probability in the log text, ranks below even a hacktool.
    switch (virus_type(virus)) {
    case qm::KP_KNOWN_VIRUS: return 1000;
    case qm::KP_VIRUS_MODIFICATION: return 900;
    case qm::KP_UNKNOWN_VIRUS: return 10;
    case qm::KP_ADWARE: return 500;
    case qm::KP_DIALER: return 400;
    case qm::KP_JOKE: return 300;
    case qm::KP_RISKWARE: return 200;
    case qm::KP_HACKTOOL: return 100;
    default: return 0;
    }
}

// Highest weight wins; on equal weight the earlier one in pre-order stays.
void find_worst(qm::ScanReport const& node, qm::Virus const*& worst, int& weight)
{
    for (auto const& v : node.virus()) {
        int w = virus_weight(v);
        // The caller starts with weight 0, so the strict comparison both leaves out threats of
        // weight 0 and keeps the earlier of two equals: weights 500, 1000, 1000 choose the second
        // entry.
        if (w > weight) {
            worst = &v;
            weight = w;
        }
    }
    for (auto const& item : node.item())
        find_worst(item, worst, weight);
}

// The words between the path and the threat's name in a log line. A type outside the list gives
// "?", so its line is still written.
char const* threat_phrase(qm::Virus const& virus)
{
    switch (virus_type(virus)) {
    case qm::KP_KNOWN_VIRUS: return "infected with";
    case qm::KP_VIRUS_MODIFICATION: return "infected with modification of";
    case qm::KP_UNKNOWN_VIRUS: return "probably infected with";
    case qm::KP_ADWARE: return "an adware program";
    case qm::KP_DIALER: return "a dialer program";
    case qm::KP_JOKE: return "a joke program";
    case qm::KP_RISKWARE: return "a riskware program";
    case qm::KP_HACKTOOL: return "a hacktool program";
    default: return "?";
    }
}

void add_threat_lines(qm::ScanReport const& node, std::string const& parent_chain,
                      std::vector<std::string>& lines)
{
    // Each level extends its own copy, so sibling items start from the same prefix. A member c.exe
    // of b.rar inside a.zip gets the chain "a.zip//b.rar//c.exe", and the top node, with no
    // parent, gets no separator.
    std::string chain = parent_chain;
    if (!chain.empty())
        chain += "//";
    chain += node.object();

    if (node.virus_size() > 0) {
        // The chain is quoted as a whole, not name by name.
        std::string const where = quoted_path(chain) + " - ";
        for (auto const& v : node.virus())
            lines.push_back(where + threat_phrase(v) + " " + v.name());
    }
    for (auto const& item : node.item())
        add_threat_lines(item, chain, lines);
}

} // namespace

// px_report_limits_t::visit handles the same seven errors, so a new limit error has to be added in
// both places.
bool px_is_limit_error(qm::ScanError error)
{
    switch (error) {
    case qm::KP_PACKER_LEVEL_LIMIT:
    case qm::KP_ARCHIVE_LEVEL_LIMIT:
    case qm::KP_MAIL_LEVEL_LIMIT:
    case qm::KP_CONTAINER_LEVEL_LIMIT:
    case qm::KP_COMPRESSION_LIMIT:
    case qm::KP_OBJECT_SIZE_LIMIT:
    case qm::KP_SCAN_TIMEOUT:
        return true;
    default:
        return false;
    }
}

bool px_report_has_virus(qm::ScanReport const& report)
{
    return find_node(report, [](qm::ScanReport const& n) { return n.virus_size() > 0; }) != nullptr;
}

bool px_report_has_error(qm::ScanReport const& report)
{
    return px_report_first_error(report).has_value();
}

bool px_report_has_non_limit_error(qm::ScanReport const& report)
{
    return px_report_find_error(report).has_value();
}

unsigned int px_report_virus_count(qm::ScanReport const& report)
{
    // Counts entries, not distinct names: one threat found in two members counts twice. Entries of
    // every type are included, also those of weight 0.
    unsigned int count = static_cast<unsigned int>(report.virus_size());
    for (auto const& item : report.item())
        count += px_report_virus_count(item);
    return count;
}

boost::optional<qm::ScanError> px_report_first_error(qm::ScanReport const& report)
{
    return find_error(report, any_error);
}

boost::optional<qm::ScanError> px_report_find_error(qm::ScanReport const& report)
{
    return find_error(report, non_limit_error);
}

boost::optional<qm::ScanError> px_report_find_limit_error(qm::ScanReport const& report)
{
    return find_error(report, px_is_limit_error);
}

px_scan_counts_t px_scan_counts(qm::ScanReport const& report)
{
    px_scan_counts_t counts;
    if (report.has_size())
        counts.size = report.size();
    count_viruses(report, counts.viruses);
    // A limit error is used only when the whole tree has no other kind. With KP_SCAN_TIMEOUT on
    // the top node and KP_ENGINE_HANGUP on an item, the hangup is recorded although it comes later
    // in the walk.
    auto error = px_report_find_error(report);
    if (!error)
        error = px_report_find_limit_error(report);
    if (error)
        counts.error = *error;
    return counts;
}

bool px_report_in_archive(qm::ScanReport const& report)
{
    // Looks at the type of the top node alone, so an archive attached to a mail does not count
    // here. Whether there are threats is for the caller to find out.
    return report.has_archive() && report.archive().type() == qm::KP_ARCHIVE;
}

bool px_report_in_mail(qm::ScanReport const& report)
{
    return report.has_archive() && report.archive().type() == qm::KP_MAIL;
}

boost::optional<qm::Virus> px_worst_virus(qm::ScanReport const& report)
{
    qm::Virus const* worst = nullptr;
    int weight = 0;
    find_worst(report, worst, weight);
    if (!worst)
        return boost::none;
    // Returns a copy, so the result may outlive the report.
    return *worst;
}

// The heuristic flag is taken from the top node only. The default values in the class are in place
// before the walk starts and stay for each limit that no node reports.
px_report_limits_t::px_report_limits_t(qm::ScanReport const& report)
    : heuristic_analysis(report.heuristic_analysis())
{
    visit(report);
}

// Reads the node's own error first, with the depths of the containers around it, and then goes
// down to its items. If several nodes report the same limit, the last one visited sets the value,
// except for the object size, where the smallest is kept.
void px_report_limits_t::visit(qm::ScanReport const& node)
{
    if (node.has_error()) {
        switch (node.error()) {
        // The level is one less than the number of packer entries: three entries give 2.
        case qm::KP_PACKER_LEVEL_LIMIT:
            // No packer entries give all ones.
            packer_level = static_cast<std::uint32_t>(node.packer_size()) - 1u;
            break;
        case qm::KP_ARCHIVE_LEVEL_LIMIT:
            // For an archive that hits the limit directly inside another archive this gives 1, as
            // only the outer one has been counted by then.
            archive_level = archive_depth;
            break;
        case qm::KP_MAIL_LEVEL_LIMIT:
            mail_level = mail_depth;
            break;
        case qm::KP_CONTAINER_LEVEL_LIMIT:
            container_level = container_depth;
            break;
        case qm::KP_COMPRESSION_LIMIT:
            compression_ratio = node.compression_ratio();
            break;
        case qm::KP_OBJECT_SIZE_LIMIT:
            min_object_size = std::min<std::uint64_t>(min_object_size, node.size());
            break;
        case qm::KP_SCAN_TIMEOUT:
            timeout_ms = node.scan_timeout_ms();
            break;
        default:
            break;
        }
    }

    // A node's own container counts for the levels of its members only.
    std::uint32_t* depth = nullptr;
    // The pointer remembers which counter was raised, so that the same one is lowered after the
    // items. Other container types leave all three alone.
    if (node.has_archive()) {
        switch (node.archive().type()) {
        case qm::KP_ARCHIVE: depth = &archive_depth; break;
        case qm::KP_MAIL: depth = &mail_depth; break;
        case qm::KP_CONTAINER: depth = &container_depth; break;
        default: break;
        }
    }
    if (depth)
        ++*depth;
    for (auto const& item : node.item())
        visit(item);
    // Undoing the step lets the next sibling start at the same depth, and the counters are back at
    // 0 when the walk ends.
    if (depth)
        --*depth;
}

std::string px_report_archive_summary(qm::ScanReport const& report)
{
    // Both callers in this file test has_archive first, since an unset archive would read as the
    // default type.
    std::string kind = boost::algorithm::to_lower_copy(nb_enum_text<qm::ArchiveType>(report.archive().type()));
    return "infected " + kind + " file, malicious objects: " + std::to_string(px_report_virus_count(report));
}

std::string px_report_summary(qm::ScanReport const& report)
{
    std::string text;
    if (report.boot())
        text = "(boot) ";
    text += quoted_path(report.object());
    text += " - ";

    if (auto worst = px_worst_virus(report)) {
        // An archive may hold several threats, so it gets their number instead of the name of the
        // worst.
        if (report.has_archive())
            text += px_report_archive_summary(report);
        else
            text += worst->name();
    } else if (auto error = px_report_first_error(report)) {
        // The first error of either kind is taken, so a scan that stopped at a limit does not read
        // as "ok".
        text += nb_enum_text<qm::ScanError>(*error);
    } else {
        text += "ok";
    }
    return text;
}

std::vector<std::string> px_report_lines(qm::ScanReport const& report)
{
    // The summary puts in its own "(boot) " prefix, so this returns before the loop below could
    // add a second one.
    if (!px_report_has_virus(report))
        return {px_report_summary(report)};

    std::vector<std::string> lines;
    add_threat_lines(report, std::string(), lines);
    if (report.has_archive())
        lines.push_back(quoted_path(report.object()) + " - " + px_report_archive_summary(report));
    // Done last so that the archive line gets the prefix too.
    if (report.boot())
        for (auto& line : lines)
            line.insert(0, "(boot) ");
    return lines;
}

qm::ScanReport px_given_up_report(std::string const& path)
{
    qm::ScanReport report;
    report.set_object(path);
    // This error is not in the limit list, so px_report_has_non_limit_error holds for such a
    // report.
    report.set_error(qm::KP_ENGINE_HANGUP);
    return report;
}
