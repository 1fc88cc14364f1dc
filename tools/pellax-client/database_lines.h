// What the stand-in client reads from the quarantine database the daemon
// names to its subscribers (read only; the daemon writes it), and the threat
// names of a report (history_reader.h reads the threats database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan_report.pb.h"

// The threat names of a report and its members, joined with ", ".
std::string px_threat_names(qm::ScanReport const& report);

struct px_quarantine_row_t
{
    std::int64_t file_id = 0;
    std::string entry_id;
    std::string original_path;
    std::string quarantine_dir;
    std::string threat_names;
    // The entry's file was cured where it lies (it stays in the quarantine).
    bool cured = false;
};

// The entries of the quarantine database at `db_path` by file id, all of
// them or only the one of `file_id`. Nothing when the database cannot be
// read; `why` then says what went wrong.
std::optional<std::vector<px_quarantine_row_t>> px_quarantine_rows(std::string const& db_path,
                                                                   std::optional<std::int64_t> file_id,
                                                                   std::string& why);
