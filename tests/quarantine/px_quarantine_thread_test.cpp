// The quarantine thread: the table of px_db_worker_t's cases over a
// recording database, and its rule for database failures in the work that
// runs right after the database was obtained (the first discovery of a new
// file): only a broken file is given up, as for every other task.
#include "quarantine/px_quarantine_thread.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "quarantine/px_quarantine_data_base_sqlite.h"
#include "threats/px_db_worker_cases.h"
#include "threats/px_sqlite.h"

namespace {

// Records "<name> <call>" of its outermost transaction and of each new
// persistent path (as "store <path>"); `fail` may throw for any of them.
class recording_db_t : public px_quarantine_data_base_t
{
public:
    recording_db_t(std::string name, std::shared_ptr<call_log_t> log, std::function<void(std::string const&)> fail,
                   std::shared_ptr<std::int64_t> stored)
        : name_(std::move(name)), log_(std::move(log)), fail_(std::move(fail)), stored_(std::move(stored))
    {
    }

    void begin() override
    {
        if (depth_++ == 0)
            call("begin");
    }
    void commit() override { end("commit"); }
    void rollback() override { end("rollback"); }
    bool has_persistent(std::string const&) override { return false; }
    void insert_persistent(std::string const& path, std::int64_t) override
    {
        call("store " + path);
        *stored_ = ++done_;
    }
    void update_persistent(std::string const&, std::int64_t) override {}
    std::vector<std::string> list_persistent() override { return {}; }
    bool find_quarantine(std::string const&, std::int64_t&, qm::FileStat&) override { return false; }
    std::int64_t insert_quarantine(std::string const&, qm::FileStat const&) override { return 0; }
    void update_quarantine(std::int64_t, qm::FileStat const&) override {}
    removed_t remove_quarantine(std::string const&) override { return {}; }
    void update_file(std::int64_t, std::int64_t, qm::QEntry const&) override {}
    std::int64_t insert_file(std::int64_t, qm::QEntry const&) override { return 0; }
    void delete_file(std::int64_t) override {}
    std::int64_t find_file_id(std::int64_t, std::string const&) override { return 0; }
    bool read_file(std::int64_t, qm::QEntry&, std::int64_t&, std::string&) override { return false; }
    std::string data_file_path(std::int64_t) override { return {}; }
    bool is_lorvik_file(std::int64_t) override { return false; }
    std::map<std::string, std::int64_t> list_files(qm::FileStat const&) override { return {}; }
    void set_trace(bool) override {}
    bool is_new() override { return false; }

private:
    // A failed end leaves its level open, as an outermost COMMIT that fails
    // leaves the transaction to its ROLLBACK.
    void end(std::string const& what)
    {
        if (depth_ == 1)
            call(what);
        --depth_;
    }
    void call(std::string const& what)
    {
        log_->add(name_ + " " + what);
        if (fail_)
            fail_(what);
    }

    std::string name_;
    std::shared_ptr<call_log_t> log_;
    std::function<void(std::string const&)> fail_;
    std::shared_ptr<std::int64_t> stored_;
    std::int64_t done_ = 0;
    int depth_ = 0;
};

// The table of px_db_worker_t's cases, on the quarantine thread: a store is
// the cache's remember_quarantine(); the harness asks for a database as the
// quarantine service does, at the start and after one was given up.
class quarantine_thread_harness_t : public px_quarantine_thread_t::delegate_t
{
public:
    static char const* const log_prefix;
    static char const* const stored_before_break;

    quarantine_thread_harness_t(boost::asio::io_context& io,
                                std::function<void(boost::system::error_code const&)> on_error)
        : on_error_(std::move(on_error)), thread_(io, *this)
    {
        thread_.request_data_base([](px_quarantine_cache_t&) {});
    }
    ~quarantine_thread_harness_t() override { thread_.stop(); }

    void on_database_error(boost::system::error_code const& ec) override
    {
        on_error_(ec);
        thread_.request_data_base([](px_quarantine_cache_t&) {});
    }
    void on_quarantine_db_request(std::shared_ptr<px_quarantine_thread_t::database_promise_t> const& promise) override
    {
        promise_ = promise;
        hand_over();
    }

