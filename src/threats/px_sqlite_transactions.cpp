#include "threats/px_sqlite_transactions.h"

#include <cerrno>
#include <sstream>
#include <string>

#include <boost/system/error_code.hpp>

#include "framework/nb_error.h"
#include "threats/px_sqlite_vfs.h"

px_sqlite_transactions_t::px_sqlite_transactions_t(sqlite3* db)
    : db_(db)
    , savepoint_(db, "SAVEPOINT p;")
    , release_(db, "RELEASE p;")
    , rollback_to_(db, "ROLLBACK TO p;")
    , begin_(db, "BEGIN IMMEDIATE TRANSACTION;")
    , commit_(db, "COMMIT;")
    , rollback_(db, "ROLLBACK;")
{
}

void px_sqlite_transactions_t::begin()
{
    if (dangling_ > 0)
        throw_lost();  // the outer levels have no transaction left to nest in
    px_sqlite_use_t(depth_ < 1 ? begin_ : savepoint_)->step();
    ++depth_;
}

bool px_sqlite_transactions_t::lost()
{
    if (depth_ < 1 || !sqlite3_get_autocommit(db_))
        return false;
    // SQLite has ended the transaction itself (after a full disk, an I/O
    // error, no memory): this level ends here, the outer ones are left
    // without a transaction.
    int const rc = sqlite3_errcode(db_);
    lost_rc_ = rc == SQLITE_OK ? SQLITE_ABORT : rc;
    dangling_ = depth_ - 1;
    depth_ = 0;
    return true;
}

void px_sqlite_transactions_t::throw_lost() const
{
    std::ostringstream s;
    s << "Transaction ended by SQLite -> (result code 0x" << std::hex << lost_rc_ << ": " << sqlite3_errstr(lost_rc_)
      << ')';
    char const* const file = sqlite3_db_filename(db_, "main");
    throw px_sqlite_error(db_, lost_rc_, s.str(), file ? file : "");
}

void px_sqlite_transactions_t::end_outermost(px_sqlite_slot_t& slot)
{
    try {
        px_sqlite_use_t(slot)->step();
    } catch (px_db_error_t const&) {
        if (sqlite3_get_autocommit(db_))
            depth_ = 0;
        throw;
    }
}

void px_sqlite_transactions_t::commit()
{
    if (dangling_ > 0) {
        --dangling_;
        throw_lost();
    }
    if (lost())
        throw_lost();
    if (depth_ < 2) {
        end_outermost(commit_);
        --depth_;
        // Written, but a crash now could lose it: another opener would
        // trust a wal-index that does not name its frames.
        if (px_sqlite_index_exposed(db_))
            throw px_db_error_t("'COMMIT;' -> the wal-index that a write found no room in could not be kept from"
                                " other openers",
                                boost::system::error_code(ENOSPC, boost::system::generic_category()), false);
        // Committed into a file that is no longer at its name: not done.
        std::string const replaced = px_sqlite_after_commit(db_);
        if (!replaced.empty())
            throw px_db_error_t("'COMMIT;' -> " + replaced, nb_not_ready_code(replaced), false);
        return;
    }
    px_sqlite_use_t(release_)->step();
    --depth_;
}

void px_sqlite_transactions_t::rollback()
{
    if (dangling_ > 0) {
        --dangling_;
        return;
    }
    if (lost() || (depth_ < 1 && sqlite3_get_autocommit(db_)))
        return;  // rolled back already
    if (depth_ < 2) {
        end_outermost(rollback_);
    } else {
        px_sqlite_use_t(rollback_to_)->step();
        px_sqlite_use_t(release_)->step();
    }
    --depth_;
}

px_sqlite_transaction_guard_t::~px_sqlite_transaction_guard_t()
{
    if (!open_)
        return;
    try {
        t_.rollback();
    } catch (...) {
    }
}

void px_sqlite_transaction_guard_t::commit()
{
    t_.commit();
    open_ = false;
}

