// The digest worker and its fronts, on real files, with the event loop turned
// by the test.
#include "scan/px_hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "core/px_inventory.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "scan/px_file.h"

namespace fs = boost::filesystem;

namespace {

using file_ptr = std::shared_ptr<px_file_t const>;

std::string hex(std::string const& bytes)
{
    return boost::algorithm::to_lower_copy(boost::algorithm::hex(bytes));
}

// The first word that a coreutils digest tool prints for the file.
std::string tool_digest(char const* tool, fs::path const& path)
{
    std::string const command = std::string(tool) + " -- '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    ::pclose(pipe);
    return out.substr(0, out.find(' '));
}

file_ptr make_file(fs::path const& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::make_shared<px_file_t const>(path.string(), st);
}

void write_file(fs::path const& path, std::size_t size, unsigned seed = 1)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<unsigned char> block(1 << 16);
    unsigned x = seed;
    while (size > 0) {
        std::size_t const n = std::min(size, block.size());
        for (std::size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            block[i] = static_cast<unsigned char>(x >> 16);
        }
        ASSERT_EQ(std::fwrite(block.data(), 1, n, f), n);
        size -= n;
    }
    ASSERT_EQ(std::fclose(f), 0);
}

boost::system::error_code code_of(std::exception_ptr const& error)
{
    return nb_exception_ptr_to_error_code(error);
}

// What a front told its owner.
struct call_t
{
    file_ptr file;
    px_hash_set_t hashes;
    std::exception_ptr error;
};

class recording_delegate_t : public px_hash_queue_t::delegate_t
{
public:
    void on_hashes_computed(file_ptr const& file, px_hash_set_t const& hashes) override
    {
        calls.push_back({file, hashes, nullptr});
    }
    void on_hash_error(file_ptr const& file, std::exception_ptr const& error) override
    {
        calls.push_back({file, px_hash_set_t(), error});
    }
    std::vector<call_t> calls;
};

// Keeps every log entry. While armed, the worker's first line holds the
// worker thread inside the sink until the test opens the gate or the thread
// is asked to end, so that jobs queued meanwhile are known to wait.
class gate_log_t : public nb_log_t
{
public:
    void open() override {}
    void out_of_memory() noexcept override {}
    void print(int, std::string const& text) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(text);
        }
        if (!armed_.exchange(false))
            return;
        held_ = true;
        while (!open_ && !boost::this_thread::interruption_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void arm() { armed_ = true; }
    bool held() const { return held_; }
    void release() { open_ = true; }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> armed_ {false};
    std::atomic<bool> held_ {false};
    std::atomic<bool> open_ {false};
};

// Sparse files of 1 GiB each: digesting them all takes far longer than the
// margins of the stop tests.
std::vector<file_ptr> make_large_files(fs::path const& dir, int count)
{
    std::vector<file_ptr> files;
    for (int i = 0; i < count; ++i) {
        fs::path const p = dir / ("large-" + std::to_string(i));
        int const fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << p;
        EXPECT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ::close(fd);
        files.push_back(make_file(p));
    }
    return files;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t thread_count()
{
    std::size_t n = 0;
    for (fs::directory_iterator i("/proc/self/task"), end; i != end; ++i)
        ++n;
    return n;
}

class HashWorker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = px_make_scratch_dir("px-hash");
        saved_threshold_ = nb_log_threshold.load();
        nb_log_threshold = NB_LOG_DEBUG;
        nb_log_set_sink(log_);
    }
    void TearDown() override
    {
        worker_.reset();
        nb_log_set_sink(nb_create_console_log());
        nb_log_threshold = saved_threshold_;
        boost::system::error_code ec;
        fs::remove_all(dir_, ec);
    }

    px_hash_worker_t& worker()
    {
        if (!worker_)
            worker_.reset(new px_hash_worker_t(io_));
        return *worker_;
    }

    // Turns the event loop until `done` holds (generous limit).
    bool run_until(std::function<bool()> const& done)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            io_.restart();
            io_.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Makes the worker thread wait inside the log sink on a first job (a
    // missing file) until the gate opens.
    void hold_worker()
    {
        log_->arm();
        holder_ = make_missing();
        worker().enqueue(holder_, 0);
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!log_->held() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(log_->held());
    }

    // A file record for a path that no longer exists.
    file_ptr make_missing()
    {
        fs::path const p = dir_ / fs::unique_path("gone-%%%%%%%%");
        write_file(p, 1);
        auto file = make_file(p);
        fs::remove(p);
        return file;
    }

    fs::path dir_;
    boost::asio::io_context io_;
    std::shared_ptr<gate_log_t> log_ = std::make_shared<gate_log_t>();
    std::unique_ptr<px_hash_worker_t> worker_;
    file_ptr holder_;
    int saved_threshold_ = NB_LOG_DEBUG;
};

} // namespace

