// Nested transactions on one connection of the SQLite layer
// (threats/px_sqlite.h), and the guard that rolls back what was left open.
#pragma once

#include <sqlite3.h>

#include "threats/px_sqlite.h"

// Nested transactions on a connection: the outermost is
// "BEGIN IMMEDIATE TRANSACTION;" ... "COMMIT;" / "ROLLBACK;", every inner
// one "SAVEPOINT p;" ... "RELEASE p;" / "ROLLBACK TO p;" "RELEASE p;".
class px_sqlite_transactions_t
{
public:
    explicit px_sqlite_transactions_t(sqlite3* db);

    // A failed outermost COMMIT or ROLLBACK that left no transaction open
    // (SQLite ends it itself after some errors) counts as the end of it.
    //
    // When SQLite has ended the transaction by itself while levels were
    // open (after a full disk, an I/O error, no memory), the depth goes back
    // to 0 and the levels still open count as lost: until each of them has
    // been ended, begin() and commit() throw px_db_error_t with the code that
    // ended it, and rollback() does nothing. So no inner level runs on its
    // own, outside the transaction it was begun in, and the outermost
    // commit() reports the loss.
    //
    // After the outermost COMMIT the database's name is looked at
    // (px_sqlite_after_commit): committed into a file replaced at its name
    // meanwhile, commit() throws px_db_error_t with that reason
    // (EC_NOT_READY, not broken): what it committed is not done.

    void begin();
    void commit();
    void rollback();
    int depth() const noexcept { return depth_; }

private:
    void end_outermost(px_sqlite_slot_t& slot);
    // Whether SQLite ended the open transaction; if so the depth is 0 now.
    bool lost();
    [[noreturn]] void throw_lost() const;

    sqlite3* db_;
    int depth_ = 0;
    // Levels begun inside a transaction that SQLite has ended, not ended yet.
    int dangling_ = 0;
    int lost_rc_ = SQLITE_OK;
    px_sqlite_slot_t savepoint_, release_, rollback_to_, begin_, commit_, rollback_;
};

// begin() at construction; rollback() when left without commit(). A failing
// rollback is not thrown (the original failure is on its way).
class px_sqlite_transaction_guard_t
{
public:
    explicit px_sqlite_transaction_guard_t(px_sqlite_transactions_t& t) : t_(t) { t_.begin(); }
    ~px_sqlite_transaction_guard_t();
    px_sqlite_transaction_guard_t(px_sqlite_transaction_guard_t const&) = delete;
    px_sqlite_transaction_guard_t& operator=(px_sqlite_transaction_guard_t const&) = delete;

    void commit();

private:
    px_sqlite_transactions_t& t_;
    bool open_ = true;
};
