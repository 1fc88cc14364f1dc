// The scan queue and the timed queue: the queue on its own with cloud answers
// emitted by hand, and a small owner driving it against the stand-in engine
// and the stand-in cloud daemon on real sockets.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/aurven_process.h"
#include "common/capture_log.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/run_until.h"
#include "common/scan_queue_driver.h"
#include "common/scratch_dir.h"
#include "common/sha1sum_hex.h"
#include "flow/px_aurven.h"
#include "scan/px_cache.h"
#include "scan/px_scan_queue.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records what the queue tells its owner, by path (holding no file).
class owner_t : public px_scan_queue_t<test_file_t>::delegate
{
public:
    using file_ptr = std::shared_ptr<test_file_t>;

    void on_cloud_clean(file_ptr const& f) override { note(f, "clean"); }
    void on_cloud_virus(file_ptr const& f, qm::Virus const& v) override { note(f, "virus " + v.name()); }
    void on_cloud_unknown(file_ptr const& f) override
    {
        note(f, "unknown");
        if (on_unknown)
            on_unknown(f);
    }
    void on_cloud_error(file_ptr const& f) override { note(f, "error"); }
    void on_enqueue_failed(file_ptr const& f) override { note(f, "enqueue-failed"); }
    void on_sha1_error(file_ptr const& f, std::exception_ptr const& e) override
    {
        note(f, "sha1-error " + nb_exception_ptr_text(e));
    }
    void on_sha1_computed(file_ptr const& f) override { note(f, "sha1"); }
    bool on_file_opened(file_ptr const&, bool) override { return false; }
    void on_open_error(file_ptr const& f, boost::system::error_code const& ec, char const*) override
    {
        note(f, "open-error " + ec.message());
    }

    std::size_t count(std::string const& kind) const
    {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(),
            [&](std::pair<std::string, std::string> const& c) { return c.second == kind; }));
    }

    std::vector<std::pair<std::string, std::string>> calls;  // (path, kind)
    std::function<void(file_ptr const&)> on_unknown;

private:
    void note(file_ptr const& f, std::string const& kind) { calls.emplace_back(f->path, kind); }
};

class ScanQueue : public testing::Test
{
protected:
    // Logs through the capturing sink (AUTO keeps the installed one).
    void configure(bool use_cloud)
    {
        qm::PellaxConfig config = px_captured_config();
        config.set_use_cloud(use_cloud);
        config.set_max_cache_size(1000000);
        f.configure(config);
    }
    std::shared_ptr<px_scan_queue_t<test_file_t>> make_queue()
    {
        return px_scan_queue_t<test_file_t>::create(*f.inventory, &owner);
    }
    px_aurven_t& cloud() { return *f.inventory->aurven; }
    // Runs the loop's handlers one at a time until every file enqueued is
    // back from the open worker, and no further.
    void opened(std::shared_ptr<px_scan_queue_t<test_file_t>> const& queue)
    {
        ASSERT_TRUE(px_run_until(f.inventory->io, [&] { return queue->opening_count() == 0; }));
    }
    void answer_lookup(std::string const& path)
    {
        qm::Morvad2PellaxMessage m = px_morvad_message(qm::Morvad2PellaxMessage::GET_AURVEN_RESPONSE);
        m.set_socket_path(path);
        f.deliver(m);
    }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    scratch_dir_t dir{"scan-queue"};
    owner_t owner;
};

std::string raw_sha1_of_file(std::string const& path)
{
    return px_sha1_from_hex(sha1sum_hex(path));
}

} // namespace

// --- The queue on its own --------------------------------------------------

TEST_F(ScanQueue, WithoutTheCloudFilesAreReadyAtOnceWithoutDigests)
{
    configure(false);
    auto queue = make_queue();
    auto a = scan_queue_driver_t::make_file(dir.write("a", "a"));
    auto b = scan_queue_driver_t::make_file(dir.write("b", "b"));
    queue->enqueue(a);
    queue->enqueue(b);
    opened(queue);
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_EQ(0u, queue->hashing_count());
    EXPECT_EQ(a, queue->pop_ready());
    EXPECT_EQ(b, queue->pop_ready());
    EXPECT_FALSE(queue->pop_ready());
    for (auto const& file : {a, b}) {
        EXPECT_TRUE(file->hashes.sha1.empty());
        EXPECT_EQ(0, file->hash_time);
        EXPECT_EQ(clock_type::time_point(), file->cloud_time);
    }
    EXPECT_EQ(2u, queue->size());
    EXPECT_TRUE(f.peer.quiet(50)) << "the cloud was looked up";
}

