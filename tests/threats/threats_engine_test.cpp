// The threats engine with a recording delegate, a real threats database in a
// scratch directory and real files: registration, operation and sync
// requests, subscriptions and notifications, the task tracker, database
// failures, and the check that a client of another uid could have changed
// the file itself.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "framework/nb_error.h"
#include "framework/nb_thread_census.h"
#include "threats/px_sqlite.h"
#include "threats/px_threat_task_tracker.h"
#include "threats/px_threats_data_base_sqlite.h"
#include "threats/px_threats_engine.h"

namespace {

using threat_ptr_t = px_threats_engine_t::delegate_t::threat_ptr_t;

// What the delegate's delete and quarantine end with. Tests pass it through
// nb_error_code_to_proto_error to get the number a client sees.
boost::system::error_code const missing_helper =
    boost::system::errc::make_error_code(boost::system::errc::function_not_supported);

// The real database, which can be made to break on the next store.
class breakable_db_t : public px_threats_data_base_sqlite_t
{
public:
    using px_threats_data_base_sqlite_t::px_threats_data_base_sqlite_t;
    // Fails before the real store is called, so nothing of the record reaches the file. The two
    // flags lead to different ends: after `break_next` the engine opens another database, after
    // `fail_store_next` it goes on with this one.
    std::int64_t store(threat_ptr_t const& threat) override
    {
        if (break_next) {
            // Cleared before the throw, which leaves the function; the following store then works
            // again.
            break_next = false;
            throw px_db_error_t("file is gone bad");
        }
        if (fail_store_next) {
            fail_store_next = false;
            // The `false` marks an error that leaves the database usable.
            throw px_db_error_t("disk I/O error", boost::system::errc::make_error_code(boost::system::errc::io_error),
                                false);
        }
        return px_threats_data_base_sqlite_t::store(threat);
    }
    std::int64_t max_history_id() override
    {
        if (fail_max_next) {
            fail_max_next = false;
            throw px_db_error_t("disk I/O error", boost::system::errc::make_error_code(boost::system::errc::io_error),
                                false);
        }
        return px_threats_data_base_sqlite_t::max_history_id();
    }
    // Each flag fails one call. Tests set it just before they send the request that is to meet it.
    bool break_next = false;
    bool fail_store_next = false;
    bool fail_max_next = false;
};

// Opens numbered files in a directory; cures succeed, deletes and
// quarantines fail as without their helpers; records what it was asked.
struct recording_delegate_t : px_threats_engine_t::delegate_t
{
    recording_delegate_t(boost::asio::io_context& io, std::string dir) : io(io), dir(std::move(dir)) {}

    void stop() override { calls.push_back("stop"); }
    // Has three outcomes: with `refusal` the callback is dropped, with `hold_opening` it is kept
    // for the test to call, and otherwise a new database is opened and delivered.
    void async_get_database(database_callback_t callback) override
    {
        if (refusal)
            return;  // no database is placed: none comes
        if (hold_opening) {
            held = callback;  // the test tells the tries' outcome
            return;
        }
        // Each opening takes a new number, threats_1.db and then threats_2.db, so the database
        // after a failure is a new, empty file. `path` follows it, and count() reads from there.
        path = dir + "/threats_" + std::to_string(++opened) + ".db";
        database = std::make_shared<breakable_db_t>(path, 4, 1, false);
        // Posted, so the engine isn't called back inside its own request. The lambda holds copies
        // of the path and the pointer because the members change with the next opening.
        boost::asio::post(io, [callback, p = path, db = database] { callback(p, db); });
    }
    // A failed try takes precedence over a standing refusal; with neither set the code is success
    // and nothing is refused.
    boost::system::error_code database_refusal() override { return failed ? failed : refusal; }
    void async_compute_hashes(threat_ptr_t const&, std::uint32_t, hashes_callback_t callback) override
    {
        // Fixed hashes of 20 and 32 bytes; a test later checks that the stored sha1 has length 20.
        px_hash_set_t hashes{std::string(20, '\x01'), std::string(32, '\x02')};
        boost::asio::post(io, [callback, hashes] { callback({}, hashes); });
    }
    void async_delete(threat_ptr_t const& t, std::uint32_t uid, error_callback_t callback) override
    {
        // The uid is part of the entry, so a test can check for whom the delete step was run.
        calls.push_back("delete " + t->current_path() + " uid=" + std::to_string(uid));
        boost::asio::post(io, [callback] { callback(missing_helper); });
    }
    void async_cure(threat_ptr_t const& t, std::uint32_t, place_ptr_t const&, cure_callback_t callback) override
    {
        calls.push_back("cure " + t->current_path());
        qm::ScanReport r = t->report;
        // There are two ways not to cure. With `cure_fails` the cure ends without an error but its
        // report is not marked cured; with `cure_result` it ends with that error.
        r.set_cured(!cure_fails && !cure_result);
        boost::asio::post(io, [callback, r, ec = cure_result] { callback(ec, r); });
    }
    // Records the call but gives no answer, so an operation that came here would stay open.
    void async_cure_boot(threat_ptr_t const&, bool, report_callback_t) override { calls.push_back("cure boot"); }
    void async_quarantine(threat_ptr_t const& t, std::uint32_t, error_callback_t callback) override
    {
        calls.push_back("quarantine " + t->current_path());
        boost::asio::post(io, [callback] { callback(missing_helper); });
    }
    void async_eliminate(threat_ptr_t const&, std::uint32_t, error_callback_t callback) override
    {
        boost::asio::post(io, [callback] { callback({}); });
    }
    // Takes the result at the time of the call, so a later change of `ignore_result` doesn't alter
    // an answer already on its way.
    void async_check_ignore(threat_ptr_t const&, std::uint32_t, qm::Application, error_callback_t callback) override
    {
        boost::asio::post(io, [callback, ec = ignore_result] { callback(ec); });
    }
    void async_check_token(std::string const& token, std::function<void(bool)> callback) override
    {
        boost::asio::post(io, [callback, valid = token == "good"] { callback(valid); });
    }
    // Can block in `hold` while the test's loop goes on turning, so it must run on another thread
    // than the loop. That is why `looking` is atomic.
    void get_owner(boost::filesystem::path const& p, qm::FileStat& stat, std::string& user) override
    {
        looking = true;
        // A default shared_future is not valid, so lookups pass straight through unless a test has
        // set one.
        if (hold.valid())
            hold.wait();  // as an lstat on a dead mount, deaf to interruption
        struct stat st{};
        // A missing file is reported as an exception carrying errno, the way the engine learns
        // that the file is gone.
        if (::lstat(p.c_str(), &st) != 0)
            throw boost::filesystem::filesystem_error(
                "lstat", p, boost::system::error_code(errno, boost::system::system_category()));
        // Device and inode identify the file: a test that puts another file at the same path has
        // its request refused.
        stat.set_dev(st.st_dev);
        stat.set_ino(st.st_ino);
        stat.set_uid(st.st_uid);
        stat.set_ctime(st.st_ctime);
        user = "owner";
    }
    boost::signals2::connection connect_config(std::function<void()>) override { return {}; }
    void count_threat_event(qm::Application, std::int32_t, std::int32_t event) override
    {
        calls.push_back("count " + std::to_string(event));
    }