TEST_F(HashWorker, DigestsEqualTheCoreutilsTools)
{
    std::size_t const sizes[] = {0, 1, 8192, 8193, 100u * 1024 * 1024};
    recording_delegate_t owner;
    px_hash_queue_t front(worker(), &owner);
    std::vector<fs::path> paths;
    std::vector<file_ptr> files;
    for (std::size_t size : sizes) {
        paths.push_back(dir_ / ("f" + std::to_string(size)));
        write_file(paths.back(), size, static_cast<unsigned>(size) + 7);
        files.push_back(make_file(paths.back()));
        front.enqueue(files.back(), 0);
    }
    ASSERT_TRUE(run_until([&] { return owner.calls.size() == paths.size(); }));
    EXPECT_EQ(front.size(), 0u);

    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].string());
        auto const& call = owner.calls[i];
        ASSERT_FALSE(call.error) << nb_exception_ptr_text(call.error);
        EXPECT_EQ(call.file->path, paths[i].string());
        EXPECT_EQ(call.hashes.sha1.size(), 20u);
        EXPECT_EQ(call.hashes.sha256.size(), 32u);
        EXPECT_EQ(hex(call.hashes.sha1), tool_digest("sha1sum", paths[i]));
        EXPECT_EQ(hex(call.hashes.sha256), tool_digest("sha256sum", paths[i]));
    }
}

TEST_F(HashWorker, FailuresReachTheWaiterWithTheirCode)
{
    fs::path const directory = dir_ / "dir";
    fs::create_directory(directory);
    fs::path const fifo = dir_ / "fifo"; // no writer: must not block the worker
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path const target = dir_ / "target";
    write_file(target, 100);
    fs::path const link = dir_ / "link";
    fs::create_symlink(target, link);
    struct stat target_st;
    ASSERT_EQ(::stat(target.c_str(), &target_st), 0);

    struct case_t
    {
        char const* name;
        file_ptr file;
        boost::system::error_code code;
    };
    std::vector<case_t> const cases = {
        {"directory", make_file(directory), qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE)},
        {"fifo", make_file(fifo), qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE)},
        {"missing", make_missing(),
            boost::system::error_code(ENOENT, boost::system::system_category())},
        // A final symbolic link is not followed, even to the inode it names.
        {"symbolic link", std::make_shared<px_file_t const>(link.string(), target_st),
            boost::system::error_code(ELOOP, boost::system::system_category())},
    };

    recording_delegate_t owner;
    px_hash_queue_t front(worker(), &owner);
    for (auto const& c : cases)
        front.enqueue(c.file, 0);
    ASSERT_TRUE(run_until([&] { return owner.calls.size() == cases.size(); }));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto const& call = owner.calls[i];
        EXPECT_EQ(call.file, cases[i].file);
        ASSERT_TRUE(call.error);
        EXPECT_EQ(code_of(call.error), cases[i].code) << nb_exception_ptr_text(call.error);
        EXPECT_TRUE(call.hashes.sha1.empty());
        EXPECT_TRUE(call.hashes.sha256.empty());
    }
    auto const lines = log_->lines();
    ASSERT_EQ(lines.size(), cases.size());
    EXPECT_EQ(lines[2], "HashWorker: px_open_file: No such file or directory [system:2]");
}

