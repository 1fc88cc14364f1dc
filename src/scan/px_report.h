#pragma once

// Read-only inspection of scan report trees and their text forms.
//
// Every search walks the tree depth first in pre-order (a node before its
// items, items in their order) and stops at the first match.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "core/px_scan_counts.h"
#include "scan_report.pb.h"

// True for the errors that mean the scan stopped at a limit of the request,
// so that a scan with wider limits could see more.
bool px_is_limit_error(qm::ScanError error);

bool px_report_has_virus(qm::ScanReport const& report);
bool px_report_has_error(qm::ScanReport const& report);
bool px_report_has_non_limit_error(qm::ScanReport const& report);
unsigned int px_report_virus_count(qm::ScanReport const& report);

// Error of the first node that has one.
boost::optional<qm::ScanError> px_report_first_error(qm::ScanReport const& report);
// Error of the first node whose error is not a limit error.
boost::optional<qm::ScanError> px_report_find_error(qm::ScanReport const& report);
// Error of the first node whose error is a limit error.
boost::optional<qm::ScanError> px_report_find_limit_error(qm::ScanReport const& report);

// What the report adds to the statistics: its size when it has one, every
// virus of the tree by type, and at most one error (the first that is not a
// limit error, else the first limit error).
px_scan_counts_t px_scan_counts(qm::ScanReport const& report);

// The top report is itself an archive (or a mail) holding the threats.
bool px_report_in_archive(qm::ScanReport const& report);
bool px_report_in_mail(qm::ScanReport const& report);

// The most severe threat of the tree: the first, in pre-order, of the highest
// weight. Threats of weight 0 are never chosen.
boost::optional<qm::Virus> px_worst_virus(qm::ScanReport const& report);

// How thorough the scan behind a report was. Limits that were not met hold
// all ones, so they compare as wider than any requested limit.
struct px_report_limits_t {
    std::uint32_t timeout_ms = 0;
    bool heuristic_analysis = false;
    std::uint32_t packer_level = UINT32_MAX;
    std::uint32_t archive_level = UINT32_MAX;
    std::uint32_t mail_level = UINT32_MAX;
    std::uint32_t container_level = UINT32_MAX;
    std::uint32_t compression_ratio = UINT32_MAX;
    std::uint64_t min_object_size = UINT64_MAX;
    // Walk state: enclosing containers of each kind.
    std::uint32_t archive_depth = 0;
    std::uint32_t mail_depth = 0;
    std::uint32_t container_depth = 0;

    explicit px_report_limits_t(qm::ScanReport const& report);

private:
    void visit(qm::ScanReport const& node);
};

// "infected <container kind> file, malicious objects: <count>"
std::string px_report_archive_summary(qm::ScanReport const& report);

// One line for the whole report: quoted path, " - " and the verdict.
std::string px_report_summary(qm::ScanReport const& report);

// One line per threat with the chain of member names, plus the archive line;
// the summary line alone when the report holds no threat.
std::vector<std::string> px_report_lines(qm::ScanReport const& report);

// The report of a file whose engine request was given up for want of an
// answer: its path and the error KP_ENGINE_HANGUP.
qm::ScanReport px_given_up_report(std::string const& path);
