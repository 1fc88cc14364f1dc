/*
 * Checks the sentence px_db_refusal_text() makes from a database path, whether the file is there,
 * and the exception that stopped it. Each case compares the whole text, so a leftover piece of the
 * SQLite call fails it. The reason comes from the error code, from the words inside the
 * exception's text, or from that text as it stands, and a full disk or a lack of descriptors adds
 * what happens next.
 */
#include "threats/px_db_refusal.h"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "threats/px_sqlite.h"

namespace {

// A client reads what is wrong and what becomes of the database, never the
// SQLite call that met the failure.
TEST(DbRefusal, SaysTheFileAndTheReasonInWords)
{
    // The form in which SQLite failures arrive: the call, then the result code and its words in
    // brackets. None of it may show where a system error code names the reason better.
    std::string const call = "'step: sqlite3_step' -> (result code 0xd: database or disk is full)";
    boost::system::error_code const full(ENOSPC, boost::system::generic_category());
    boost::system::error_code const no_fd(EMFILE, boost::system::generic_category());
    struct case_t
    {
        char const* name;
        // Chooses between "opened" and "made", and for a full disk also between a database that
        // stays as it is and one still to be made.
        bool there;
        px_db_error_t error;
        std::string text;
    } const cases[] = {
        {"a full disk under a database", true, px_db_error_t(call, full, false),
         "database /lib/t.db cannot be opened now: No space left on device (the disk of var_lib_dir is full: the "
         "database stays there as it is, and is opened again once there is room)"},
        {"a full disk before the database", false, px_db_error_t(call + ": No space left on device", full, false),
         "database /lib/t.db cannot be made now: No space left on device (the disk of var_lib_dir is full: the "
         "database is made once there is room)"},
        {"no descriptor", true, px_db_error_t(call, no_fd, false),
         "database /lib/t.db cannot be opened now: Too many open files (no file descriptor left: the database is "
         "opened again once one is free)"},
        {"a lock held", true,
         px_db_error_t("'BEGIN IMMEDIATE' -> (result code 0x5: database is locked): The database is locked: process 7 "
                       "holds the write lock of /lib/t.db-shm",
                       nb_text_code(qm::EC_DB_COMMON_ERROR, "The database is locked"), false),
         "database /lib/t.db cannot be opened now: The database is locked: process 7 holds the write lock of "
         "/lib/t.db-shm"},
        {"SQLite's word alone", true, px_db_error_t("'open: sqlite3_open_v2' -> (result code 0x1a: file is not a database)"),
         "database /lib/t.db cannot be opened now: file is not a database"},
        {"a text of its own", true, px_db_error_t("Unknown schema version 9"),
         "database /lib/t.db cannot be opened now: Unknown schema version 9"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // In the lock case the longer text behind the brackets wins over the code's own message,
        // because it names the process holding the lock. With no code given, "(result code 0x1a:
        // file is not a database)" shrinks to its last words.
        EXPECT_EQ(c.text, px_db_refusal_text("/lib/t.db", c.there, c.error));
    }
    // An exception that is no px_db_error_t is accepted too, and its what() is used unchanged.
    EXPECT_EQ("database /lib/t.db cannot be made now: no room", px_db_refusal_text("/lib/t.db", false, std::runtime_error("no room")));
}

}  // namespace