// A file swapped in at the path between the request and the digest is not
// digested under the requested inode.
TEST_F(HashWorker, FileReplacedBeforeItsJobRunsFailsAsChanged)
{
    fs::path const path = dir_ / "swapped";
    write_file(path, 5000, 1);
    auto const file = make_file(path);

    recording_delegate_t owner;
    px_hash_queue_t front(worker(), &owner);
    hold_worker();
    front.enqueue(file, 0);
    fs::path const other = dir_ / "other";
    write_file(other, 5000, 2);
    fs::rename(other, path);
    log_->release();

    ASSERT_TRUE(run_until([&] { return owner.calls.size() == 1; }));
    ASSERT_TRUE(owner.calls[0].error);
    EXPECT_EQ(code_of(owner.calls[0].error), qm::make_error_code(qm::EC_FILE_WAS_CHANGED));
    EXPECT_TRUE(owner.calls[0].hashes.sha1.empty());
}

TEST_F(HashWorker, OneResultAnswersEveryWaiterOfTheInodeOnce)
{
    fs::path const path = dir_ / "a";
    write_file(path, 3000);
    fs::path const hard_link = dir_ / "b";
    fs::create_hard_link(path, hard_link);
    auto const a = make_file(path);
    auto const b = make_file(hard_link);
    auto const c = make_file(path);

    std::size_t results = 0;
    boost::signals2::scoped_connection counter = worker().hashed.connect(
        [&](px_hash_worker_t::key_t const&, std::string const&, std::exception_ptr const&,
            px_hash_set_t const&) {
            ++results;
        });

    recording_delegate_t first_owner, second_owner;
    px_hash_queue_t first(worker(), &first_owner), second(worker(), &second_owner);
    first.enqueue(a, 0);
    first.enqueue(b, 0);
    second.enqueue(c, 0);
    EXPECT_EQ(first.size(), 2u);
    ASSERT_TRUE(run_until([&] { return results == 3; }));

    ASSERT_EQ(first_owner.calls.size(), 2u);
    EXPECT_EQ(first_owner.calls[0].file, a);
    EXPECT_EQ(first_owner.calls[1].file, b);
    ASSERT_EQ(second_owner.calls.size(), 1u);
    EXPECT_EQ(second_owner.calls[0].file, c);
    EXPECT_EQ(hex(second_owner.calls[0].hashes.sha1), tool_digest("sha1sum", path));
    EXPECT_EQ(first.size(), 0u);
    EXPECT_EQ(second.size(), 0u);
}

// Two fronts wait on one inode; one owner drops its file before the job runs.
// The dropped file's job ends cancelled; the live file keeps waiting for its
// own job and gets its digests.
TEST_F(HashWorker, CancelledJobAnswersNoOtherWaiter)
{
    fs::path const path = dir_ / "shared";
    write_file(path, 9000);

    std::vector<boost::system::error_code> codes;
    boost::signals2::scoped_connection listener = worker().hashed.connect(
        [&](px_hash_worker_t::key_t const&, std::string const&, std::exception_ptr const& error,
            px_hash_set_t const&) { codes.push_back(code_of(error)); });

    recording_delegate_t dropping_owner, live_owner;
    px_hash_queue_t dropping(worker(), &dropping_owner), live(worker(), &live_owner);
    hold_worker();
    auto dropped = make_file(path);
    auto const kept = make_file(path);
    dropping.enqueue(dropped, 0);
    live.enqueue(kept, 0);
    dropped.reset();
    log_->release();

    // The job of the missing file that held the worker, then the two jobs.
    ASSERT_TRUE(run_until([&] { return codes.size() == 3; }));
    EXPECT_EQ(codes[1], qm::make_error_code(qm::EC_CANCELED));
    EXPECT_FALSE(codes[2]) << codes[2];

    EXPECT_TRUE(dropping_owner.calls.empty());
    EXPECT_EQ(dropping.size(), 0u);
    ASSERT_EQ(live_owner.calls.size(), 1u);
    EXPECT_EQ(live_owner.calls[0].file, kept);
    EXPECT_FALSE(live_owner.calls[0].error) << nb_exception_ptr_text(live_owner.calls[0].error);
    EXPECT_EQ(hex(live_owner.calls[0].hashes.sha256), tool_digest("sha256sum", path));
    EXPECT_EQ(live.size(), 0u);
}

