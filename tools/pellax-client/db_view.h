// One database the daemon names, as the stand-in client reads it: by the
// road its files call for at each read, over one connection kept while
// that road holds, with the statements prepared on it.
//
// Roads (read_only_db.h):
// - While the daemon runs, the database is read with its locks and through
//   its wal-index, waiting for its writes (px_open_read_only).
// - Once the daemon has ended (writer_ended()), and whenever no write-ahead
//   log is there (a daemon removes it when it closes the database last, and
//   makes it before anything else when it opens it), the files are read as
//   they stand (px_open_as_it_stands): no lock, no wal-index, nothing made.
//   What such a read found counts only when the files did not change while
//   it was read (unchanged()); when they did, a daemon writes them again,
//   and the next reads wait for its writes as above.
//
// Event-loop thread.
#pragma once

#include <map>
#include <string>

#include "read_only_db.h"

class px_db_view_t
{
public:
    explicit px_db_view_t(std::string path);
    ~px_db_view_t();
    px_db_view_t(px_db_view_t const&) = delete;
    px_db_view_t& operator=(px_db_view_t const&) = delete;

    std::string const& path() const { return path_; }

    // The daemon that wrote the database has ended: from now on the files
    // are read as they stand (until they change).
    void writer_ended();

    // The connection for the next read, opened by the road the files call
    // for now (the one open kept while that road holds); null, with `why`,
    // when it cannot be opened.
    sqlite3* connect(std::string& why);
    // The statement of `sql` (a text that lives as long as the program) on
    // connect()'s connection, reset, its bindings cleared. Null, with
    // `why`, when it cannot be prepared (the caller says failed() once it
    // is done with the connection).
    sqlite3_stmt* statement(char const* sql, std::string& why);

    // After a read: whether what it found can stand. False, with `why`, when
    // the files changed under a read that takes no lock; the connection is
    // dropped.
    bool unchanged(std::string& why);
    // A read failed with SQLite's `rc` (extended): the connection is
    // dropped, with the statements had from it.
    void failed(int rc);

    // Whether the last failure is one that can pass while the files stay
    // where they are: a daemon's lock or hold, its index being rebuilt, its
    // files being closed or changed under the read.
    bool may_pass() const;

private:
    void drop();

    std::string const path_;
    px_db_t db_;
    std::map<char const*, px_stmt_t> statements_;
    // The connection reads the files as they stand, and their state when
    // it was opened.
    bool as_it_stands_ = false;
    px_db_files_t opened_;
    // The daemon has ended; a daemon wrote the files after that.
    bool ended_ = false;
    bool written_since_ = false;
    // SQLite's code of the last failure (-1: the files changed under the
    // read), and the road it happened on.
    int last_failure_ = 0;
    bool failed_as_it_stands_ = false;
};