TEST_F(ScanQueue, AFileIsRefusedWhileItsKeyIsQueued)
{
    configure(false);
    auto queue = make_queue();
    std::string const path = dir.write("same", "x");
    auto first = scan_queue_driver_t::make_file(path);
    queue->enqueue(first);
    queue->enqueue(first);
    ASSERT_EQ(1u, owner.calls.size());
    EXPECT_EQ("enqueue-failed", owner.calls[0].second);
    EXPECT_EQ(1u, queue->size());
    EXPECT_EQ(first, queue->find_file(path, first->id));
    opened(queue);
    EXPECT_EQ(first, queue->pop_ready());
    EXPECT_FALSE(queue->pop_ready()) << "the refused file was made ready";

    // Another file of the same path has a key of its own.
    auto second = scan_queue_driver_t::make_file(path);
    queue->enqueue(second);
    EXPECT_EQ(2u, queue->size());
    EXPECT_EQ(1u, owner.calls.size());
}

TEST_F(ScanQueue, ReadyFilesThatLeftTheDatabaseAreSkipped)
{
    configure(false);
    auto queue = make_queue();
    auto a = scan_queue_driver_t::make_file(dir.write("a", "a"));
    auto b = scan_queue_driver_t::make_file(dir.write("b", "b"));
    auto c = scan_queue_driver_t::make_file(dir.write("c", "c"));
    for (auto const& file : {a, b, c})
        queue->enqueue(file);
    EXPECT_TRUE(queue->remove(b));
    EXPECT_FALSE(queue->remove(b));
    queue->requeue(b);  // no entry: nothing
    opened(queue);
    // b is still alive here, yet it left the database.
    EXPECT_EQ(a, queue->pop_ready());
    EXPECT_EQ(c, queue->pop_ready());
    EXPECT_FALSE(queue->pop_ready());
    queue->requeue(a);
    EXPECT_EQ(a, queue->pop_ready());
    queue->clear();
    EXPECT_TRUE(queue->empty());
    queue->requeue(c);
    EXPECT_FALSE(queue->pop_ready());
}

TEST_F(ScanQueue, DigestsAskTheCloudAndAnswersSettleEveryFileOfTheirSha1)
{
    configure(true);
    auto queue = make_queue();
    std::string const pa = dir.write("a", "same content");
    std::string const pa2 = dir.write("a2", "same content");
    std::string const pb = dir.write("b", "other content");
    for (auto const& p : {pa, pa2, pb})
        queue->enqueue(scan_queue_driver_t::make_file(p));
    EXPECT_TRUE(owner.calls.empty()) << "digests are never computed inside enqueue";
    ASSERT_TRUE(f.run_until([&] { return owner.count("sha1") == 3; }));
    f.run();  // the lookup goes out
    // One lookup for the three questions; the monitor peer never answers it.
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));

    std::string const sha_a = raw_sha1_of_file(pa);
    std::string const sha_b = raw_sha1_of_file(pb);
    ASSERT_EQ(20u, sha_a.size());
    auto const a = queue->find_file(pa, 0);
    EXPECT_FALSE(a) << "found by path alone";
    std::vector<std::shared_ptr<test_file_t>> ready;
    while (auto file = queue->pop_ready())
        ready.push_back(file);
    ASSERT_EQ(3u, ready.size());
    for (auto const& file : ready) {
        EXPECT_EQ(file->path == pb ? sha_b : sha_a, file->hashes.sha1) << file->path;
        EXPECT_EQ(32u, file->hashes.sha256.size());
        EXPECT_NE(0, file->hash_time);
        EXPECT_NE(clock_type::time_point(), file->cloud_time);
    }
    auto const b = ready[2]->path == pb ? ready[2] : (ready[0]->path == pb ? ready[0] : ready[1]);
    ready.clear();

    owner.calls.clear();
    cloud().unknown_signal(sha_a);
    cloud().unknown_signal(sha_a);  // told again while the files stay
    EXPECT_EQ(4u, owner.count("unknown"));
    EXPECT_EQ(3u, queue->size());
    cloud().error_signal(sha_a);
    EXPECT_EQ(2u, owner.count("error"));
    cloud().clean_signal(std::string(20, '\x42'));  // no file of that digest
    EXPECT_EQ(6u, owner.calls.size());

    cloud().clean_signal(sha_a);
    EXPECT_EQ(2u, owner.count("clean"));
    EXPECT_EQ(1u, queue->size());
    cloud().clean_signal(sha_a);  // the second answer finds nothing
    EXPECT_EQ(2u, owner.count("clean"));

    cloud().virus_signal(sha_b, [] {
        qm::Virus v;
        v.set_type(qm::KP_ADWARE);
        v.set_name("Test.Adware");
        return v;
    }());
    EXPECT_EQ(1u, owner.count("virus Test.Adware"));
    EXPECT_EQ(3, b->cloud_state);
    EXPECT_TRUE(queue->empty());
}

