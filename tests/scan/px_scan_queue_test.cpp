// The scan queue on its own, with cloud answers emitted by hand.
#include "scan/px_scan_queue_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "scan/px_cache.h"

using namespace scan_queue_test;

// --- The queue on its own --------------------------------------------------

TEST_F(ScanQueue, WithoutTheCloudFilesAreReadyAtOnceWithoutDigests)
{
    // With the cloud off no digest is made, so a file is ready as soon as it is back from the open
    // worker. The owner hears nothing on this path.
    configure(false);
    auto queue = make_queue();
    auto a = scan_queue_driver_t::make_file(dir.write("a", "a"));
    auto b = scan_queue_driver_t::make_file(dir.write("b", "b"));
    queue->enqueue(a);
    queue->enqueue(b);
    opened(queue);
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_EQ(0u, queue->hashing_count());
    // Files come out in the order they were queued, and an empty pointer means that none is ready.
    EXPECT_EQ(a, queue->pop_ready());
    EXPECT_EQ(b, queue->pop_ready());
    EXPECT_FALSE(queue->pop_ready());
    for (auto const& file : {a, b}) {
        EXPECT_TRUE(file->hashes.sha1.empty());
        EXPECT_EQ(0, file->hash_time);
        // A default time point means the cloud was never asked about the file, just as a hash_time
        // of 0 means no digest was made.
        EXPECT_EQ(clock_type::time_point(), file->cloud_time);
    }
    // Popping does not end a file's stay: both entries remain until they are removed, cleared or
    // settled by the cloud.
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
    // The key is the path together with the id, so the same object collides with itself. The
    // refusal is told inside enqueue, before the loop has run.
    queue->enqueue(first);
    ASSERT_EQ(1u, owner.calls.size());
    EXPECT_EQ("enqueue-failed", owner.calls[0].second);
    EXPECT_EQ(1u, queue->size());
    // The refusal leaves the first entry in place.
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
    // Removed before the loop has run a handler, so b is still on its way through the open stage.
    // A second remove finds no entry and returns false.
    EXPECT_TRUE(queue->remove(b));
    EXPECT_FALSE(queue->remove(b));
    queue->requeue(b);  // no entry: nothing
    opened(queue);
    // b is still alive here, yet it left the database.
    EXPECT_EQ(a, queue->pop_ready());
    EXPECT_EQ(c, queue->pop_ready());
    EXPECT_FALSE(queue->pop_ready());
    // a was popped but still has its entry, so requeue makes it ready a second time.
    queue->requeue(a);
    EXPECT_EQ(a, queue->pop_ready());
    queue->clear();
    EXPECT_TRUE(queue->empty());
    // c was popped too, but clear has dropped its entry, so requeue has no effect.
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
    // All three digests must be in before the files can be matched to an answer by SHA-1.
    ASSERT_TRUE(f.run_until([&] { return owner.count("sha1") == 3; }));
    f.run();  // the lookup goes out
    // One lookup for the three questions; the monitor peer never answers it.
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));

    std::string const sha_a = raw_sha1_of_file(pa);
    std::string const sha_b = raw_sha1_of_file(pb);
    // Digests are kept as 20 raw bytes, not as 40 hex digits, and the signals below take them in
    // that form.
    ASSERT_EQ(20u, sha_a.size());
    auto const a = queue->find_file(pa, 0);
    // The path is queued, but under another id, so the lookup finds nothing.
    EXPECT_FALSE(a) << "found by path alone";
    std::vector<std::shared_ptr<test_file_t>> ready;
    // Digests may finish in any order, so no order is assumed here and b is searched for by its
    // path further down.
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
    // Only b is kept, because its state is read after the queue has let go of it.
    ready.clear();

    // Drops the "sha1" calls so that the totals below count answers only.
    owner.calls.clear();
    // Emitting the signal stands in for an answer from the daemon. The owner is called before the
    // emit returns, so no loop run is needed.
    cloud().unknown_signal(sha_a);
    cloud().unknown_signal(sha_a);  // told again while the files stay
    // Two files share the digest and were told twice, which makes 4 calls. An unknown answer takes
    // nothing out of the queue.
    EXPECT_EQ(4u, owner.count("unknown"));
    EXPECT_EQ(3u, queue->size());
    cloud().error_signal(sha_a);
    EXPECT_EQ(2u, owner.count("error"));
    cloud().clean_signal(std::string(20, '\x42'));  // no file of that digest
    // Four unknown and two error calls make 6. The digest that no file has adds none.
    EXPECT_EQ(6u, owner.calls.size());

    // A clean answer is final: both files of the digest leave, and of the three only b is left.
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
    // Holds both files so that the callback can remove them by pointer, and so that they outlive
    // their entries.
    std::vector<std::shared_ptr<test_file_t>> files;
    while (auto file = queue->pop_ready())
        files.push_back(file);
    ASSERT_EQ(2u, files.size());
    // The first call erases both files: the second is not told any more.
    owner.on_unknown = [&](std::shared_ptr<test_file_t> const&) {
        // This removes the file being told about as well as the one whose turn is next. The queue
        // must therefore check that a file is still queued before each call, not rely on what it
        // matched before the first one.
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
    // The id is given here so that the later file gets the same path and id, and so the same key.
    auto const first = scan_queue_driver_t::make_file(path, 7);
    queue->enqueue(first);
    ASSERT_TRUE(f.run_until([&] { return owner.count("sha1") == 1; }));
    ASSERT_EQ(first, queue->pop_ready());  // now at the engine
    // The clean answer takes the entry away while the file is still out, which frees the key for a
    // successor.
    cloud().clean_signal(first->hashes.sha1);
    ASSERT_TRUE(queue->empty());

    // New content gives the second file a digest of its own.
    dir.write("same", "second content");
    auto const second = scan_queue_driver_t::make_file(path, 7);
    queue->enqueue(second);
    EXPECT_EQ(0u, owner.count("enqueue-failed"));

    // The key matches the second file's entry but the object does not, so nothing is removed.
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
    // A fifo can be opened by path but has no fixed content to digest. Opening one for reading
    // normally blocks until a writer comes, so it must not hold up the worker.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Made before the unlink, since the file's device, inode and ctime are taken from the disk at
    // this point.
    auto const deleted = scan_queue_driver_t::make_file(gone);
    ::unlink(gone.c_str());
    queue->enqueue(deleted);
    queue->enqueue(scan_queue_driver_t::make_file(fifo));
    ASSERT_TRUE(f.run_until([&] { return owner.calls.size() == 2; }));
    // The two errors may arrive in either order, so they are looked up by path.
    std::map<std::string, std::string> by_path(owner.calls.begin(), owner.calls.end());
    EXPECT_EQ("open-error No such file or directory", by_path[gone]);
    EXPECT_EQ("open-error Not a regular file", by_path[fifo]);
    // The queue drops the failed files itself; the owner never calls remove for them.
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

    // The file held back by the limit of 0 must be picked up as well, which is why 41 digests are
    // awaited and not 40.
    queue->hash_limit = 4;
    for (int i = 0; i < 40; ++i)
        queue->enqueue(scan_queue_driver_t::make_file(dir.write(std::to_string(i), "content " + std::to_string(i))));
    std::size_t most = 0;
    auto const deadline = clock_type::now() + std::chrono::seconds(30);
    while (owner.count("sha1") < 41 && clock_type::now() < deadline) {
        // An io_context that ran out of work stays stopped, and run_one_for would return at once
        // without the restart.
        f.inventory->io.restart();
        // One handler per turn lets the count be read between handlers; a longer run could pass
        // over the peak.
        f.inventory->io.run_one_for(milliseconds(5));
        most = std::max(most, queue->hashing_count());
    }
    EXPECT_EQ(41u, owner.count("sha1"));
    // Exactly 4: the limit is never passed in any sample, and it is also reached.
    EXPECT_EQ(4u, most);
}

