// The stand-in client's reader of the threats database the daemon names to
// its subscribers: the lines it prints for history events, read in batches
// over one read-only connection kept open, one read transaction a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "read_only_db.h"

class history_reader_t
{
public:
    explicit history_reader_t(std::string db_path);

    struct event_t
    {
        std::int64_t history_id = 0;
        // "PATH: THREAT-NAME: ACTION" (history_line below).
        std::string line;
    };

    // The history events above `after` and up to `up_to`, in order, at most
    // `most` of them, read in one read transaction that has ended when this
    // returns. Nothing when the database cannot be read; `why` then says
    // what went wrong, and the next call opens the database anew.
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

    // read(), for a database whose daemon has ended: one without a
    // write-ahead log (its last connection folded the log into the file and
    // removed it) is read from the file as it stands, and what was read is
    // kept only when the file was not changed meanwhile and no log appeared
    // (a daemon started again); `why` says which otherwise. Nothing is made
    // beside the database either way.
    std::optional<std::vector<event_t>> read_left(std::int64_t after, std::int64_t up_to, std::size_t most,
                                                  std::string& why);

    // The stored threat whose history holds the event `history_id`. Nothing
    // when there is none or the database cannot be read; `why` then says
    // which.
    std::optional<std::int64_t> threat_of(std::int64_t history_id, std::string& why);

private:
    bool ready(std::string& why);
    void forget();
    std::string detection_names(std::int64_t threat_id, std::int64_t before);

    std::string const path_;
    px_db_t db_;
    px_stmt_t events_;
    px_stmt_t detection_;
    px_stmt_t owner_;
    // The names of each threat's detection, as found so far (bounded).
    std::map<std::int64_t, std::string> names_;
    // The connection reads the database file as it stands (read_left).
    bool as_it_stands_ = false;
};