TEST_F(ScanQueue, TheOwnerMayEraseFilesWhileItIsToldUnknown)
{
    configure(true);
    auto queue = make_queue();
    std::string const p1 = dir.write("1", "same");
    std::string const p2 = dir.write("2", "same");
    queue->enqueue(scan_queue_driver_t::make_file(p1));
    queue->enqueue(scan_queue_driver_t::make_file(p2));
    ASSERT_TRUE(f.run_until([&] { return owner.count("sha1") == 2; }));
    std::vector<std::shared_ptr<test_file_t>> files;
    while (auto file = queue->pop_ready())
        files.push_back(file);
    ASSERT_EQ(2u, files.size());
    // The first call erases both files: the second is not told any more.
    owner.on_unknown = [&](std::shared_ptr<test_file_t> const&) {
        for (auto const& file : files)
            queue->remove(file);
    };
    cloud().unknown_signal(files[0]->hashes.sha1);
    EXPECT_EQ(1u, owner.count("unknown"));
    EXPECT_TRUE(queue->empty());
}

// A file settled by the cloud while at the engine, and a newer file of the
// same path and key queued meanwhile: the engine's result for the first one
// must not take the newer one out of the queue.
TEST_F(ScanQueue, RemoveTakesOnlyThatVeryFile)
{
    configure(true);
    auto queue = make_queue();
    std::string const path = dir.write("same", "first content");
    auto const first = scan_queue_driver_t::make_file(path, 7);
    queue->enqueue(first);
    ASSERT_TRUE(f.run_until([&] { return owner.count("sha1") == 1; }));
    ASSERT_EQ(first, queue->pop_ready());  // now at the engine
    cloud().clean_signal(first->hashes.sha1);
    ASSERT_TRUE(queue->empty());

    dir.write("same", "second content");
    auto const second = scan_queue_driver_t::make_file(path, 7);
    queue->enqueue(second);
    EXPECT_EQ(0u, owner.count("enqueue-failed"));

    EXPECT_FALSE(queue->remove(first)) << "the settled file's result took its successor";
    EXPECT_EQ(second, queue->find_file(path, 7));
    ASSERT_TRUE(f.run_until([&] { return owner.count("sha1") == 2; }));
    EXPECT_EQ(second, queue->pop_ready());
    EXPECT_TRUE(queue->remove(second));
    EXPECT_TRUE(queue->empty());
}

TEST_F(ScanQueue, AFileThatCannotBeOpenedLeavesTheQueue)
{
    configure(true);
    auto queue = make_queue();
    std::string const gone = dir.write("gone", "soon deleted");
    std::string const fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    auto const deleted = scan_queue_driver_t::make_file(gone);
    ::unlink(gone.c_str());
    queue->enqueue(deleted);
    queue->enqueue(scan_queue_driver_t::make_file(fifo));
    ASSERT_TRUE(f.run_until([&] { return owner.calls.size() == 2; }));
    std::map<std::string, std::string> by_path(owner.calls.begin(), owner.calls.end());
    EXPECT_EQ("open-error No such file or directory", by_path[gone]);
    EXPECT_EQ("open-error Not a regular file", by_path[fifo]);
    EXPECT_TRUE(queue->empty());
    EXPECT_FALSE(queue->pop_ready());
    EXPECT_EQ(0u, queue->hashing_count());
}

