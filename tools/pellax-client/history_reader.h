// The stand-in client's reader of the threats database the daemon names to
// its subscribers: the lines it prints for history events, read in batches
// over one read-only connection kept open while it serves (px_db_view_t),
// one read transaction a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db_view.h"

class history_reader_t
{
public:
    explicit history_reader_t(std::string db_path);

    struct event_t
    {
        // The history id of the event; for ids the database no longer
        // holds, the first and the last of them.
        std::int64_t history_id = 0;
        std::int64_t through = 0;
        // "PATH: THREAT-NAME: ACTION" (history_line below); empty for ids
        // the database no longer holds.
        std::string line;

        bool removed() const { return line.empty(); }
    };

    // The history events above `after` and up to `up_to`, in order, at most
    // `most` of them, read in one read transaction that has ended when this
    // returns. Ids in between that the database gave out and holds no
    // longer (a daemon removes the records of neutralised threats when it
    // opens it) come as removed entries in their place, one for each run
    // of them; ids it has not given out yet come not at all. Nothing when
    // the database cannot be read; `why` then says what went wrong, and the
    // next call opens the database anew.
    //
    // A line is "PATH: THREAT-NAME: ACTION": PATH where the event happened
    // (its report's object, else the threat's path), the names those of the
    // event's report, or, when that names none, of the threat's latest
    // earlier report that names some (its detection's); the action being
    // what happened ("detected", "cured", "cured by deletion", "cured and
    // moved to NEW", "quarantined", "deleted", "ignored", "met again"), "not
    // cured, moved to NEW" for a cure that failed with the file moved, or
    // what was tried and " failed: TEXT" ("cure failed: Object cannot be
    // cured").
    std::optional<std::vector<event_t>> read(std::int64_t after, std::int64_t up_to, std::size_t most,
                                             std::string& why);

    // The daemon that wrote the database has ended: from now on it is read
    // as its files stand (px_db_view_t).
    void writer_ended() { view_.writer_ended(); }
    // Whether the last read that failed may succeed later with the files
    // where they are (px_db_view_t::may_pass).
    bool may_pass() const { return view_.may_pass(); }

    // The stored threat whose history holds the event `history_id`. Nothing
    // when there is none or the database cannot be read; `why` then says
    // which.
    std::optional<std::int64_t> threat_of(std::int64_t history_id, std::string& why);

private:
    std::string detection_names(sqlite3_stmt* detection, std::int64_t threat_id, std::int64_t before);

    px_db_view_t view_;
    // The names of each threat's detection, as found so far (bounded).
    std::map<std::int64_t, std::string> names_;
};
