// What the stand-in client reads from the databases the daemon names to its
// subscribers (read only; the daemon writes them): the lines it prints for a
// history id of the threats database and for the entries of the quarantine
// database, and the stored id of a threat whose operation was refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan_report.pb.h"

// The threat names of a report and its members, joined with ", ".
std::string px_threat_names(qm::ScanReport const& report);

// "PATH: THREAT-NAME: ACTION" for one history event of the threats database
// (PATH where the event happened: its report's object, else the threat's path)
// at `db_path`, the names those of the event's report, or of the threat's
// detection when that report names none; the action being what happened ("detected", "cured",
// "cured by deletion", "cured and moved to NEW", "quarantined", "deleted", "ignored", "met again"),
// "not cured, moved to NEW" for a cure that failed with the file moved, or what was tried and
// " failed: TEXT" ("cure failed: Object cannot be cured"). Nothing when the event cannot be read;
// `why` then says what went wrong.
std::optional<std::string> px_history_line(std::string const& db_path, std::int64_t history_id, std::string& why);

// The history ids of the threats database at `db_path` above `after` and
// up to `up_to`, in order. Nothing when the database cannot be read; `why`
// then says what went wrong.
std::optional<std::vector<std::int64_t>> px_history_ids(std::string const& db_path, std::int64_t after,
                                                        std::int64_t up_to, std::string& why);

struct px_quarantine_row_t
{
    std::int64_t file_id = 0;
    std::string entry_id;
    std::string original_path;
    std::string quarantine_dir;
    std::string threat_names;
};

// The entries of the quarantine database at `db_path` by file id, all of
// them or only the one of `file_id`. Nothing when the database cannot be
// read; `why` then says what went wrong.
std::optional<std::vector<px_quarantine_row_t>> px_quarantine_rows(std::string const& db_path,
                                                                   std::optional<std::int64_t> file_id,
                                                                   std::string& why);

// The id in the threats database at `db_path` of the threat at `path` on
// which an operation that process `pid` asked for was refused for a bound
// (36), the latest such; an operation on a threat a scan reported takes the
// report's id out of the daemon's hands, and a later one names the stored
// threat by this id. Nothing when there is none or the database cannot be
// read; `why` then says which.
std::optional<std::int64_t> px_refused_threat_id(std::string const& db_path, std::string const& path,
                                                 std::uint32_t pid, std::string& why);
