// What the daemon reports, as the lines the stand-in client prints. Every
// verdict takes one line of the same form, whichever command got it:
//
//     PATH: clean
//     PATH: THREAT-NAME FOUND       (a member of an archive: PATH/MEMBER)
//     PATH: ERROR TEXT
//     PATH: passed over: WHY            (not scanned on purpose: no error)
#pragma once

#include <string>
#include <vector>

#include "pellax_client_ipc.pb.h"
#include "scan_report.pb.h"

struct verdict_line_t
{
    enum kind_t
    {
        clean,
        threat,
        error,
        passed_over,
    };
    kind_t kind;
    std::string text;
};

// One line per threat of the report and its members; without threats, the
// report's error (or its first member's), or "clean"; for a report of an
// object passed over, that line alone.
std::vector<verdict_line_t> px_verdict_lines(qm::ScanReport const& report);

// "PATH: ERROR TEXT" for an error the daemon answered about a path.
verdict_line_t px_error_line(std::string const& path, qm::Error const& error);

// Scan information about a task other than its reports, for watching:
// "task 3: PENDING, started by APP_GENERIC:812 for uid 0",
// "task 3: RUNNING, 12/40 files, at /home/a/x", "task 3: FINISHED, Success".
std::vector<std::string> px_task_lines(px::ScanInfo const& info);

// The final status of a finished task is not EC_OK.
bool px_task_failed(px::ScanInfo const& info);