    boost::asio::io_context& io;
    std::string dir;
    int opened = 0;
    std::string path;
    // Kept here as well so that tests can set the failure flags on the database now in use.
    std::shared_ptr<breakable_db_t> database;
    std::vector<std::string> calls;
    boost::system::error_code ignore_result;
    // While set, no database is opened and requests are refused with it.
    boost::system::error_code refusal;
    // With `hold_opening`, the openings' callback is kept in `held`;
    // `failed` is the refusal after a failed try.
    bool hold_opening = false;
    // May be called more than once: a test first reports a failed try through it and then delivers
    // a database.
    database_callback_t held;
    boost::system::error_code failed;
    bool cure_fails = false;
    // What a cure ends with (a refusal, say).
    boost::system::error_code cure_result;
    // Owner lookups wait for it when it is set.
    std::shared_future<void> hold;
    std::atomic<bool> looking{false};
};

struct threats_client_t : px_threats_connection_t::delegate_t
{
    void threats_subscribed(std::string const&, std::int64_t id) override
    {
        calls.push_back("subscribed " + std::to_string(id));
    }
    void threats_notification(std::int64_t id) override { calls.push_back("notification " + std::to_string(id)); }
    void threats_alarm(boost::system::error_code const& ec) override
    {
        // The raw value in the code's own category. Operation answers below are first converted to
        // the protocol's numbers, so the two can differ for one cause.
        calls.push_back("alarm " + std::to_string(ec.value()));
    }
    void threats_op_response(boost::system::error_code const& ec, std::uint32_t serial,
                             boost::optional<qm::ThreatOp> op, qm::ScanReport const*,
                             boost::system::error_code const& cure_failed, px_op_record_t const& record) override
    {
        last_record = record;
        // The code the client's answer carries.
        calls.push_back("op " + std::to_string(serial) + " error=" + std::to_string(nb_error_code_to_proto_error(ec)) +
                        (op ? " op=" + std::to_string(*op) : "") +
                        (cure_failed ? " cure_error=" + std::to_string(nb_error_code_to_proto_error(cure_failed)) : ""));
    }
    // Adds " history" on success instead of the id, which tests don't know beforehand; they read
    // it from `last_history_id`.
    void threat_sync_response(boost::system::error_code const& ec, std::uint32_t serial, std::int64_t id) override
    {
        calls.push_back("sync " + std::to_string(serial) + " error=" + std::to_string(ec.value()) +
                        (ec ? "" : " history"));
        last_history_id = id;
    }
    void task_threat_handled(std::uint32_t task) override { calls.push_back("task " + std::to_string(task)); }
    void path_threat_handled(std::string const& path) override { calls.push_back("path " + path); }

    // The swap empties `calls`, so the next comparison sees what came after this point and nothing
    // older.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    std::vector<std::string> calls;
    std::int64_t last_history_id = 0;
    // What the last operation's answer named of the stored record.
    px_op_record_t last_record;
};

class ThreatsEngine : public testing::Test
{
protected:
    // Leaves each test with an open, empty database and one subscriber. The directory gets mode
    // 0755, on which the tests of other uids rely: uid 1000 can't unlink a file there.
    void SetUp() override
    {
        ::chmod(files.path().c_str(), 0755);
        delegate = std::make_shared<recording_delegate_t>(io, dbdir.path());
        engine = std::make_unique<px_threats_engine_t>(io, delegate);
        connection = engine->create_connection(client);
        subscriber_connection = engine->create_connection(subscriber);
        subscriber_connection->subscribe_to_threats();
        // The subscription is answered once the database is open, so waiting for it also makes
        // `delegate->database` usable in the tests.
        ASSERT_TRUE(px_run_until(io, [&] { return !subscriber->calls.empty(); }));
        // Also removes the answer, so later checks of the subscriber start empty. The 0 is the
        // largest history id of an empty file.
        ASSERT_EQ("subscribed 0", subscriber->take().at(0));
    }

    // A threat file, and its registration on the client's connection.
    std::int64_t register_file(std::string const& name, boost::optional<std::uint32_t> task = boost::none)
    {
        // Writes the file first, because the registration carries the device and inode of the file
        // as it is now. The id returned is negative: -1, then -2, for this connection.
        std::string const path = files.write(name, "infected");
        return connection->register_threat(report_of(path), stat_of(path).st_dev, stat_of(path).st_ino, task);
    }
    static struct stat stat_of(std::string const& path)
    {
        struct stat st{};
        ::stat(path.c_str(), &st);
        return st;
    }
    static qm::ScanReport report_of(std::string const& path)
    {
        qm::ScanReport report;
        report.set_object(path);
        auto* virus = report.add_virus();
        virus->set_name("Test-Virus");
        virus->set_type(qm::KP_KNOWN_VIRUS);  // required when the database reads the report back
        return report;
    }

    // Turns the loop until the client has `n` answers; takes them.
    std::vector<std::string> answers(std::size_t n = 1)
    {
        // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
        // After a timeout the caller gets what has come and its comparison fails too.
        EXPECT_TRUE(px_run_until(io, [&] { return client->calls.size() >= n; }));
        return client->take();
    }
    // Turns the loop until the subscriber heard something; takes it.
    std::vector<std::string> heard()
    {
        EXPECT_TRUE(px_run_until(io, [&] { return !subscriber->calls.empty(); }));
        return subscriber->take();
    }
    // Reads the file through a separate SQLite process, so it sees committed rows alone. Empty
    // output, such as the MAX of no rows, becomes 0.
    int count(char const* sql) const { return std::atoi(px_sqlite_shell(delegate->path, sql).c_str()); }
    std::string notification(std::int64_t h) const { return "notification " + std::to_string(h); }