TEST_F(ScanQueue, TheDigestStageKeepsWithinItsLimit)
{
    configure(true);
    auto queue = make_queue();
    queue->hash_limit = 0;
    queue->enqueue(scan_queue_driver_t::make_file(dir.write("first", "0")));
    f.run();
    EXPECT_EQ(0u, queue->hashing_count()) << "a limit of 0 hands nothing out";
    EXPECT_TRUE(owner.calls.empty());

    queue->hash_limit = 4;
    for (int i = 0; i < 40; ++i)
        queue->enqueue(scan_queue_driver_t::make_file(dir.write(std::to_string(i), "content " + std::to_string(i))));
    std::size_t most = 0;
    auto const deadline = clock_type::now() + std::chrono::seconds(30);
    while (owner.count("sha1") < 41 && clock_type::now() < deadline) {
        f.inventory->io.restart();
        f.inventory->io.run_one_for(milliseconds(5));
        most = std::max(most, queue->hashing_count());
    }
    EXPECT_EQ(41u, owner.count("sha1"));
    EXPECT_EQ(4u, most);
}

TEST_F(ScanQueue, ACachedSha1SkipsTheDigest)
{
    configure(true);
    auto queue = make_queue();
    auto file = scan_queue_driver_t::make_file(dir.write("cached", "cached content"));
    std::string const sha1(20, '\x5a');
    // Stored for this ctime by a digest queued in a later second.
    f.inventory->cache->store_sha1(file->dev, file->ino, file->ctime, file->ctime + 1, sha1);
    queue->enqueue(file);
    opened(queue);
    ASSERT_EQ(1u, owner.calls.size()) << "the cached digest is used once the file is open";
    EXPECT_EQ("sha1", owner.calls[0].second);
    EXPECT_EQ(sha1, file->hashes.sha1);
    EXPECT_EQ(0, file->hash_time);
    EXPECT_EQ(0u, queue->hashing_count());
}

TEST_F(ScanQueue, ADigestOfAFileThatLeftTheQueueStillReachesTheCache)
{
    std::string const path = dir.write("cleared", "cleared content");
    // A digest is only given back for a file changed before the second in
    // which the digest was queued.
    std::this_thread::sleep_for(milliseconds(1100));
    configure(true);
    auto queue = make_queue();
    auto file = scan_queue_driver_t::make_file(path);
    queue->enqueue(file);
    // Cleared once the file is at the digest worker.
    auto const deadline = clock_type::now() + std::chrono::seconds(10);
    while (queue->hashing_count() == 0 && clock_type::now() < deadline) {
        f.inventory->io.restart();
        f.inventory->io.run_one_for(milliseconds(5));
    }
    ASSERT_EQ(1u, queue->hashing_count());
    queue->clear();
    ASSERT_TRUE(f.run_until([&] {
        return f.inventory->cache->find_sha1(file->dev, file->ino, file->ctime).result == 0;
    }));
    EXPECT_EQ(raw_sha1_of_file(path), f.inventory->cache->find_sha1(file->dev, file->ino, file->ctime).sha1);
    f.run();
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_TRUE(file->hashes.sha1.empty());
    EXPECT_TRUE(f.peer.quiet(50)) << "the cloud was asked about a file no longer queued";
}

// A question never asked is never waited for: an engine threat for the file
// is not held for an answer that cannot come.
TEST_F(ScanQueue, TheCloudTurnedOffBeforeTheDigestLeavesNoQuestionToWaitFor)
{
    configure(true);
    auto queue = make_queue();
    auto file = scan_queue_driver_t::make_file(dir.write("f", "f"));
    queue->enqueue(file);
    opened(queue);
    configure(false);
    ASSERT_TRUE(f.run_until([&] { return owner.count("sha1") == 1; }));
    EXPECT_EQ(clock_type::time_point(), file->cloud_time);
    EXPECT_FALSE(file->hashes.sha1.empty());
    EXPECT_TRUE(f.peer.quiet(50)) << "the cloud was asked while off";
}

