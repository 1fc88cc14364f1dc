/*
 * Exercises px_open_worker_t against real files: which kinds of path it opens, under whose
 * identity, and what becomes of results once the worker is gone. The fixture's open() hands a job
 * to the worker, whose callback records the result in outcomes and fds once wait() runs the
 * io_context. Tests therefore queue their jobs first, wait for a count, and then index outcomes in
 * the order of the open() calls.
 */
#include "scan/px_open_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "error.pb.h"
#include "framework/nb_error.h"

namespace {

struct outcome_t
{
    std::string path;
    int fd = -1;
    struct stat st {};
    boost::system::error_code ec;
    std::string what;
};

class OpenWorker : public ::testing::Test
{
protected:
    // Others need search permission on the scratch directory, or uid 1000 would be refused even
    // the shared file.
    void SetUp() override { ::chmod(dir.path().c_str(), 0755); }

    void open(nb_fs_identity_ptr who, std::string const& path)
    {
        worker->open_file(std::move(who), path, [this, path](px_open_worker_t::result_t& r) {
            outcome_t o;
            o.path = path;
            // The number is read before r.fd is moved into fds below; -1 stands for a result
            // without a descriptor.
            o.fd = r.fd.valid() ? r.fd.get() : -1;
            o.st = r.st;
            o.ec = r.ec;
            o.what = r.what;
            fds.push_back(std::move(r.fd));
            outcomes.push_back(o);
        });
    }

    bool wait(std::size_t n)
    {
        return px_run_until(io, [&] { return outcomes.size() >= n; });
    }

    // Declared before worker, which is built on it, so that it is destroyed after it.
    boost::asio::io_context io;
    std::unique_ptr<px_open_worker_t> worker = std::make_unique<px_open_worker_t>(io);
    scratch_dir_t dir{"px_open_worker"};
    std::vector<outcome_t> outcomes;
    std::vector<px_fd_t> fds;
};

TEST_F(OpenWorker, OpensRegularFilesOnlyWithoutFollowingTheFinalLink)
{
    std::string const file = dir.write("file", "content");
    std::string const link = dir.path() + "/link";
    std::string const fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    struct stat expected;
    ASSERT_EQ(0, ::lstat(file.c_str(), &expected));

    struct case_t
    {
        std::string path;
        boost::system::error_code ec;
    } const cases[] = {
        {file, {}},
        {link, boost::system::error_code(ELOOP, boost::system::system_category())},
        // A FIFO without a writer would block a plain open.
        {fifo, qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE)},
        {dir.path() + "/missing", boost::system::error_code(ENOENT, boost::system::system_category())},
        {dir.path(), qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE)},
    };
    for (auto const& c : cases)
        open(nullptr, c.path);
    ASSERT_TRUE(wait(sizeof cases / sizeof cases[0]));
    // In the order asked.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(cases[i].path, outcomes[i].path);
        EXPECT_EQ(cases[i].ec, outcomes[i].ec) << outcomes[i].ec.message();
        if (!cases[i].ec)
            EXPECT_EQ("", outcomes[i].what);
        else
            EXPECT_EQ("open", outcomes[i].what);
    }
    ASSERT_GE(outcomes[0].fd, 0);
    // Inode and device together identify a file, so the returned stat data must describe the very
    // file that was asked for.
    EXPECT_EQ(expected.st_ino, outcomes[0].st.st_ino);
    EXPECT_EQ(expected.st_dev, outcomes[0].st.st_dev);
    EXPECT_EQ(-1, outcomes[1].fd);
}

TEST_F(OpenWorker, EachJobIsOpenedAsItsOwnUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act for another uid";
    ASSERT_EQ(0, ::mkdir((dir.path() + "/closed").c_str(), 0700));
    std::string const secret = dir.write("closed/secret", "s");
    std::string const shared = dir.write("shared", "s");
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0644));
    auto const user = std::make_shared<nb_fs_identity_t const>(1000, 1000, std::vector<std::uint32_t>{1000});
    auto const root = std::make_shared<nb_fs_identity_t const>(0);

    // Root owns closed with mode 0700, so uid 1000 fails at the directory whatever the mode of
    // secret. A null identity opens as the process's own user, root here. The identities
    // alternate, and the first job is repeated after a root one, to show that none carries over to
    // the next job.
    open(user, secret);
    open(nullptr, secret);
    open(user, shared);
    open(root, secret);
    open(user, secret);
    ASSERT_TRUE(wait(5));
    EXPECT_EQ(boost::system::errc::permission_denied, outcomes[0].ec);
    EXPECT_FALSE(outcomes[1].ec) << outcomes[1].ec.message();
    EXPECT_FALSE(outcomes[2].ec) << outcomes[2].ec.message();
    EXPECT_FALSE(outcomes[3].ec) << outcomes[3].ec.message();
    EXPECT_EQ(boost::system::errc::permission_denied, outcomes[4].ec);
}

TEST_F(OpenWorker, ResultsNotDeliveredBeforeTheWorkerGoesAreDropped)
{
    std::string const file = dir.write("file", "content");
    open(nullptr, file);
    // Wait until the worker has run the job, without running the loop.
    while (worker->backlog() != 0)
        ::usleep(1000);
    ::usleep(20000);
    worker.reset();
    // restart() clears a stopped state, in which poll() would run nothing and the test would pass
    // for the wrong reason. poll() then runs whatever handlers are ready, so a result still queued
    // for the callback would show up in outcomes.
    io.restart();
    io.poll();
    EXPECT_TRUE(outcomes.empty());
}

} // namespace