// Paths of one inode: a failure to open or identify one path answers only the
// waiters of that path, while a failure reading the content answers them all.
TEST_F(HashWorker, PathFailureAnswersOnlyThatPathsWaiters)
{
    fs::path const kept = dir_ / "kept";
    write_file(kept, 7000, 3);
    fs::path const replaced = dir_ / "replaced";
    fs::create_hard_link(kept, replaced);
    fs::path const removed = dir_ / "removed";
    fs::create_hard_link(kept, removed);
    auto const replaced_file = make_file(replaced);
    auto const replaced_again = make_file(replaced);
    auto const removed_file = make_file(removed);
    auto const kept_file = make_file(kept);
    fs::path const other = dir_ / "other";
    write_file(other, 7000, 4);
    fs::rename(other, replaced);
    fs::remove(removed);

    recording_delegate_t owner, other_owner;
    px_hash_queue_t front(worker(), &owner), other_front(worker(), &other_owner);
    front.enqueue(replaced_file, 0);
    other_front.enqueue(removed_file, 0);
    front.enqueue(kept_file, 0);
    other_front.enqueue(replaced_again, 0);
    ASSERT_TRUE(run_until([&] { return owner.calls.size() + other_owner.calls.size() == 4; }));

    // The first job fails as changed and answers both waiters of its path.
    ASSERT_EQ(owner.calls.size(), 2u);
    EXPECT_EQ(owner.calls[0].file, replaced_file);
    EXPECT_EQ(code_of(owner.calls[0].error), qm::make_error_code(qm::EC_FILE_WAS_CHANGED));
    EXPECT_EQ(owner.calls[1].file, kept_file);
    EXPECT_FALSE(owner.calls[1].error) << nb_exception_ptr_text(owner.calls[1].error);
    EXPECT_EQ(hex(owner.calls[1].hashes.sha1), tool_digest("sha1sum", kept));
    ASSERT_EQ(other_owner.calls.size(), 2u);
    EXPECT_EQ(other_owner.calls[0].file, replaced_again);
    EXPECT_EQ(code_of(other_owner.calls[0].error), qm::make_error_code(qm::EC_FILE_WAS_CHANGED));
    EXPECT_EQ(other_owner.calls[1].file, removed_file);
    EXPECT_EQ(code_of(other_owner.calls[1].error),
        boost::system::error_code(ENOENT, boost::system::system_category()));

    // This process's memory file opens but reading it from offset 0 fails
    // with EIO: that error is the inode's, and reaches the waiter that named
    // it by another path.
    fs::path const mem = "/proc/" + std::to_string(::getpid()) + "/mem";
    fs::path const dotted_mem = mem.parent_path() / "." / "mem";
    struct stat st;
    ASSERT_EQ(::stat(mem.c_str(), &st), 0);
    auto const plain = std::make_shared<px_file_t const>(mem.string(), st);
    auto const dotted = std::make_shared<px_file_t const>(dotted_mem.string(), st);
    recording_delegate_t mem_owner;
    px_hash_queue_t mem_front(worker(), &mem_owner);
    mem_front.enqueue(plain, 0);
    mem_front.enqueue(dotted, 0);
    ASSERT_TRUE(run_until([&] { return mem_owner.calls.size() == 2; }));
    EXPECT_EQ(mem_owner.calls[0].file, plain);
    EXPECT_EQ(mem_owner.calls[1].file, dotted);
    for (auto const& call : mem_owner.calls)
        EXPECT_EQ(code_of(call.error), boost::system::error_code(EIO, boost::system::system_category()));
    EXPECT_EQ(mem_front.size(), 0u);
}