TEST_F(ScanQueue, AQueueDroppedWithItsHandlerPostedDoesNothing)
{
    configure(true);
    auto queue = make_queue();
    queue->enqueue(scan_queue_driver_t::make_file(dir.write("f", "f")));
    queue.reset();
    f.run();
    f.run_until([] { return false; }, 100);
    EXPECT_TRUE(owner.calls.empty());
}

// --- The timed queue --------------------------------------------------------

namespace {

qm::ScanReport report_of(std::string const& object)
{
    qm::ScanReport r;
    r.set_object(object);
    return r;
}

struct timed_fixture_t
{
    timed_fixture_t()
    {
        timed.released.connect([this](px_timed_queue_t::entry_t const& e) {
            released.push_back(std::to_string(e.first) + " " + e.second.object());
        });
    }
    void run_for(milliseconds ms)
    {
        io.restart();
        io.run_for(ms);
    }
    boost::asio::io_context io;
    px_timed_queue_t timed{io};
    std::vector<std::string> released;
};

} // namespace

TEST(TimedQueue, ReleaseEmitsEveryEntryOfTheSerialEarliestFirst)
{
    timed_fixture_t t;
    auto const now = clock_type::now();
    t.timed.push(now + std::chrono::seconds(30), 1, report_of("late"));
    t.timed.push(now + std::chrono::seconds(20), 2, report_of("other"));
    t.timed.push(now + std::chrono::seconds(10), 1, report_of("early"));
    t.timed.release(1);
    EXPECT_EQ((std::vector<std::string>{"1 early", "1 late"}), t.released);
    EXPECT_EQ(1u, t.timed.entries().size());
    t.timed.release(7);
    EXPECT_EQ(2u, t.released.size());
}

TEST(TimedQueue, EntriesLeaveAtTheirDeadlinesAndAnEmptyQueueCancelsItsTimer)
{
    timed_fixture_t t;
    auto const now = clock_type::now();
    t.timed.push(now - milliseconds(1), 1, report_of("due"));
    EXPECT_EQ((std::vector<std::string>{"1 due"}), t.released) << "a due entry waits for nothing";
    t.timed.push(now + milliseconds(150), 2, report_of("second"));
    t.timed.push(now + milliseconds(100), 3, report_of("first"));
    t.run_for(milliseconds(50));
    EXPECT_EQ(1u, t.released.size()) << "released before its deadline";
    auto const deadline = clock_type::now() + std::chrono::seconds(20);
    while (t.released.size() < 3 && clock_type::now() < deadline)
        t.run_for(milliseconds(10));
    EXPECT_EQ((std::vector<std::string>{"1 due", "3 first", "2 second"}), t.released);
    EXPECT_GE(clock_type::now(), now + milliseconds(150));

    // Emptied by a release: no wait is left, so the loop has nothing to do.
    t.timed.push(clock_type::now() + std::chrono::hours(1), 4, report_of("held"));
    t.timed.release(4);
    t.io.restart();
    auto const before = clock_type::now();
    t.io.run();
    EXPECT_LT(clock_type::now() - before, std::chrono::seconds(10));
}

TEST(TimedQueue, DestructionDropsHeldReports)
{
    boost::asio::io_context io;
    std::vector<std::string> released;
    {
        px_timed_queue_t timed(io);
        timed.released.connect([&](px_timed_queue_t::entry_t const& e) { released.push_back(e.second.object()); });
        timed.push(clock_type::now() + std::chrono::hours(1), 1, report_of("held"));
    }
    io.run();
    EXPECT_TRUE(released.empty());
}

// --- An owner against the stand-in engine and cloud daemon ------------------

