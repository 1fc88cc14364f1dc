// Choosing and opening a database file: which numbered names count, the next
// number for a file given up, the 5 s retries, and a corrupt file left behind
// for a new one whose ids go on above the old ones.
#include "threats/px_sqlite_connector.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/future.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/read_file.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "threats/px_sqlite.h"
#include "threats/px_threats_data_base_sqlite.h"

namespace fs = boost::filesystem;

namespace {

// The fixture drives a real connector over a scratch directory and records what it asks to open
// instead of opening a database. Tests call connect(), then run the io context through
// wait_tries() until enough tries are recorded, and compare the whole list. The mutex guards the
// list, which the open callback appends to while the waiting predicate reads it.
class SqliteConnector : public testing::Test
{
protected:
    using open_t = px_sqlite_connector_t::open_t;

    // Connects with an open callback that records "<file name> after <replaced
    // name>" and then does `then` (which may throw).
    void connect(fs::path const& base, std::function<void(int)> then = {})
    {
        // The promise is fulfilled before the future is handed over, so the base path is ready at
        // once. The shared state outlives this local promise.
        boost::promise<fs::path> promise;
        promise.set_value(base);
        connector->connect(promise.get_future().share(),
                           [this, then](fs::path const& file, fs::path const& replaced, px_task_queue_t&) {
                               int n;
                               {
                                   // The lock covers only the recording: the try is in the list
                                   // before `then` can throw, so failed tries are recorded too,
                                   // and `then` runs without the mutex.
                                   std::lock_guard<std::mutex> lock(mutex);
                                   // An empty replaced path leaves nothing behind the word:
                                   // "stem_10.db after " means that no file was given up for this
                                   // one.
                                   tries.push_back(file.filename().string() + " after " +
                                                   replaced.filename().string());
                                   n = static_cast<int>(tries.size());
                               }
                               // The number counts from 1 over all tries of the test, not from
                               // each connect().
                               if (then)
                                   then(n);
                           });
    }

    // True once at least `n` tries are recorded. There may be more by then, so tests compare the
    // full list afterwards. The default wait leaves room for several 5 s retries.
    bool wait_tries(std::size_t n, int seconds = 30)
    {
        return px_run_until(
            io,
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return tries.size() >= n;
            },
            std::chrono::seconds(seconds));
    }

    std::vector<std::string> recorded()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return tries;
    }

    void touch(std::string const& name) { dir.write(name, ""); }

    scratch_dir_t dir{"sqlite-connector"};
    // A directory and a stem without suffix: the connector adds ".db" for number 0 and "_<n>.db"
    // for the others.
    fs::path const base{dir.path() + "/stem"};
    boost::asio::io_context io;
    std::mutex mutex;
    std::vector<std::string> tries;
    // Declared last and so destroyed first, while the io context, the mutex and the list that its
    // callback uses still exist.
    std::unique_ptr<px_sqlite_connector_t> connector = std::make_unique<px_sqlite_connector_t>(io);
};

