// The quarantine thread's rule for database failures in the work that runs
// right after the database was obtained (the first discovery of a new
// file): only a broken file is given up, as for every other task.
#include "quarantine/px_quarantine_thread.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "quarantine/px_quarantine_data_base_sqlite.h"
#include "threats/px_sqlite.h"

namespace {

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