namespace {

class ScanRoad : public ScanQueue
{
protected:
    // Configured with the cloud on and connected to `cloud_daemon` once the
    // first question asks for it.
    void connect_cloud(aurven_process_t& cloud_daemon)
    {
        ASSERT_TRUE(f.run_until([&] { return !f.peer.quiet(1); }));
        ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
        answer_lookup(cloud_daemon.socket_path());
    }
    std::vector<std::string> engine_paths(kelpra_process_t const& engine)
    {
        std::vector<std::string> paths;
        for (auto const& e : engine.journal())
            paths.push_back(e.request.scan_file_request().path());
        return paths;
    }
    std::vector<scan_queue_driver_t::outcome_t> outcomes_of(scan_queue_driver_t const& d, std::string const& path)
    {
        std::vector<scan_queue_driver_t::outcome_t> out;
        for (auto const& o : d.outcomes)
            if (o.path == path)
                out.push_back(o);
        return out;
    }
};

} // namespace

TEST_F(ScanRoad, EachFileIsAskedOfTheCloudAndGoesToTheEngineWithoutWaiting)
{
    aurven_process_t cloud_daemon("* silent\n");
    kelpra_process_t engine;
    configure(true);
    scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 4);
    std::vector<std::string> paths = {dir.write("one", "1"), dir.write("two", "22"), dir.write("three", "333")};
    for (auto const& p : paths)
        driver.add(p);
    // A size above 4 GiB travels as its low 32 bits.
    auto big = scan_queue_driver_t::make_file(dir.write("big", "4444"));
    driver.sizes[big->path] = (std::uint64_t(1) << 32) + 10;
    driver.add(big);
    paths.push_back(big->path);
    connect_cloud(cloud_daemon);

    ASSERT_TRUE(f.run_until([&] { return driver.outcomes.size() == 4; }));
    for (auto const& o : driver.outcomes)
        EXPECT_EQ("clean", o.kind) << o.path;
    auto const asked = cloud_daemon.wait_journal(4);
    ASSERT_EQ(4u, asked.size());
    std::map<std::string, au::File> by_path;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(au::ClientMessage::CHECK_FILE_REQUEST, asked[i].message.tag());
        EXPECT_EQ(i + 1, asked[i].message.serial());
        by_path[asked[i].message.file().path()] = asked[i].message.file();
    }
    for (auto const& p : paths) {
        SCOPED_TRACE(p);
        ASSERT_EQ(1u, by_path.count(p));
        EXPECT_EQ(sha1sum_hex(p), by_path[p].sha1());
    }
    EXPECT_EQ(1u, by_path[paths[0]].size());
    EXPECT_EQ(3u, by_path[paths[2]].size());
    EXPECT_EQ(10u, by_path[big->path].size());
    EXPECT_EQ(4u, engine.journal().size());
    EXPECT_TRUE(driver.queue->empty());
}

TEST_F(ScanRoad, ACloudVerdictBeforeTheEngineSettlesTheFile)
{
    scratch_dir_t setup{"scan-queue"};
    std::string const clean_path = dir.write("known-clean", "known clean content");
    std::string const virus_path = dir.write("known-bad", "known bad content");
    aurven_process_t cloud_daemon(sha1sum_hex(clean_path) + " clean\n" + sha1sum_hex(virus_path)
                                  + " virus KP_KNOWN_VIRUS Cloud.Known\n* silent\n");
    kelpra_options_t options;
    options.rules = "delay */busy 1500\n";
    kelpra_process_t engine(options);
    configure(true);
    // One request at a time, and the engine is busy while the answers come.
    scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 1);
    std::string const busy = dir.write("busy", "busy");
    driver.add(busy);
    connect_cloud(cloud_daemon);
    ASSERT_TRUE(f.run_until([&] { return driver.in_flight() == 1; }));
    driver.add(clean_path);
    driver.add(virus_path);
    ASSERT_TRUE(f.run_until([&] { return driver.outcomes.size() == 3; })) << [&] {
        std::string s;
        for (auto const& o : driver.outcomes) s += o.path + " " + o.kind + "\n";
        return s + cloud_daemon.log() + engine.log();
    }();

    auto const clean = outcomes_of(driver, clean_path);
    ASSERT_EQ(1u, clean.size());
    EXPECT_EQ("cloud-clean", clean[0].kind);
    EXPECT_EQ(1, clean[0].file->cloud_state);
    auto const virus = outcomes_of(driver, virus_path);
    ASSERT_EQ(1u, virus.size());
    EXPECT_EQ("cloud-virus", virus[0].kind);
    EXPECT_EQ("Cloud.Known", virus[0].detail);
    EXPECT_EQ("clean", outcomes_of(driver, busy).at(0).kind);
    f.run_until([] { return false; }, 200);
    EXPECT_EQ((std::vector<std::string>{busy}), engine_paths(engine)) << "a settled file went to the engine";
    EXPECT_TRUE(driver.queue->empty());
}