TEST_F(HashWorker, FirstJobStartsTheOnlyThread)
{
    std::size_t const before = thread_count();
    px_hash_worker_t& w = worker();
    EXPECT_EQ(thread_count(), before) << "a thread before the first job";

    recording_delegate_t owner;
    px_hash_queue_t front(w, &owner);
    fs::path const path = dir_ / "f";
    write_file(path, 10);
    auto const file = make_file(path);
    for (int i = 0; i < 20; ++i)
        front.enqueue(file, 0);
    EXPECT_EQ(thread_count(), before + 1);
    ASSERT_TRUE(run_until([&] { return front.size() == 0; }));
    front.enqueue(file, 0);
    EXPECT_EQ(thread_count(), before + 1);
    ASSERT_TRUE(run_until([&] { return front.size() == 0; }));
    EXPECT_EQ(owner.calls.size(), 21u);
}

TEST_F(HashWorker, DestructionFinishesQueuedJobs)
{
    hold_worker();
    int const queued = 5;
    std::vector<file_ptr> files;
    for (int i = 0; i < queued; ++i) {
        files.push_back(make_missing());
        worker().enqueue(files.back(), 0);
    }
    // The gate opens only when the destructor asks the thread to end.
    worker_.reset();
    EXPECT_EQ(log_->lines().size(), static_cast<std::size_t>(queued + 1));

    // Results that were posted but not yet delivered are never delivered.
    io_.restart();
    EXPECT_NO_THROW(io_.poll());
}

// At the stop, queued jobs end cancelled at once and the running one at its
// next read; jobs asked for afterwards end cancelled without running.
TEST_F(HashWorker, StopCancelsQueuedAndRunningJobs)
{
    auto const files = make_large_files(dir_, 32);
    std::vector<boost::system::error_code> codes;
    boost::signals2::scoped_connection listener = worker().hashed.connect(
        [&](px_hash_worker_t::key_t const&, std::string const&, std::exception_ptr const& error,
            px_hash_set_t const&) { codes.push_back(code_of(error)); });
    for (auto const& file : files)
        worker().enqueue(file, 0);

    auto const start = std::chrono::steady_clock::now();
    worker().stop();
    worker().enqueue(files[0], 0);
    ASSERT_TRUE(run_until([&] { return codes.size() == files.size() + 1; }));
    worker_.reset();
    EXPECT_LT(seconds_since(start), 10.0);
    for (auto const& code : codes)
        EXPECT_EQ(code, qm::make_error_code(qm::EC_CANCELED));
}

// The registry's stop ends the digest work, so that shutting down does not
// wait for a long queue.
TEST_F(HashWorker, RegistryShutdownDoesNotWaitForQueuedJobs)
{
    auto const files = make_large_files(dir_, 32);
    registry_fixture_t f;
    for (auto const& file : files)
        f.inventory->hash_worker->enqueue(file, 0);
    auto const start = std::chrono::steady_clock::now();
    f.inventory.reset();
    EXPECT_LT(seconds_since(start), 10.0);
}

// One user's long digest does not hold up another user's: each uid is served
// by a thread of its own, up to the worker's limit, while one uid's jobs never
// take more than one thread.
TEST_F(HashWorker, AnotherUidIsNotHeldUpByALongDigest)
{
    std::size_t const before = thread_count();
    auto const large = make_large_files(dir_, 2);
    fs::path const small_path = dir_ / "small";
    write_file(small_path, 10);
    auto const small = make_file(small_path);
    std::vector<std::string> order;
    boost::signals2::scoped_connection listener = worker().hashed.connect(
        [&](px_hash_worker_t::key_t const& key, std::string const&, std::exception_ptr const& error,
            px_hash_set_t const& hashes) {
            bool const digested = !error && hashes.sha256.size() == 32;
            order.push_back(std::string(key.second == small->ino ? "small" : "large") + (digested ? "" : " failed"));
        });
    worker().enqueue(large[0], 1000);
    worker().enqueue(large[1], 1000);
    EXPECT_EQ(thread_count(), before + 1) << "one uid, one thread";
    worker().enqueue(small, 0);
    EXPECT_EQ(thread_count(), before + 2);
    ASSERT_TRUE(run_until([&] { return !order.empty(); }));
    EXPECT_EQ(order.front(), "small");
    worker().stop();
}