    // Members are destroyed in reverse order: the connections go before the engine, the engine
    // before the loop, and the scratch directories last.
    scratch_dir_t files{"threats-engine-files"};
    scratch_dir_t dbdir{"threats-engine-db"};
    boost::asio::io_context io;
    std::shared_ptr<recording_delegate_t> delegate;
    std::unique_ptr<px_threats_engine_t> engine;
    std::shared_ptr<threats_client_t> client = std::make_shared<threats_client_t>();
    std::shared_ptr<threats_client_t> subscriber = std::make_shared<threats_client_t>();
    std::unique_ptr<px_threats_connection_t> connection;
    std::unique_ptr<px_threats_connection_t> subscriber_connection;
};

// No database is placed: nothing is subscribed at the start.
class ThreatsEngineWithoutDatabase : public ThreatsEngine
{
protected:
    // Doesn't call the base SetUp, which waits for a subscription to be answered; without a
    // database that would time out. `subscriber_connection` therefore stays null in these tests.
    void SetUp() override
    {
        ::chmod(files.path().c_str(), 0755);
        delegate = std::make_shared<recording_delegate_t>(io, dbdir.path());
        // Set before the engine is built, so that its first request for a database already meets
        // the refusal.
        delegate->refusal = nb_not_ready_code("no database: var_lib_dir is not set");
        engine = std::make_unique<px_threats_engine_t>(io, delegate);
        connection = engine->create_connection(client);
    }
};

// The database is being opened; the test decides how the tries end.
class ThreatsEngineWhileOpening : public ThreatsEngine
{
protected:
    void SetUp() override
    {
        ::chmod(files.path().c_str(), 0755);
        delegate = std::make_shared<recording_delegate_t>(io, dbdir.path());
        // Set before the engine is built, so the first opening is already held. The subscriber
        // gets a connection but does not subscribe yet; the test decides when.
        delegate->hold_opening = true;
        engine = std::make_unique<px_threats_engine_t>(io, delegate);
        connection = engine->create_connection(client);
        subscriber_connection = engine->create_connection(subscriber);
    }
};

} // namespace

TEST_F(ThreatsEngine, TemporaryIdsBelongToTheirConnection)
{
    EXPECT_EQ(-1, register_file("a"));
    EXPECT_EQ(-2, register_file("b"));
    EXPECT_EQ(-3, register_file("c"));
    // Counts from -1 again although the first connection has used that number: the ids are
    // meaningful within one connection.
    EXPECT_EQ(-1, subscriber_connection->register_threat(qm::ScanReport(), 1, 2, boost::none));
    // The loop is not turned between this call and the check, so an answer found there could have
    // come just from inside the call.
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_TRUE(client->calls.empty()) << "never inside the call";
}