TEST_F(ScanRoad, AnEngineThreatWaitsForTheCloudAtMostTwoSeconds)
{
    struct case_t
    {
        char const* name;
        char const* cloud;           // the cloud daemon's entry for the file
        std::vector<char const*> kinds;  // outcomes of the file, in order
        int at_least_ms;             // when the report is handled, after the request
        int below_ms;
    };
    std::vector<case_t> const cases = {
        {"clean at 1 s", "clean delay=1000", {"cloud-clean", "dropped"}, 2000, 10000},
        {"unknown at 0.5 s", "unknown delay=500", {"threat"}, 500, 1900},
        {"no answer", "silent", {"threat"}, 2000, 10000},
    };
    std::string table;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        paths.push_back(dir.write("held-" + std::to_string(i), "threat " + std::to_string(i)));
        table += sha1sum_hex(paths.back()) + " " + cases[i].cloud + "\n";
    }
    aurven_process_t cloud_daemon(table);
    kelpra_options_t options;
    options.rules = "virus */held-* KP_ADWARE Engine.Adware\ndelay */held-* 200\n";
    kelpra_process_t engine(options);
    configure(true);
    scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 4);
    for (auto const& p : paths)
        driver.add(p);
    connect_cloud(cloud_daemon);
    ASSERT_TRUE(f.run_until([&] { return driver.queue->empty() && driver.in_flight() == 0; }, 20000));
    f.run();  // the last notification to the cloud daemon goes out

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto const got = outcomes_of(driver, paths[i]);
        ASSERT_EQ(cases[i].kinds.size(), got.size());
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(cases[i].kinds[k], got[k].kind);
        auto const handled = got.back();
        EXPECT_EQ("Engine.Adware", handled.detail);
        auto const after = std::chrono::duration_cast<milliseconds>(handled.at - handled.file->cloud_time);
        EXPECT_GE(after.count(), cases[i].at_least_ms);
        EXPECT_LT(after.count(), cases[i].below_ms);
    }
    std::string const notice =
        "Driver: Threat Engine.Adware in \"" + paths[0] + "\" dropped: the cloud knows the file as clean";
    EXPECT_TRUE(capture.log().has(NB_LOG_NOTICE, notice));
    // Each threat handled as one is announced to the cloud daemon.
    auto const detections = cloud_daemon.wait_journal(5);
    std::vector<std::string> detected;
    for (auto const& e : detections)
        if (e.message.tag() == au::ClientMessage::DETECT_NOTIFICATION)
            detected.push_back(e.message.detect().path());
    std::sort(detected.begin(), detected.end());
    EXPECT_EQ((std::vector<std::string>{paths[1], paths[2]}), detected);
}

TEST_F(ScanRoad, ClearingAndDroppingTheOwnerGivesEveryInodeBack)
{
    kelpra_options_t options;
    options.delay_ms = 3000;
    kelpra_process_t engine(options);
    configure(false);
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i)
        paths.push_back(dir.write("f" + std::to_string(i), std::to_string(i)));
    // A hard link waits for the inode of its first name.
    std::string const link = dir.path() + "/link";
    ASSERT_EQ(0, ::link(paths[0].c_str(), link.c_str()));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    {
        scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 2);
        for (auto const& p : paths)
            driver.add(p);
        driver.add(link);
        ASSERT_TRUE(f.run_until([&] { return driver.in_flight() == 2; }));
        for (auto const& key : driver.held())
            keys.push_back(key);
        ASSERT_EQ(2u, keys.size());
        for (auto const& key : keys)
            EXPECT_TRUE(f.inventory->inode_locks->is_locked(key.first, key.second));
        driver.queue->clear();
        EXPECT_TRUE(driver.queue->empty());
    }
    for (auto const& key : keys)
        EXPECT_FALSE(f.inventory->inode_locks->is_locked(key.first, key.second));
}