    void store(std::string const& path, std::function<void(boost::system::error_code const&, std::int64_t)> done)
    {
        auto const id = std::make_shared<std::int64_t>(0);
        thread_.post(
            [path, id, stored = stored_](px_quarantine_cache_t& cache) {
                cache.remember_quarantine(path);
                *id = *stored;
            },
            [id, done](boost::system::error_code const& ec) { done(ec, ec ? 0 : *id); });
    }

    void use(std::string const& name, std::shared_ptr<call_log_t> const& log,
             std::function<void(std::string const&)> fail)
    {
        next_ = std::make_shared<recording_db_t>(name, log, std::move(fail), stored_);
        hand_over();
    }

private:
    void hand_over()
    {
        if (!promise_ || !next_)
            return;
        promise_->set_value(std::move(next_));
        promise_.reset();
        next_.reset();
    }

    std::function<void(boost::system::error_code const&)> on_error_;
    // The count of the last store, written and read on the worker.
    std::shared_ptr<std::int64_t> stored_ = std::make_shared<std::int64_t>(0);
    std::shared_ptr<px_quarantine_thread_t::database_promise_t> promise_;
    std::shared_ptr<px_quarantine_data_base_t> next_;
    px_quarantine_thread_t thread_;
};

char const* const quarantine_thread_harness_t::log_prefix = "Quarantine: ";
// The cache goes at once with its broken database, so its batch ends
// without a COMMIT to fail: a store that ran before the break reports what
// it did. (The quarantine's index is rebuilt from the directories at the
// next opening.)
char const* const quarantine_thread_harness_t::stored_before_break = "Success 1";

class owner_t : public px_quarantine_thread_t::delegate_t
{
public:
    explicit owner_t(std::string file) : file_(std::move(file)) {}

    void on_database_error(boost::system::error_code const& ec) override { alarms.push_back(ec); }
    void on_quarantine_db_request(
        std::shared_ptr<px_quarantine_thread_t::database_promise_t> const& promise) override
    {
        ++requests;
        promise->set_value(std::make_shared<px_quarantine_data_base_sqlite_t>(file_, 4, 1, false));
    }

    std::vector<boost::system::error_code> alarms;
    int requests = 0;

private:
    std::string file_;
};

struct failure_case_t
{
    char const* name;
    px_db_error_t error;
    bool given_up;
};

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(QuarantineThread, DbWorker, quarantine_thread_harness_t);

TEST(QuarantineThread, OnlyABrokenFileFailingTheFirstWorkIsGivenUp)
{
    auto const full = px_db_error_t("'step: sqlite3_step' -> (result code 0xd: database or disk is full)",
                                    boost::system::error_code(SQLITE_FULL, boost::system::generic_category()), false);
    failure_case_t const cases[] = {
        {"a full disk", full, false},
        {"a corrupt file", px_db_error_t("'step: sqlite3_step' -> (result code 0xb: malformed)"), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir_t lib("quarantine-thread");
        boost::asio::io_context io;
        owner_t owner(lib.path() + "/q.db");
        px_quarantine_thread_t thread(io, owner);
        thread.request_data_base([&c](px_quarantine_cache_t&) { throw c.error; });
        bool done = false;
        boost::system::error_code result;
        thread.post([](px_quarantine_cache_t&) {},
                    [&](boost::system::error_code const& ec) {
                        result = ec;
                        done = true;
                    });
        ASSERT_TRUE(px_run_until(io, [&] { return done; }));
        px_run_until(io, [&] { return !owner.alarms.empty(); }, std::chrono::milliseconds(c.given_up ? 10000 : 200));
        if (c.given_up) {
            EXPECT_EQ(qm::make_error_code(qm::EC_DATA_CORRUPTED), result);
            ASSERT_EQ(1u, owner.alarms.size());
            EXPECT_EQ(qm::make_error_code(qm::EC_DATA_CORRUPTED), owner.alarms[0]);
        } else {
            EXPECT_FALSE(result) << "the next task finds the database in use: " << result.message();
            EXPECT_TRUE(owner.alarms.empty());
        }
        EXPECT_EQ(1, owner.requests);
        thread.stop();
    }
}