// Root's jobs are charged to the owner of the file: with one thread, root's
// own small file comes right after the first of a user's large files, which
// root asked for first, not after both.
TEST_F(HashWorker, RootsJobsAreChargedToTheFilesOwner)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to give files to another uid";
    // Sparse files of 64 MiB: the first is still being read when the
    // others are queued.
    std::vector<file_ptr> user_files;
    for (int i = 0; i < 2; ++i) {
        fs::path const p = dir_ / ("user-" + std::to_string(i));
        int const fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(::ftruncate(fd, off_t(64) << 20), 0);
        ::close(fd);
        ASSERT_EQ(0, ::chown(p.c_str(), 1000, 1000));
        user_files.push_back(make_file(p));
    }
    fs::path const small_path = dir_ / "small";
    write_file(small_path, 10);
    auto const small = make_file(small_path);
    ASSERT_EQ(0u, small->uid);
    ASSERT_EQ(1000u, user_files[0]->uid);
    std::vector<std::string> order;
    px_hash_worker_t one(io_, std::chrono::seconds(60), 1);
    boost::signals2::scoped_connection listener = one.hashed.connect(
        [&](px_hash_worker_t::key_t const& key, std::string const&, std::exception_ptr const&,
            px_hash_set_t const&) { order.push_back(key.second == small->ino ? "small" : "large"); });
    one.enqueue(user_files[0], 0);
    one.enqueue(user_files[1], 0);
    one.enqueue(small, 0);
    ASSERT_TRUE(run_until([&] { return order.size() == 2; }));
    EXPECT_EQ((std::vector<std::string> {"large", "small"}), order);
    one.stop();
    ASSERT_TRUE(run_until([&] { return order.size() == 3; }));
}

// A job gives up on a file too large or too slow to digest: no digests, no
// error, a Debug line, and the requester goes on.
TEST_F(HashWorker, ABoundedJobEndsWithoutDigests)
{
    struct case_t
    {
        char const* name;
        off_t size;
        std::uint64_t max_size;
        std::chrono::milliseconds limit;
        char const* line; // what the Debug line ends with
    };
    case_t const cases[] = {
        {"larger than a record's size bound", static_cast<off_t>(px_hash_worker_t::max_digest_size) + 1,
         px_hash_worker_t::max_digest_size, std::chrono::seconds(60), ": larger than 4294967296 bytes"},
        {"read for longer than the time limit", off_t(256) << 20, px_hash_worker_t::unbounded,
         std::chrono::milliseconds(1), ": not read within 1 ms"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const path = dir_ / "sparse";
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        ::close(fd);
        auto const file = make_file(path);
        px_hash_worker_t bounded(io_, c.limit);
        recording_delegate_t owner;
        px_hash_queue_t front(bounded, &owner);
        auto const start = std::chrono::steady_clock::now();
        front.enqueue(file, 1000, c.max_size);
        ASSERT_TRUE(run_until([&] { return owner.calls.size() == 1; }));
        EXPECT_LT(seconds_since(start), 30.0);
        EXPECT_FALSE(owner.calls[0].error) << nb_exception_ptr_text(owner.calls[0].error);
        EXPECT_TRUE(owner.calls[0].hashes.sha1.empty());
        EXPECT_TRUE(owner.calls[0].hashes.sha256.empty());
        std::string const line = "HashWorker: No digests of \"" + path.string() + "\"" + c.line;
        auto const lines = log_->lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}