TEST_F(ThreatsEngine, ReportStoresAndNotifiesIgnoreDropsAndATakenIdIsNotFound)
{
    register_file("a");
    register_file("b");
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    connection->op_request(2, -1, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    // Request 2 is answered first: it needs no more than the failed search for -1, while request 1
    // goes through the owner lookup, the hashes and a commit.
    EXPECT_EQ((std::vector<std::string>{"op 2 error=80", "op 1 error=0 op=6"}), answers(2))
        << "the second request on one id finds it taken";
    // The whole list is one counted event, so the refused second request was not counted and
    // neither request touched the file.
    EXPECT_EQ((std::vector<std::string>{"count 1"}), delegate->calls);
    auto const h = heard();
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ(0u, h[0].rfind("notification ", 0));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM history WHERE event=1;"));
    EXPECT_EQ(20, count("SELECT length(sha1) FROM threat;"));

    connection->op_request(3, -2, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 3 error=0 op=7"}), answers());
    // The ignore took -2 off the connection, so asking again finds nothing.
    connection->op_request(4, -2, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 4 error=80"}), answers());
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;")) << "an ignored registration is not stored";
    // A positive id names a stored threat, here the one reported above. It is already recorded, so
    // reporting it is refused with another error than an unknown id gets.
    connection->op_request(5, 1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 5 error=60"}), answers());
}

// A report is answered once its record is committed, or with the error that
// kept it out, the threat pending again; an operation that acted on the file
// is answered as it acted, and its record lost is an Error line.
TEST_F(ThreatsEngine, ARecordThatCannotBeWrittenFailsAReportButNotACure)
{
    scoped_log_capture_t capture;
    register_file("a");
    std::string const b = files.path() + "/b";
    register_file("b");
    // This failure leaves the database in use, so the second request below writes to the same
    // file.
    delegate->database->fail_store_next = true;
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 1 error=" + std::to_string(qm::EC_UNEXPECTED_ERROR)}), answers());
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM threat;"));
    // Uses -1 again, which works because the failed report put the threat back under its old id.
    connection->op_request(2, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 2 error=0 op=6"}), answers()) << "pending again";
    // Counted straight after the answer with no further turn of the loop, so the row must have
    // been committed by then.
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;")) << "committed before the answer";
    EXPECT_EQ(1u, heard().size());

    delegate->database->fail_store_next = true;
    connection->op_request(3, -2, qm::THREAT_OP_CURE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 3 error=0 op=1"}), answers());
    std::string const lost = "Threats: Record not written: Input/output error: \"" + b + "\"";
    // The cure is answered without waiting for its record, so the lost record's Error line may
    // come later and has to be waited for.
    EXPECT_TRUE(px_run_until(io, [&] { return capture.log().has(NB_LOG_ERROR, lost); })) << lost;
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;"));
}

// A refusal for a bound that lasts is answered once its record is stored,
// and names that record: the history id of its own event, and the stored
// threat's id when the threat had one; so the client asks again on its own
// record. No other answer names one.
TEST_F(ThreatsEngine, ARefusalForALastingBoundNamesTheRecordItLeft)
{
    register_file("a");
    delegate->cure_result = nb_text_code(qm::EC_LIMIT_REACHED, "numbers kept for a while");
    // The expected answer without its serial's meaning: "op 1" is its first four characters, so
    // substr(4) below gives the rest for "op 2".
    std::string const refused = "op 1 error=36 op=" + std::to_string(qm::THREAT_OP_CURE);
    connection->op_request(1, -1, qm::THREAT_OP_CURE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{refused}), answers());
    // Read straight after the answer; no matching row would give 0 and fail the next check.
    int const first = count("SELECT MAX(history_id) FROM history WHERE error_code=36;");
    ASSERT_GT(first, 0) << "stored before the answer";
    // The request came with a temporary id, so the answer names no stored threat, just the history
    // id of the refusal.
    EXPECT_EQ(0, client->last_record.threat_id);
    EXPECT_EQ(first, client->last_record.history_id);
    // The answer didn't give the stored threat's id, so the test finds it through the history row
    // the answer named.
    std::string const of_first = "SELECT threat_id FROM history WHERE history_id=" + std::to_string(first) + ";";
    int const stored = count(of_first.c_str());

    connection->op_request(2, stored, qm::THREAT_OP_CURE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 2" + refused.substr(4)}), answers());
    EXPECT_EQ(stored, client->last_record.threat_id);
    EXPECT_EQ(count("SELECT MAX(history_id) FROM history WHERE error_code=36;"), client->last_record.history_id);
    // The second refusal has an event of its own with a larger id; it does not name the first one
    // again.
    EXPECT_LT(first, client->last_record.history_id);

    delegate->cure_result = {};
    connection->op_request(3, stored, qm::THREAT_OP_CURE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 3 error=0 op=" + std::to_string(qm::THREAT_OP_CURE)}), answers());
    // An answer without such a refusal sets both ids back to 0, even though this cure was recorded
    // as well.
    EXPECT_EQ(0, client->last_record.threat_id);
    EXPECT_EQ(0, client->last_record.history_id);
}

// The answer of a cure-or-delete or cure-or-quarantine whose cure failed is
// its fallback's, and says why the cure failed first; a cure that
// succeeded, a plain cure and a cure that a bound kept untried (no
// fallback ran) have no such failure to tell.
TEST_F(ThreatsEngine, AFallbacksAnswerSaysWhyTheCureFailedFirst)
{
    std::string const cure_error = " cure_error=" + std::to_string(qm::EC_CAN_NOT_BE_CURED);
    std::string const fallback_failed = " error=" + std::to_string(nb_error_code_to_proto_error(missing_helper));
    struct case_t
    {
        char const* what;
        qm::ThreatOp op;
        bool cure_fails;
        boost::system::error_code cure_result;
        std::string answer;
    };
    // In the first row the cure ends uncured, the delete then fails for want of its helper, and
    // the answer carries the delete's error and op with the cure's error added. In the fourth row
    // the cure ends with an error of its own, so the answer keeps the cure's op and names no cure
    // error.
    case_t const cases[] = {
        {"cure-or-delete, the cure failed", qm::THREAT_OP_CURE_OR_DELETE, true, {},
         fallback_failed + " op=" + std::to_string(qm::THREAT_OP_DELETE) + cure_error},
        {"cure-or-quarantine, the cure failed", qm::THREAT_OP_CURE_OR_QUARANTINE, true, {},
         fallback_failed + " op=" + std::to_string(qm::THREAT_OP_QUARANTINE) + cure_error},
        {"cure-or-quarantine, cured", qm::THREAT_OP_CURE_OR_QUARANTINE, false, {},
         " error=0 op=" + std::to_string(qm::THREAT_OP_CURE)},
        {"cure-or-quarantine, refused for a bound", qm::THREAT_OP_CURE_OR_QUARANTINE, false,
         nb_text_code(qm::EC_LIMIT_REACHED, "busy"),
         " error=" + std::to_string(qm::EC_LIMIT_REACHED) + " op=" + std::to_string(qm::THREAT_OP_CURE)},
        {"a cure that failed", qm::THREAT_OP_CURE, true, {},
         " error=" + std::to_string(qm::EC_CAN_NOT_BE_CURED) + " op=" + std::to_string(qm::THREAT_OP_CURE)},
    };
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The name uses the serial before it is raised, so the files are f0, f1 and so on, and no
        // case meets a file of an earlier one.
        std::int64_t const id = register_file("f" + std::to_string(serial));
        delegate->cure_fails = c.cure_fails;
        delegate->cure_result = c.cure_result;
        connection->op_request(++serial, id, c.op, qm::APP_MORVAD, 7, "", false, 0);
        EXPECT_EQ((std::vector<std::string>{"op " + std::to_string(serial) + c.answer}), answers());
    }
    delegate->cure_fails = false;
    delegate->cure_result = {};
}

TEST_F(ThreatsEngine, AStoredThreatsIgnoreAnswersWithItsChecksResult)
{
    register_file("a");
    // Stores the threat first; as the first row of an empty database it gets id 1, which the next
    // requests use.
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 1 error=0 op=6"}), answers());
    delegate->ignore_result = qm::make_error_code(qm::EC_PERMISSION_DENIED);
    connection->op_request(2, 1, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    // The refusal comes from the ignore check itself, so the answer still names the operation,
    // op=7. A refusal for another user, tested further down, names none.
    EXPECT_EQ((std::vector<std::string>{"op 2 error=24 op=7"}), answers());
    delegate->ignore_result = {};
    connection->op_request(3, 1, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 3 error=0 op=7"}), answers());
    // Both ignores are recorded, the refused one too. The answer may come before its record, so
    // the loop is turned until two rows are there.
    ASSERT_TRUE(px_run_until(io, [&] { return count("SELECT COUNT(*) FROM history WHERE event=5;") == 2; }));
    // `IS NOT 1` also matches NULL, so the check holds whether a refused ignore stores a 0 or
    // nothing.
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM history WHERE event=5 AND error_code=24 AND neutralized IS NOT 1;"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM history WHERE event=5 AND error_code IS NULL AND neutralized;"));
}

TEST_F(ThreatsEngine, SyncHandsOutAHistoryIdThatIsPublicOnlyOnceAcknowledged)
{
    scoped_log_capture_t capture;
    register_file("a", 9u);
    // Two ids that can't be synced: 0 is refused as a request, -5 is negative but was not
    // registered, and the error codes differ.
    connection->sync_request(1, 0, qm::APP_MORVAD, 7, 0);
    connection->sync_request(2, -5, qm::APP_MORVAD, 7, 0);
    EXPECT_EQ((std::vector<std::string>{"sync 1 error=60", "sync 2 error=80"}), answers(2));
    connection->sync_request(3, -1, qm::APP_MORVAD, 7, 0);
    EXPECT_EQ((std::vector<std::string>{"sync 3 error=0 history"}), answers());
    std::int64_t const h = client->last_history_id;
    EXPECT_GT(h, 0);
    EXPECT_TRUE(subscriber->calls.empty()) << "not before the acknowledgement";

    connection->my_threat_notification(h);
    // The announcement is made inside the call, so the subscriber's list can be read without
    // turning the loop.
    EXPECT_EQ((std::vector<std::string>{notification(h)}), subscriber->take());
    // The sync had answered the threat, but its task 9 counted as handled just now, with the
    // acknowledgement.
    EXPECT_EQ((std::vector<std::string>{"task 9"}), client->take());
    connection->my_threat_notification(h);
    EXPECT_TRUE(subscriber->calls.empty());
    // Together with the repeated `h` above these are 1000 unexpected ids on one connection, and
    // they leave a single Warning.
    for (std::int64_t other = h + 1; other < h + 1000; ++other)
        connection->my_threat_notification(other);
    EXPECT_EQ((std::vector<std::string>{"Threats: Unexpected history_id received"}),
              capture.log().texts(NB_LOG_WARNING))
        << "once per link";
    // The id was handed to the other connection, so it is unexpected here, and this connection has
    // its own first warning to give.
    subscriber_connection->my_threat_notification(h);
    EXPECT_EQ(2u, capture.log().texts(NB_LOG_WARNING).size()) << "another link's first one is logged";
}

TEST_F(ThreatsEngine, AReplacedFileIsRefusedUntouchedAndItsThreatWaitsAgain)
{
    register_file("a");
    std::string const path = files.path() + "/a";
    files.write("a.new", "other");
    // The rename puts a file with another inode at the registered path, so the path matches and
    // the identity doesn't.
    ASSERT_EQ(0, ::rename((path + ".new").c_str(), path.c_str()));
    // The second round uses the same id and gets the same error, not the one for an unknown id:
    // the refusal put the threat back.
    for (std::uint32_t serial : {1u, 2u}) {
        connection->op_request(serial, -1, qm::THREAT_OP_DELETE, qm::APP_MORVAD, 7, "", false, 0);
        EXPECT_EQ((std::vector<std::string>{"op " + std::to_string(serial) + " error=32"}), answers());
    }
    // Not even an event was counted, so the refusal came before the delete step.
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM history;"));
}

TEST_F(ThreatsEngine, AChangeForAnotherUidNeedsTheKernelsLeaveRootOrAValidToken)
{
    std::string const refused = std::to_string(qm::EC_PERMISSION_DENIED);
    std::string const failed = std::to_string(nb_error_code_to_proto_error(missing_helper));
    struct case_t
    {
        char const* name;
        std::uint32_t uid;
        char const* token;
        std::string answer;
        // Whether the delete step was reached, which the answer alone doesn't show, since that
        // step fails here too for want of its helper.
        bool deleted;
    } const cases[] = {
        {"uid 1000 may not unlink root's file in a 0755 directory", 1000, "", "error=" + refused, false},
        {"root may", 0, "", "error=" + failed + " op=5", true},
        {"a valid token acts as root", 1000, "good", "error=" + failed + " op=5", true},
        {"a wrong token is refused before anything", 1000, "bad", "error=" + refused, false},
    };
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so a delete found below belongs to this case's request.
        delegate->calls.clear();
        std::int64_t const id = register_file("f" + std::to_string(serial));
        // The last argument is the uid the change is asked for. With the token "good" uid 1000
        // gets root's result; with "bad" it is refused.
        connection->op_request(++serial, id, qm::THREAT_OP_DELETE, qm::APP_MORVAD, 7, c.token, false, c.uid);
        EXPECT_EQ((std::vector<std::string>{"op " + std::to_string(serial) + " " + c.answer}), answers());
        bool deleted = false;
        for (auto const& call : delegate->calls)
            deleted = deleted || call.rfind("delete ", 0) == 0;
        EXPECT_EQ(c.deleted, deleted);
    }
    // Two rows are those of root and of the valid token. The other two cases end before anything
    // is written.
    ASSERT_TRUE(px_run_until(io, [&] { return count("SELECT COUNT(*) FROM history WHERE event=4;") == 2; }));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM history WHERE event=4 AND error_code=24;"))
        << "another user's refusal is not recorded";
}

// A stored threat of root's file that uid 1000 asks to change: refused,
// logged, and the record stays as it was for everyone.
TEST_F(ThreatsEngine, AnotherUsersRefusalLeavesTheStoredThreatUntouched)
{
    scoped_log_capture_t capture;
    std::string const path = files.path() + "/a";
    register_file("a");
    // Requested with uid 0, this stores root's threat as id 1 for the requests of uid 1000 below.
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 1 error=0 op=6"}), answers());
    // The later count must start from a known state, so the report's own row is waited for.
    ASSERT_TRUE(px_run_until(io, [&] { return count("SELECT COUNT(*) FROM history;") == 1; }));
    for (auto op : {qm::THREAT_OP_CURE, qm::THREAT_OP_DELETE, qm::THREAT_OP_IGNORE, qm::THREAT_OP_QUARANTINE}) {
        connection->op_request(2, 1, op, qm::APP_MORVAD, 7, "", false, 1000);
        // The answer has no "op=", because none of the four operations was begun.
        EXPECT_EQ((std::vector<std::string>{"op 2 error=24"}), answers()) << op;
    }
    io.restart();
    // Runs whatever is ready on the loop, so a row that was being written against the rule would
    // have a chance to appear before the count.
    io.poll();
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM history;")) << "nothing written";
    auto const errors = capture.log().texts(NB_LOG_ERROR);
    for (char const* step : {"Cure failed: ", "Delete failed: ", "Ignore failed: ", "Quarantine failed: "})
        EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(),
                                          std::string(step) + "Permission denied: \"" + path + "\""))
            << step;
    // The one entry allowed is the event of the report at the start; the refused requests counted
    // nothing and called no step.
    EXPECT_TRUE(delegate->calls.empty() || delegate->calls == std::vector<std::string>{"count 1"});

    connection->op_request(3, 1, qm::THREAT_OP_QUARANTINE, qm::APP_MORVAD, 7, "", false, 0);
    std::string const failed = std::to_string(nb_error_code_to_proto_error(missing_helper));
    EXPECT_EQ((std::vector<std::string>{"op 3 error=" + failed + " op=2"}), answers()) << "root's request runs";
}

// The owner's own refusal is recorded, and reads back.
TEST_F(ThreatsEngine, TheOwnersRefusalIsRecordedAndTheThreatStaysUsable)
{
    std::string const path = files.write("mine", "infected");
    ASSERT_EQ(0, ::chown(path.c_str(), 1000, 1000));
    // Mode 0444 means that not even the owner may write the file, so the cure is refused to uid
    // 1000 while root can still do it.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
    connection->register_threat(report_of(path), stat_of(path).st_dev, stat_of(path).st_ino, boost::none);
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 1 error=0 op=6"}), answers());
    connection->op_request(2, 1, qm::THREAT_OP_CURE, qm::APP_MORVAD, 7, "", false, 1000);
    // In contrast to another user's refusal this answer names the operation, op=1, and a row with
    // event 2 follows.
    EXPECT_EQ((std::vector<std::string>{"op 2 error=24 op=1"}), answers());
    ASSERT_TRUE(px_run_until(io, [&] { return count("SELECT COUNT(*) FROM history WHERE event=2;") == 1; }));
    // Loads the threat with the refusal in its history, so a row that could not be read back would
    // fail here.
    connection->op_request(3, 1, qm::THREAT_OP_CURE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 3 error=0 op=1"}), answers()) << "read back and cured";
}

// A file that is gone refuses nothing: the step decides, for its owner as
// for root.
TEST_F(ThreatsEngine, TheOwnerMayIgnoreOrDeleteAThreatWhoseFileIsGone)
{
    std::string const dir = files.path() + "/home";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    // The directory belongs to uid 1000, so its permissions don't stand in the way of the owner's
    // delete.
    ASSERT_EQ(0, ::chown(dir.c_str(), 1000, 1000));
    std::int64_t id = 0;
    for (char const* name : {"/home/a", "/home/b"}) {
        std::string const path = files.path() + name;
        files.write(std::string(name).substr(1), "infected");
        ASSERT_EQ(0, ::chown(path.c_str(), 1000, 1000));
        connection->register_threat(report_of(path), stat_of(path).st_dev, stat_of(path).st_ino, boost::none);
        // The decrement gives -1 for the first file and -2 for the second, matching the ids of the
        // two registrations. Stored, they become 1 and 2.
        connection->op_request(1, --id, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
        EXPECT_EQ((std::vector<std::string>{"op 1 error=0 op=6"}), answers());
        // Removed after the report is stored, so the requests below concern a known threat whose
        // file no longer exists.
        ASSERT_EQ(0, ::unlink(path.c_str()));
    }
    connection->op_request(2, 1, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 1000);
    EXPECT_EQ((std::vector<std::string>{"op 2 error=0 op=7"}), answers());
    delegate->calls.clear();
    connection->op_request(3, 2, qm::THREAT_OP_DELETE, qm::APP_MORVAD, 7, "", false, 1000);
    // The answer is taken but not compared: the delete has no helper here, and the point is that
    // the step was reached.
    answers();
    EXPECT_NE(delegate->calls.end(), std::find(delegate->calls.begin(), delegate->calls.end(),
                                               "delete " + files.path() + "/home/b uid=1000"))
        << "the delete step ran";
}

TEST_F(ThreatsEngine, ATaskIsHandledOnceEveryThreatIsAnsweredAndAcknowledged)
{
    register_file("a", 4u);
    register_file("b", 4u);
    register_file("c", boost::none);
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    // The exact comparison also shows that no "task 4" has come: task 4 still has the threat -2.
    EXPECT_EQ((std::vector<std::string>{"op 1 error=0 op=6"}), answers());
    // The sync answers the second threat, but task 4 stays open until the history id it returned
    // is acknowledged.
    connection->sync_request(2, -2, qm::APP_MORVAD, 7, 0);
    EXPECT_EQ((std::vector<std::string>{"sync 2 error=0 history"}), answers());
    connection->op_request(3, -3, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 3 error=0 op=7"}), answers()) << "no task: nothing handled";
    connection->my_threat_notification(client->last_history_id);
    EXPECT_EQ((std::vector<std::string>{"task 4"}), client->take());
}

TEST_F(ThreatsEngine, ADatabaseFailureAlarmsEverySubscriberAndTheNextDatabaseServes)
{
    register_file("a");
    // This failure costs the engine its database, unlike `fail_store_next`, so subscribers are
    // alarmed and another file is opened.
    delegate->database->break_next = true;
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 1 error=26"}), answers()) << "a report without its record is no report";
    EXPECT_EQ((std::vector<std::string>{"alarm 26"}), heard());
    // The engine asks for the next database by itself; the second opening is threats_2.db.
    ASSERT_TRUE(px_run_until(io, [&] { return delegate->opened == 2; }));

    // The alarm ended the earlier subscription's use, so the client subscribes again and learns
    // the largest id of the new file.
    subscriber_connection->subscribe_to_threats();
    EXPECT_EQ((std::vector<std::string>{"subscribed 0"}), heard()) << "the new file is empty";

    // A sync whose store failed stored nothing: the threat waits again.
    register_file("b");
    // `delegate->database` now points to the second database, so the flag must be set after the
    // wait above.
    delegate->database->break_next = true;
    connection->sync_request(2, -2, qm::APP_MORVAD, 7, 0);
    EXPECT_EQ((std::vector<std::string>{"sync 2 error=26"}), answers());
    ASSERT_TRUE(px_run_until(io, [&] { return delegate->opened == 3; }));
    // Asks for -2 again: ids belong to the connection and outlast a change of database, and the
    // failed sync gave this one back.
    connection->sync_request(3, -2, qm::APP_MORVAD, 7, 0);
    EXPECT_EQ((std::vector<std::string>{"sync 3 error=0 history"}), answers());
}

TEST_F(ThreatsEngine, AFlowsThreatIsHandledAndAfterTheEngineIsGoneNothingAnswers)
{
    std::string const path = files.write("flow", "infected");
    // A flow's threat is handed over with its operation and not registered, so its end is told by
    // path and not by serial.
    connection->neutralize(qm::THREAT_OP_CURE, report_of(path), stat_of(path).st_dev, stat_of(path).st_ino,
                           qm::APP_MORVAD, 7, 0, px_hash_set_t());
    EXPECT_EQ((std::vector<std::string>{"path " + path}), answers());
    EXPECT_EQ(1u, heard().size()) << "stored and announced";
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM history WHERE event=2 AND neutralized;"));

    register_file("late");
    connection->op_request(1, -1, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    // Destroyed while the request is under way and before the loop has turned; the connection
    // outlives its engine here.
    engine.reset();
    io.restart();
    io.poll();
    EXPECT_TRUE(client->calls.empty());
}

TEST_F(ThreatsEngine, SubscriptionsMadeBeforeTheDatabaseAreAnsweredOnceUnlessWithdrawn)
{
    scratch_dir_t other_db{"threats-engine-db2"};
    auto other_delegate = std::make_shared<recording_delegate_t>(io, other_db.path());
    // A second engine on the same loop, because the fixture's database is already open and the
    // subscriptions must come before that.
    px_threats_engine_t other(io, other_delegate);
    auto a = std::make_shared<threats_client_t>();
    auto b = std::make_shared<threats_client_t>();
    auto c = std::make_shared<threats_client_t>();
    auto ca = other.create_connection(a);
    auto cb = other.create_connection(b);
    auto cc = other.create_connection(c);
    ca->subscribe_to_threats();
    cb->subscribe_to_threats();
    cc->subscribe_to_threats();
    // Withdrawn before the loop turns, while all three subscriptions still wait for the database.
    cc->unsubscribe_from_threats();
    ASSERT_TRUE(px_run_until(io, [&] { return !a->calls.empty() && !b->calls.empty(); }));
    // The wait above ends with the answers of `a` and `b`. Turning the loop once more lets a
    // second answer, or one for `c`, show itself.
    io.restart();
    io.poll();
    EXPECT_EQ((std::vector<std::string>{"subscribed 0"}), a->calls);
    EXPECT_EQ((std::vector<std::string>{"subscribed 0"}), b->calls);
    EXPECT_TRUE(c->calls.empty()) << "withdrawn before the answer";
}

TEST_F(ThreatsEngine, AFailedQueryOfTheLargestHistoryIdAnswersItsSubscribersAndTheNextOneAsksAgain)
{
    auto a = std::make_shared<threats_client_t>();
    auto b = std::make_shared<threats_client_t>();
    auto c = std::make_shared<threats_client_t>();
    auto ca = engine->create_connection(a);
    auto cb = engine->create_connection(b);
    auto cc = engine->create_connection(c);
    // The flag fails one query, yet both subscribers below are alarmed: they share a single query
    // of the largest id.
    delegate->database->fail_max_next = true;
    ca->subscribe_to_threats();
    cb->subscribe_to_threats();
    // EIO is the raw value of the io_error code thrown by the database, which an alarm passes on
    // unconverted.
    std::string const alarm = "alarm " + std::to_string(EIO);
    ASSERT_TRUE(px_run_until(io, [&] { return !a->calls.empty() && !b->calls.empty(); }));
    EXPECT_EQ((std::vector<std::string>{alarm}), a->take());
    EXPECT_EQ((std::vector<std::string>{alarm}), b->take());
    EXPECT_EQ(1, delegate->opened) << "the file stays in use";

    // The failed query isn't remembered: this subscription starts a new one, which succeeds as the
    // flag has cleared itself.
    cc->subscribe_to_threats();
    ASSERT_TRUE(px_run_until(io, [&] { return !c->calls.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"subscribed 0"}), c->take());
    ca->subscribe_to_threats();
    ASSERT_TRUE(px_run_until(io, [&] { return !a->calls.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"subscribed 0"}), a->take()) << "an alarmed client may subscribe again";
}

TEST_F(ThreatsEngine, AnOperationOfAClientThatLeftIsStoredAndAnnouncedToTheOthers)
{
    register_file("a");
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    // The client leaves before the loop turns, so the whole operation finishes without the
    // connection that asked for it.
    connection.reset();
    EXPECT_EQ(1u, heard().size());
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;"));
    EXPECT_TRUE(client->calls.empty());
}

// An owner lookup that never returns (a hung mount) does not hold the
// engine's end; its worker ends on its own once the lookup returns.
TEST_F(ThreatsEngine, TheEndDoesNotWaitForAnOwnerLookupThatHangs)
{
    std::promise<void> release;
    delegate->hold = release.get_future().share();
    register_file("a");
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    // The lookup must really be blocked before the engine is ended, or the test would prove
    // nothing.
    ASSERT_TRUE(px_run_until(io, [&] { return delegate->looking.load(); }));
    std::atomic<bool> ended{false};
    // Ends the engine on its own thread, so that if it did wait for the lookup this test would
    // fail and not hang.
    std::thread end([&] {
        engine.reset();
        ended = true;
    });
    bool prompt = false;
    // Polls up to 1000 times at 10 ms, about 10 seconds, and stops early once the end has been
    // seen.
    for (int i = 0; i < 1000 && !prompt; ++i) {
        prompt = ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Comes before the join and the checks: if the end were waiting for the lookup, the join would
    // otherwise never return.
    release.set_value();
    end.join();
    EXPECT_TRUE(prompt) << "the end waited for the lookup";
    // The left-behind worker still uses the delegate and the future, so it is waited for before
    // they go out of use.
    EXPECT_TRUE(nb_thread_census_t::wait_all(std::chrono::seconds(10)));
    io.restart();
    io.poll();
    EXPECT_TRUE(client->calls.empty()) << "no answer after the end";
}

TEST(ThreatTaskTracker, ATaskIsHandledWhenNeitherSetHoldsIt)
{
    std::vector<std::uint32_t> handled;
    px_threat_task_tracker_t tracker([&](std::uint32_t task) { handled.push_back(task); });
    tracker.add_threat(1, -1);
    tracker.add_threat(1, -2);
    tracker.add_threat(2, -3);
    // History id 0 means there is nothing to acknowledge. Task 1 still holds -2, so it isn't
    // handled yet.
    tracker.release(1, -1, 0);
    EXPECT_TRUE(handled.empty());
    // The last threat of task 1 is released, but with history id 40, so the task now waits for
    // that acknowledgement. The 41 that follows belongs to no one.
    tracker.release(1, -2, 40);
    tracker.acknowledge(41);
    EXPECT_TRUE(handled.empty()) << "40 is still to be acknowledged";
    tracker.acknowledge(40);
    // The second acknowledgement of 40 changes nothing: task 1 appears once in the result.
    tracker.acknowledge(40);
    tracker.release(2, -3, 0);
    EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), handled);
}

TEST_F(ThreatsEngine, PastTheBoundTheOldestThreatNoTaskHoldsIsDroppedAndItsIdIsNotFound)
{
    // The test's own copy of the engine's bound; the ids worked out below depend on it.
    std::size_t const bound = 4096;  // registered threats one connection keeps
    std::string const path = files.write("proxied", "infected");
    struct stat const st = stat_of(path);
    register_file("held", 4u);  // -1: a task's threat
    for (std::size_t i = 0; i < bound + 1; ++i)
        connection->register_threat(report_of(path), st.st_dev, st.st_ino, boost::none);
    // The task's threat is -1 and the loop added 4097 more, -2 to -4098, so the newest is -(4096 +
    // 2).
    std::int64_t const newest = -static_cast<std::int64_t>(bound + 2);
    // Two past the bound: -2 and -3, the oldest without a task, are gone.
    connection->op_request(1, -2, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    connection->op_request(2, -3, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    connection->op_request(3, -4, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    connection->op_request(4, newest, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    // The oldest of them all and still found, because its task protects it. -2 and -3 were dropped
    // in its place.
    connection->op_request(5, -1, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    // Six answers: five for the operations, and "task 4", which the ignore of -1 completes. They
    // are sorted since their order is not what is tested.
    auto got = answers(6);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"op 1 error=80", "op 2 error=80", "op 3 error=0 op=7", "op 4 error=0 op=7",
                                        "op 5 error=0 op=7", "task 4"}),
              got)
        << "the task's threat stays however old";
}

// The bytes of registered threats, which the client counts in its memory
// budget: each counts with its report and path until it is taken or dropped.
TEST_F(ThreatsEngine, RegisteredThreatsCountTheirBytesUntilTakenOrDropped)
{
    EXPECT_EQ(0u, connection->held_bytes());
    std::string const path = files.write("long", "infected");
    struct stat const st = stat_of(path);
    qm::ScanReport report = report_of(path);
    // Slashes lengthen the path by 4000 bytes without naming another file, so the path dominates
    // the size and must show in the count.
    report.set_object(path + std::string(4000, '/'));
    connection->register_threat(report, st.st_dev, st.st_ino, boost::none);
    std::uint64_t const one = connection->held_bytes();
    EXPECT_GT(one, 4000u);
    // With the first one this makes 4107 equal threats. Eleven are dropped and 4096 stay, so the
    // sum is an exact multiple of `one`.
    for (std::size_t i = 0; i < 4096 + 10; ++i)
        connection->register_threat(report, st.st_dev, st.st_ino, boost::none);
    EXPECT_EQ(4096 * one, connection->held_bytes()) << "the dropped ones count no more";
    // The newest of the 4107, which is sure to be among those kept.
    connection->op_request(1, -4107, qm::THREAT_OP_IGNORE, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 1 error=0 op=7"}), answers());
    EXPECT_EQ(4095 * one, connection->held_bytes()) << "taken by the request";
    EXPECT_EQ(0u, subscriber_connection->held_bytes()) << "each connection counts its own";
}

// A flow's cure or delete is carried out and only its record skipped; a
// quarantine needs the index and is not tried, nor is one as a cure's
// fallback.
TEST_F(ThreatsEngineWithoutDatabase, AFlowsCureOrDeleteRunsUnrecordedAndNoQuarantineIsTried)
{
    struct case_t
    {
        qm::ThreatOp op;
        bool cure_fails;
        std::vector<std::string> steps;
    };
    // The steps each operation should reach. The fourth row stops after the failed cure and the
    // last one has no step, since a quarantine isn't tried without a database.
    case_t const cases[] = {
        {qm::THREAT_OP_CURE, false, {"cure"}},
        {qm::THREAT_OP_DELETE, false, {"delete"}},
        {qm::THREAT_OP_CURE_OR_DELETE, true, {"cure", "delete"}},
        {qm::THREAT_OP_CURE_OR_QUARANTINE, true, {"cure"}},
        {qm::THREAT_OP_QUARANTINE, false, {}},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(qm::ThreatOp_Name(c.op));
        std::string const path = files.write("flow" + std::to_string(n++), "infected");
        delegate->cure_fails = c.cure_fails;
        delegate->calls.clear();
        connection->neutralize(c.op, report_of(path), stat_of(path).st_dev, stat_of(path).st_ino, qm::APP_MORVAD,
                               7, 0, px_hash_set_t());
        // The flow is told that its path is handled in every case, even where no step was tried.
        EXPECT_EQ((std::vector<std::string>{"path " + path}), answers());
        std::vector<std::string> steps;
        // Keeps the steps and cuts each to its first word; other entries, such as counted events,
        // are left out.
        for (auto const& call : delegate->calls)
            if (call.rfind("cure ", 0) == 0 || call.rfind("delete ", 0) == 0 || call.rfind("quarantine ", 0) == 0)
                steps.push_back(call.substr(0, call.find(' ')));
        EXPECT_EQ(c.steps, steps);
    }
}

// A registered threat taken by an operation still counts for its client
// until the operation is answered.
TEST_F(ThreatsEngine, AnOperationsThreatCountsItsBytesUntilAnswered)
{
    std::promise<void> release;
    // Blocks the owner lookup, which gives a steady moment at which the operation has the threat
    // and has not been answered.
    delegate->hold = release.get_future().share();
    register_file("a");
    std::uint64_t const one = connection->held_bytes();
    ASSERT_GT(one, 0u);
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    ASSERT_TRUE(px_run_until(io, [&] { return delegate->looking.load(); }));
    // If the count fell when the id was taken, a client could have many operations running that
    // its memory budget doesn't see.
    EXPECT_EQ(one, connection->held_bytes()) << "held by the operation, no longer registered";
    release.set_value();
    EXPECT_EQ(1u, answers().size());
    // Read straight after the answer, so the bytes are given back by the time the client hears of
    // it.
    EXPECT_EQ(0u, connection->held_bytes());
}

// A try to open the database that fails answers what waited for it with the
// reason, and later requests at once; the database that opens then serves.
TEST_F(ThreatsEngineWhileOpening, AFailedTryAnswersWhatWaitsAndLaterRequestsAtOnce)
{
    register_file("a");
    connection->op_request(1, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    subscriber_connection->subscribe_to_threats();
    io.restart();
    // Does everything that can be done without a database; an answer now would mean that a request
    // didn't wait.
    io.poll();
    EXPECT_TRUE(client->calls.empty()) << "waiting for the database";
    EXPECT_TRUE(subscriber->calls.empty());
    ASSERT_TRUE(delegate->held);

    // Set before the callback, because the engine learns the reason from database_refusal() and
    // not from the callback's arguments.
    delegate->failed = nb_not_ready_code("no database: /lib/threats.db: full");
    // A null database tells the engine that this try failed; the callback stays usable for a later
    // one.
    delegate->held(std::string(), nullptr);
    // The alarm carries the raw value while the operation's answer is converted to EC_NOT_READY,
    // so one cause gives two numbers here.
    std::string const code = std::to_string(delegate->failed.value());  // the reason's own category
    std::string const not_ready = "error=" + std::to_string(qm::EC_NOT_READY);
    EXPECT_EQ((std::vector<std::string>{"op 1 " + not_ready}), answers());
    EXPECT_EQ((std::vector<std::string>{"alarm " + code}), heard());
    // The same id as before: the failed report had put the threat back, and this one fails and
    // puts it back once more.
    connection->op_request(2, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 2 " + not_ready}), answers()) << "at once, and pending again";

    // Cleared before the database is delivered, or requests would go on being refused.
    delegate->failed.clear();
    // Set by hand, since this opening bypasses async_get_database and count() reads the file named
    // here.
    delegate->path = dbdir.path() + "/threats.db";
    delegate->database = std::make_shared<breakable_db_t>(delegate->path, 4, 1, false);
    delegate->held(delegate->path, delegate->database);
    // The third request on -1 finally stores it, and the single row shows that the two failed ones
    // left nothing behind.
    connection->op_request(3, -1, qm::THREAT_OP_REPORT, qm::APP_MORVAD, 7, "", false, 0);
    EXPECT_EQ((std::vector<std::string>{"op 3 error=0 op=6"}), answers());
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;"));
}