TEST_F(SqliteConnector, OnlyWellFormedNumberedFilesCount)
{
    struct case_t
    {
        char const* name;
        std::vector<std::string> files;
        int largest;
    };
    // Numbers compare as integers: 10 beats 9, which would win as text. The names that never count
    // have a zero, a leading zero, a further suffix, no digits, another case, a prefix, no
    // underscore, or a number too large for an int.
    case_t const cases[] = {
        {"none", {}, 0},
        {"the plain file", {"stem.db"}, 0},
        {"the largest of several", {"stem_2.db", "stem_10.db", "stem_9.db"}, 10},
        {"names that never count",
         {"stem_0.db", "stem_03.db", "stem_7.db.bak", "stem_x.db", "stem_5.DB", "xstem_9.db", "stem_.db",
          "stem_8db", "stem_99999999999.db"},
         0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir_t d("names");
        for (auto const& f : c.files)
            d.write(f, "");
        EXPECT_EQ(c.largest, px_sqlite_connector_t::largest_number(d.path(), "stem"));
    }
    scratch_dir_t d("names");
    fs::create_directory(d.path() + "/stem_20.db");
    // The link's target does not exist, so the entry counts by its own name without being
    // followed.
    fs::create_symlink(d.path() + "/nowhere", d.path() + "/stem_4.db");
    EXPECT_EQ(4, px_sqlite_connector_t::largest_number(d.path(), "stem"))
        << "a directory never counts, a symbolic link does";
    EXPECT_THROW(px_sqlite_connector_t::largest_number(d.path() + "/missing", "stem"), fs::filesystem_error);
}

TEST_F(SqliteConnector, TheHighestFileFirstThenANewNumberForEachConnectAgain)
{
    touch("stem_2.db");
    touch("stem_10.db");
    connect(base);
    connect(base);
    ASSERT_TRUE(wait_tries(2));
    fs::path const other = dir.path() + "/other/stem";
    fs::create_directories(other.parent_path());
    connect(other);
    connect(base);
    ASSERT_TRUE(wait_tries(4));
    // The second connect gives up stem_10.db and moves to 11. The callback creates no file, so 10
    // is still the largest on disk when the base path comes back after the other one, and nothing
    // is replaced then.
    EXPECT_EQ((std::vector<std::string>{"stem_10.db after ", "stem_11.db after stem_10.db", "stem.db after ",
                                        "stem_10.db after "}),
              recorded())
        << "another base path starts at its largest number without adding one";
}

// The same path to another directory (a descriptor number taken again, a
// directory replaced at its path) is not the directory whose file was given
// up: its highest file is opened, not passed over.
TEST_F(SqliteConnector, TheSamePathToAnotherDirectoryStartsAtItsLargestNumber)
{
    fs::path const place = dir.path() + "/place";
    fs::path const stem = place / "stem";
    fs::create_directories(place);
    dir.write("place/stem_3.db", "");
    connect(stem);
    ASSERT_TRUE(wait_tries(1));
    // Renamed rather than removed: the old directory keeps its inode, so the new one at the same
    // path cannot be given the same number.
    fs::rename(place, dir.path() + "/old");
    fs::create_directories(place);
    dir.write("place/stem_5.db", "");
    connect(stem);
    ASSERT_TRUE(wait_tries(2));
    EXPECT_EQ((std::vector<std::string>{"stem_3.db after ", "stem_5.db after "}), recorded());
}

// A failure met again on the same file is an Error line once, and once more
// after say_again() (a new configuration).
TEST_F(SqliteConnector, ABrokenFileIsPassedOverAnyOtherFailureTriedAgain)
{
    scoped_log_capture_t capture;
    // Try 1 fails with a message alone, which gives up stem.db for number 1. Tries 2 to 4 carry an
    // error code and false, which keeps the connector on stem_1.db, and try 5 succeeds.
    connect(base, [](int n) {
        if (n == 1)
            throw px_db_error_t("Integrity check failed");
        if (n <= 4)
            throw px_db_error_t("full", boost::system::errc::make_error_code(boost::system::errc::no_space_on_device),
                                false);
    });
    std::string const full = "Cannot open sqlite database: \"" + base.string() + "_1.db\", error: full";
    // The Debug line shows that try 3 has repeated the failure of try 2. Calling say_again() only
    // now leaves try 4 to be the second Error line; called after try 4 it would have no failure
    // left to report.
    ASSERT_TRUE(px_run_until(
        io, [&] { return capture.log().has(NB_LOG_DEBUG, full); },
        std::chrono::seconds(30)));
    connector->say_again();
    ASSERT_TRUE(wait_tries(5, 30));
    EXPECT_EQ((std::vector<std::string>{"stem.db after ", "stem_1.db after stem.db", "stem_1.db after stem.db",
                                        "stem_1.db after stem.db", "stem_1.db after stem.db"}),
              recorded());
    EXPECT_EQ((std::vector<std::string>{
                  "Cannot open sqlite database: \"" + base.string() + ".db\", error: Integrity check failed", full,
                  full}),
              capture.log().texts(NB_LOG_ERROR));
}

TEST_F(SqliteConnector, AMissingDirectoryIsRetriedUntilItAppears)
{
    scoped_log_capture_t capture;
    fs::path const later = dir.path() + "/later/stem";
    connect(later);
    // The first listing must have failed before the directory is created below, or no retry would
    // be tested.
    ASSERT_TRUE(px_run_until(io, [&] { return !capture.log().texts(NB_LOG_ERROR).empty(); }));
    EXPECT_EQ("Cannot list database directory: \"" + later.parent_path().string() +
                  "\", error: No such file or directory",
              capture.log().texts(NB_LOG_ERROR)[0]);
    fs::create_directory(later.parent_path());
    ASSERT_TRUE(wait_tries(1));
    EXPECT_EQ("stem.db after ", recorded()[0]);
}

TEST_F(SqliteConnector, NothingOpensBeforeTheBasePathAndAStopEndsTheWait)
{
    boost::promise<fs::path> promise;
    std::atomic<bool> opened{false};
    connector->connect(promise.get_future().share(),
                       [&](fs::path const&, fs::path const&, px_task_queue_t&) { opened = true; });
    EXPECT_FALSE(px_run_until(io, [&] { return opened.load(); }, std::chrono::milliseconds(200)));
    // The promise is still unfulfilled here, so the destructor has to end the wait itself. The
    // value set afterwards must not lead to a call of the callback.
    connector.reset();  // interrupts the waiting job
    promise.set_value(base);
    EXPECT_FALSE(opened);
}

// A sound file that is not a threats database fails the same way at every
// try: the next number opens, and the file is left as it was.
TEST_F(SqliteConnector, AFileOfAForeignSchemaIsPassedOver)
{
    scoped_log_capture_t capture;
    std::string const first = base.string() + ".db";
    ASSERT_EQ("", px_sqlite_shell(first, "CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, path BLOB);"
                                         "INSERT INTO threat VALUES (1, x'2F61');"));
    // Taken before the connector sees the file, so that the comparison at the end covers every
    // byte.
    std::string const before = read_file_or_empty(first);
    std::shared_ptr<px_threats_data_base_t> opened;
    std::string opened_file;
    connector->connect(
        [&] {
            boost::promise<fs::path> p;
            p.set_value(base);
            return p.get_future().share();
        }(),
        [&](fs::path const& file, fs::path const& replaced, px_task_queue_t& queue) {
            auto db = std::make_shared<px_threats_data_base_sqlite_t>(file.string(), 4, 1, false, replaced.string());
            queue.post([&] {
                opened = db;
                opened_file = file.string();
            });
        });
    ASSERT_TRUE(px_run_until(io, [&] { return opened != nullptr; }, std::chrono::seconds(20)));
    EXPECT_EQ(base.string() + "_1.db", opened_file);
    // One Error line: the foreign file was tried once and passed over, not retried.
    ASSERT_EQ(1u, capture.log().texts(NB_LOG_ERROR).size());
    EXPECT_TRUE(before == read_file_or_empty(first)) << "the foreign file is left as it was";
}

// The corrupt file stays as it is; the next number opens with ids above it.
TEST_F(SqliteConnector, ACorruptFileIsLeftForANewFileWithLargerIds)
{
    std::string const first = base.string() + ".db";
    {
        // The block closes the database before its file is overwritten. The ids of its five
        // threats are what the new file has to stay above.
        px_threats_data_base_sqlite_t db(first, 4, 1, false);
        for (int i = 0; i < 5; ++i) {
            qm::ScanReport report;
            report.set_object("/t" + std::to_string(i));
            auto t = std::make_shared<px_threat_t>(0, 1, 1, static_cast<std::uint64_t>(i), report);
            t->add_event(1);
            db.store(t);
        }
    }
    {
        // Opening for both reading and writing keeps the contents; writing alone would truncate
        // the file. Bytes 4096 to 16383 are overwritten, while the first 4096, SQLite's header
        // among them, stay.
        std::fstream f(first, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        std::string const junk(4096 * 3, '\x5a');
        f.write(junk.data(), junk.size());
    }
    scoped_log_capture_t capture;
    std::shared_ptr<px_threats_data_base_t> opened;
    std::string const corrupt = read_file_or_empty(first);
    connector->connect(
        [&] {
            boost::promise<fs::path> p;
            p.set_value(base);
            return p.get_future().share();
        }(),
        [&](fs::path const& file, fs::path const& replaced, px_task_queue_t& queue) {
            // A constructor that throws makes this try a failed one. The replaced file's path is
            // passed on so that the new database can number its threats above the old ones.
            auto db = std::make_shared<px_threats_data_base_sqlite_t>(file.string(), 4, 1, false, replaced.string());
            queue.post([&] { opened = db; });
        });
    ASSERT_TRUE(px_run_until(io, [&] { return opened != nullptr; }));
    ASSERT_EQ(1u, capture.log().texts(NB_LOG_ERROR).size());
    // Position 0 means that the line begins with this text; the reason SQLite gives after it is
    // left open.
    EXPECT_EQ(0u, capture.log().texts(NB_LOG_ERROR)[0].find("Cannot open sqlite database: \"" + first + "\""));
    EXPECT_TRUE(fs::exists(base.string() + "_1.db"));
    EXPECT_TRUE(corrupt == read_file_or_empty(first)) << "the corrupt file is left as it was";
    qm::ScanReport report;
    report.set_object("/new");
    auto t = std::make_shared<px_threat_t>(0, 1, 1, 1, report);
    t->add_event(1);
    // The new file holds no threats of its own, so an id above 5 can only come from carrying on
    // the numbering of the corrupt one.
    EXPECT_GT(opened->store(t), 5);
}

}  // namespace