TEST_F(ScanQueue, ACachedSha1SkipsTheDigest)
{
    configure(true);
    auto queue = make_queue();
    auto file = scan_queue_driver_t::make_file(dir.write("cached", "cached content"));
    // Not the real digest of the content, so finding it on the file proves that it came from the
    // cache.
    std::string const sha1(20, '\x5a');
    // Stored for this ctime by a digest queued in a later second.
    f.inventory->cache->store_sha1(file->dev, file->ino, file->ctime, file->ctime + 1, sha1);
    queue->enqueue(file);
    opened(queue);
    ASSERT_EQ(1u, owner.calls.size()) << "the cached digest is used once the file is open";
    EXPECT_EQ("sha1", owner.calls[0].second);
    EXPECT_EQ(sha1, file->hashes.sha1);
    // No digest was made for this file, so its hash_time stays 0.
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
    // Stepping one handler at a time stops right after the file is handed to the worker. A longer
    // run could let the digest come back before the clear.
    while (queue->hashing_count() == 0 && clock_type::now() < deadline) {
        f.inventory->io.restart();
        f.inventory->io.run_one_for(milliseconds(5));
    }
    ASSERT_EQ(1u, queue->hashing_count());
    queue->clear();
    ASSERT_TRUE(f.run_until([&] {
        // A result of 0 is a hit in the cache.
        return f.inventory->cache->find_sha1(file->dev, file->ino, file->ctime).result == 0;
    }));
    EXPECT_EQ(raw_sha1_of_file(path), f.inventory->cache->find_sha1(file->dev, file->ino, file->ctime).sha1);
    f.run();
    // The digest went to the cache only: the owner is not told, and the file object is left
    // without it.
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
    // The file is open and its digest under way, but the result is not handled yet. Whether to ask
    // the cloud is therefore decided when the digest comes back, not when the file was queued.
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
    // Gives up the test's only reference while work for the queue is still pending. What is posted
    // must not call the owner for a queue that is gone.
    queue.reset();
    f.run();
    // The extra time lets results still coming from the worker threads reach the loop.
    f.run_until([] { return false; }, 100);
    EXPECT_TRUE(owner.calls.empty());
}
