/*
 * Turns the daemon's protobuf messages into the text lines the client prints, without printing or
 * keeping state itself. For a scan report, two recursive walks over the tree of items append to
 * one shared vector: the first collects threats, and the second looks for an error only if the
 * first found none. Task records take a separate route, where one line is built up from whichever
 * optional fields are set.
 */
#include "verdict_lines.h"

#include "framework/nb_error.h"

namespace {

char const* state_name(px::ScanState state)
{
    switch (state) {
    case px::SCAN_STATE_PENDING:
        return "PENDING";
    case px::SCAN_STATE_RUNNING:
        return "RUNNING";
    case px::SCAN_STATE_FINISHING:
        return "FINISHING";
    case px::SCAN_STATE_FINISHED:
        return "FINISHED";
    }
    // Reached for a state value outside the four cases, so the caller still gets a printable
    // string.
    return "?";
}

// The path of a report inside its parent's: members are joined with "/".
std::string inner_path(std::string const& where, qm::ScanReport const& report)
{
    return where.empty() ? report.object() : where + "/" + report.object();
}

// Appends in pre-order: a report's own threats come before those of its members. A virus V in
// member b of a.zip gives "a.zip/b: V FOUND".
void threat_lines(qm::ScanReport const& report, std::string const& where, std::vector<verdict_line_t>& out)
{
    std::string const path = inner_path(where, report);
    for (auto const& virus : report.virus())
        out.push_back({verdict_line_t::threat, path + ": " + virus.name() + " FOUND"});
    for (auto const& item : report.item())
        threat_lines(item, path, out);
}

// Depth-first search that stops at the first error, so it adds at most one line. The result says
// whether it added one; a report's own error wins over its members'.
bool error_line(qm::ScanReport const& report, std::string const& where, std::vector<verdict_line_t>& out)
{
    std::string const path = inner_path(where, report);
    if (report.has_error()) {
        out.push_back({verdict_line_t::error, path + ": " + nb_enum_text<qm::ScanError>(report.error())});
        return true;
    }
    for (auto const& item : report.item())
        if (error_line(item, path, out))
            return true;
    return false;
}

} // namespace

std::vector<verdict_line_t> px_verdict_lines(qm::ScanReport const& report)
{
    std::vector<verdict_line_t> lines;
    if (report.has_passed_over()) {
        lines.push_back({verdict_line_t::passed_over, report.object() + ": passed over: " + report.passed_over()});
        return lines;
    }
    threat_lines(report, std::string(), lines);
    // The order matters: error_line runs only while lines is empty, so a threat hides errors
    // elsewhere in the tree. "clean" needs both walks to find nothing.
    if (lines.empty() && !error_line(report, std::string(), lines))
        lines.push_back({verdict_line_t::clean, report.object() + ": clean"});
    return lines;
}

verdict_line_t px_error_line(std::string const& path, qm::Error const& error)
{
    return {verdict_line_t::error, path + ": " + nb_error_text(error)};
}

std::vector<std::string> px_task_lines(px::ScanInfo const& info)
{
    std::vector<std::string> lines;
    std::string const task = "task " + std::to_string(info.task_id()) + ": ";
    std::string head = task + state_name(info.state());
    // Details are printed for a pending task only, though in any state their presence keeps the
    // line below.
    if (info.has_details() && info.state() == px::SCAN_STATE_PENDING) {
        px::ScanDetails const& d = info.details();
        head += ", started by " + nb_enum_text<qm::Application>(d.origin()) + ":" + std::to_string(d.origin_pid())
                + " for uid " + std::to_string(d.origin_uid());
        if (d.has_comment())
            head += ", \"" + d.comment() + "\"";
    }
    if (info.has_progress()) {
        px::ScanProgress const& p = info.progress();
        head += ", " + std::to_string(p.files_scanned()) + "/" + std::to_string(p.files_to_scan()) + " files"
                + (p.traverse_done() ? "" : " (still walking)");
        if (p.has_scanning_now())
            head += ", at " + p.scanning_now();
    }
    if (info.has_result())
        head += ", " + nb_enum_text<qm::ErrorCode>(info.result().final_status());
    // Records that only carry a batch of reports repeat the state: their
    // reports are what counts.
    if (info.report_size() == 0 || info.has_details() || info.has_progress() || info.has_result())
        lines.push_back(head);
    return lines;
}

// A finished task that carries no result does not count as failed.
bool px_task_failed(px::ScanInfo const& info)
{
    return info.state() == px::SCAN_STATE_FINISHED && info.has_result()
           && info.result().final_status() != qm::EC_OK;
}
