/*
 * Turns scan messages into text, one line for a start answer and, for each task record, a head
 * line followed by one line per report. Reports nest, as with an archive and its members, so
 * threats and errors are gathered by walking the tree recursively, and each report still gives a
 * single line. No state is kept between calls.
 */
#include "scan_printer.h"

#include <sstream>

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
    // Reached by a value outside the four cases, so the line is still printed.
    return "?";
}

// Depth first, and only the first error found is told: a report's own error hides those of its
// members. Each level on the way up puts its member's name in front, so an error in b.txt inside
// a.tar inside the report reads "a.tar: b.txt: TEXT". An empty string means no error.
std::string error_of(qm::ScanReport const& report)
{
    if (report.has_error())
        return nb_enum_text<qm::ScanError>(report.error());
    for (auto const& item : report.item()) {
        std::string const inner = error_of(item);
        if (!inner.empty())
            return item.object() + ": " + inner;
    }
    return std::string();
}

// The threat names of a report and its members, "member: name" for members.
void threats_of(qm::ScanReport const& report, std::string const& where, std::vector<std::string>& out)
{
    for (auto const& virus : report.virus())
        out.push_back(where.empty() ? virus.name() : where + ": " + virus.name());
    // The path grows by "/" at each level: a threat X in b.exe inside a.zip inside the report
    // comes out as "a.zip/b.exe: X". The report's own object is left out, as report_line prints
    // it.
    for (auto const& item : report.item())
        threats_of(item, where.empty() ? item.object() : where + "/" + item.object(), out);
}

std::string report_line(px::ScanInfoReport const& entry)
{
    qm::ScanReport const& report = entry.scanreport();
    std::vector<std::string> threats;
    threats_of(report, std::string(), threats);
    std::ostringstream line;
    // A threat outranks an error: a report with both gives only the THREAT line, and the error is
    // not shown.
    if (!threats.empty()) {
        line << "  THREAT " << report.object() << " ";
        for (std::size_t i = 0; i < threats.size(); ++i)
            line << (i == 0 ? "" : ", ") << threats[i];
        if (entry.has_threat_id())
            line << " (threat id " << entry.threat_id() << ")";
        return line.str();
    }
    std::string const error = error_of(report);
    if (!error.empty())
        line << "  error  " << report.object() << ": " << error;
    else
        line << "  clean  " << report.object();
    return line.str();
}

} // namespace

std::vector<std::string> px_readable_scan_info(px::ScanInfo const& info)
{
    std::vector<std::string> lines;
    std::ostringstream head;
    head << "task " << info.task_id() << " " << state_name(info.state());
    // Who started the task is told only while it is pending; records in later states leave it out
    // even if they carry details.
    if (info.has_details() && info.state() == px::SCAN_STATE_PENDING) {
        px::ScanDetails const& d = info.details();
        head << ", started by " << nb_enum_text<qm::Application>(d.origin()) << ":" << d.origin_pid()
             << " for uid " << d.origin_uid();
        if (d.has_comment())
            head << ", \"" << d.comment() << "\"";
    }
    if (info.has_progress()) {
        px::ScanProgress const& p = info.progress();
        head << ", " << p.files_scanned() << "/" << p.files_to_scan() << " files"
             << (p.traverse_done() ? "" : " (still walking)");
        if (p.has_scanning_now())
            head << ", at " << p.scanning_now();
    }
    // The status is given both as its number and as its text.
    if (info.has_result())
        head << ", final status " << info.result().final_status() << " ("
             << nb_enum_text<qm::ErrorCode>(info.result().final_status()) << ")";
    lines.push_back(head.str());
    for (auto const& entry : info.report())
        lines.push_back(report_line(entry));
    return lines;
}

std::vector<std::string> px_readable_scan_lines(px::ServerMessage const& message)
{
    std::vector<std::string> lines;
    switch (message.tag()) {
    case px::ServerMessage::START_SCAN_RESPONSE:
        if (message.has_error())
            lines.push_back("scan refused: " + nb_error_text(message.error()));
        else
            lines.push_back("task " + std::to_string(message.task_id()) + " accepted");
        break;
    case px::ServerMessage::SCAN_INFO_NOTIFICATION:
        // The returned vector lives until the inner loop ends, so its lines can be moved out.
        for (auto const& info : message.info())
            for (auto& line : px_readable_scan_info(info))
                lines.push_back(std::move(line));
        break;
    default:
        break;
    }
    return lines;
}
