// What the stand-in client reads from the quarantine database the daemon
// names to its subscribers (read only; the daemon writes it), and the threat
// names of a report (history_reader.h reads the threats database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db_view.h"
#include "pellax_client_ipc.pb.h"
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

// The entries of the quarantine database of `view` by file id, all of them
// or only the one of `file_id`, read in one read transaction. Nothing when
// the database cannot be read; `why` then says what went wrong.
std::optional<std::vector<px_quarantine_row_t>> px_quarantine_rows(px_db_view_t& view,
                                                                   std::optional<std::int64_t> file_id,
                                                                   std::string& why);

// What the quarantine database says of an entry a notification named.
struct px_quarantine_change_t
{
    enum class state_t
    {
        // Held: `row` (under another file id when a start of the daemon
        // numbered the entries anew).
        there,
        // Not held, while its quarantine directory is indexed.
        gone,
        // Neither the entry nor its quarantine directory is indexed (a start
        // of the daemon empties the index and rebuilds it directory by
        // directory).
        not_indexed,
    };
    state_t state = state_t::gone;
    px_quarantine_row_t row;
};

// The entry `id` (its file id, its entry id, the chunk id of its quarantine
// directory) in the database of `view`, read in one read transaction: by
// its file id, and, when that holds no such entry, by its entry id. Nothing
// when the database cannot be read; `why` then says what went wrong.
std::optional<px_quarantine_change_t> px_quarantine_change(px_db_view_t& view, px::QEntryId const& id,
                                                           std::string& why);
