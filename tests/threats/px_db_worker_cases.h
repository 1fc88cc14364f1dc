// The cases every store built on px_db_worker_t passes: tasks that wait for a
// database, a batch in one transaction with its completions after the
// COMMIT, a broken database given up once, failures of one request that keep
// the file, and a failed COMMIT. Each store's test instantiates them with a
// harness over a recording database:
//
//   struct harness_t
//   {
//       // Its worker's log prefix, and what a store reports that ran
//       // before a store of the same batch broke the database.
//       static char const* const log_prefix;
//       static char const* const stored_before_break;
//       // `on_database_error` gets what the owner is told.
//       harness_t(boost::asio::io_context& io,
//                 std::function<void(boost::system::error_code const&)> on_database_error);
//       // A batched write of `path`: calls "store <path>" on the database
//       // (where `fail` may throw) and completes with the number of stores
//       // that database has done.
//       void store(std::string const& path,
//                  std::function<void(boost::system::error_code const&, std::int64_t)> done);
//       // A new database, held by the store alone, recording "<name> begin",
//       // "<name> store <path>", "<name> commit", "<name> rollback" of its
//       // outermost transaction; `fail` is called with each (without the
//       // name) and may throw.
//       void use(std::string const& name, std::shared_ptr<call_log_t> const& log,
//                std::function<void(std::string const&)> fail);
//   };
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/run_until.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "threats/px_sqlite.h"

// What the recording databases were asked, in order, from any thread.
struct call_log_t
{
    void add(std::string const& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

template <class Harness>
class DbWorker : public testing::Test
{
protected:
    // Queues a store whose completion is recorded as "<path> <message> <id>".
    void store(std::string const& path)
    {
        subject.store(path, [this, path](boost::system::error_code const& ec, std::int64_t id) {
            results.push_back(path + " " + ec.message() + " " + std::to_string(id));
        });
    }

    void use(std::string const& name, std::function<void(std::string const&)> fail = {})
    {
        subject.use(name, log, std::move(fail));
    }

    bool run_until_results(std::size_t n)
    {
        return px_run_until(io, [&] { return results.size() >= n; });
    }

    boost::asio::io_context io;
    std::shared_ptr<call_log_t> log = std::make_shared<call_log_t>();
    std::vector<std::string> results;
    Harness subject{io, [this](boost::system::error_code const& ec) { results.push_back("db error " + ec.message()); }};
};

TYPED_TEST_SUITE_P(DbWorker);

TYPED_TEST_P(DbWorker, StoresWaitForADatabaseAndCompleteInOrderAfterOneCommit)
{
    this->store("/a");
    this->store("/b");
    this->store("/c");
    this->io.restart();
    this->io.poll();
    EXPECT_TRUE(this->results.empty());
    this->use("db");
    ASSERT_TRUE(this->run_until_results(3));
    EXPECT_EQ((std::vector<std::string>{"db begin", "db store /a", "db store /b", "db store /c", "db commit"}),
              this->log->get());
    EXPECT_EQ((std::vector<std::string>{"/a Success 1", "/b Success 2", "/c Success 3"}), this->results);
}

TYPED_TEST_P(DbWorker, ABrokenDatabaseIsDroppedOnceAndTheRestOfItsBatchFails)
{
    scoped_log_capture_t capture;
    this->use("db", [](std::string const& call) {
        if (call == "store /b")
            throw px_db_error_t("file is gone bad");
    });
    this->store("/a");
    this->store("/b");
    this->store("/c");
    ASSERT_TRUE(this->run_until_results(4));
    EXPECT_EQ((std::vector<std::string>{"db begin", "db store /a", "db store /b"}), this->log->get())
        << "no commit, and the store behind touches no database";
    EXPECT_EQ((std::vector<std::string>{"db error Data file corrupted",
                                        std::string("/a ") + TypeParam::stored_before_break,
                                        "/b Data file corrupted 0", "/c Data file corrupted 0"}),
              this->results);
    EXPECT_TRUE(capture.log().has(NB_LOG_ERROR, std::string(TypeParam::log_prefix) + "file is gone bad"));

    this->results.clear();
    this->store("/d");
    this->io.restart();
    this->io.poll();
    EXPECT_TRUE(this->results.empty()) << "waits for the next database";
    this->use("next");
    ASSERT_TRUE(this->run_until_results(1));
    EXPECT_EQ("/d Success 1", this->results[0]);
}

TYPED_TEST_P(DbWorker, FailuresOfOneRequestKeepTheDatabase)
{
    scoped_log_capture_t capture;
    this->use("db", [](std::string const& call) {
        if (call == "store /missing")
            throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), "store");
        if (call == "store /full")
            throw px_db_error_t("'step: sqlite3_step' -> (result code 0xd: database or disk is full)",
                                boost::system::errc::make_error_code(boost::system::errc::no_space_on_device),
                                false);
    });
    this->store("/missing");
    ASSERT_TRUE(this->run_until_results(1));
    this->store("/full");
    ASSERT_TRUE(this->run_until_results(2));
    this->store("/fine");
    ASSERT_TRUE(this->run_until_results(3));
    EXPECT_EQ((std::vector<std::string>{"/missing Record not found 0", "/full No space left on device 0",
                                        "/fine Success 1"}),
              this->results)
        << "no database error, the same database throughout";
    std::string const prefix = TypeParam::log_prefix;
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, prefix + "store: Record not found [qm.Error:80]"));
    EXPECT_TRUE(capture.log().has(
        NB_LOG_ERROR, prefix + "'step: sqlite3_step' -> (result code 0xd: database or disk is full)"));
}

TYPED_TEST_P(DbWorker, AFailedCommitFailsEveryStoreOfTheBatch)
{
    scoped_log_capture_t capture;
    std::atomic<int> commits{0};
    this->use("db", [&commits](std::string const& call) {
        if (call == "commit" && commits++ == 0)
            throw px_db_error_t("commit failed", boost::system::errc::make_error_code(boost::system::errc::io_error),
                                false);
    });
    this->store("/a");
    this->store("/b");
    ASSERT_TRUE(this->run_until_results(2));
    EXPECT_EQ((std::vector<std::string>{"/a Input/output error 0", "/b Input/output error 0"}), this->results);
    EXPECT_EQ((std::vector<std::string>{"db begin", "db store /a", "db store /b", "db commit", "db rollback"}),
              this->log->get());
    this->store("/c");
    ASSERT_TRUE(this->run_until_results(3));
    EXPECT_EQ("/c Success 3", this->results[2]) << "the file stays in use";
}

REGISTER_TYPED_TEST_SUITE_P(DbWorker, StoresWaitForADatabaseAndCompleteInOrderAfterOneCommit,
                            ABrokenDatabaseIsDroppedOnceAndTheRestOfItsBatchFails,
                            FailuresOfOneRequestKeepTheDatabase, AFailedCommitFailsEveryStoreOfTheBatch);
