// The quarantine service of a real registry in the test process: requests
// that wait for the first configuration, subscriptions, one notification per
// new entry to every subscriber, and what leaving clients give back. Clients
// are recording delegates on connections of the registry's engine.
#include "quarantine/px_quarantine_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <atomic>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "core/px_config.h"
#include "framework/nb_error.h"
#include "framework/nb_thread_census.h"
#include "quarantine/quarantine_samples.h"
#include "quarantine/px_quarantine.h"
#include "scan/px_quarantine_path.h"
#include "threats/px_op_handler_registry.h"

namespace {

// The two ids differ in their last character, which lets recorded calls name an entry by its last
// two: offset 34 of a 36-character id leaves "0a" for id_a and "0b" for id_b.
std::string const id_a = "0123abcd-0000-4000-8000-00000000000a";
std::string const id_b = "0123abcd-0000-4000-8000-00000000000b";

// Turns every callback into one line of text in calls, in the order of arrival. Tests wait for a
// number of lines and then compare the text, so a change of wording here changes the expectations
// of nearly every test below.
struct client_t : px_quarantine_connection_t::delegate_t
{
    void discovery_quarantine_response(boost::system::error_code const& ec,
                                       std::vector<std::string> const& paths) override
    {
        calls.push_back("discovery " + ec.message() + " " + std::to_string(paths.size()));
    }
    void quarantine_subscribed(std::string const& path) override { calls.push_back("subscribed " + path); }
    void quarantine_notification(std::vector<px::QEntryId> const& ids) override
    {
        // One call gives one line however many ids it carries: file ids 1 and 2 sent together
        // would read "notification 1:0a 2:0b", sent apart they make two lines. An id shorter than
        // 34 characters would make substr throw std::out_of_range.
        std::string text = "notification";
        for (auto const& id : ids)
            text += " " + std::to_string(id.file_id()) + ":" + id.entry_id().substr(34);
        calls.push_back(text);
    }
    // Records the same text as a direct notification, so the expectations hold whichever of the
    // two callbacks delivers the ids.
    std::uint64_t relayed_notification(std::vector<px::QEntryId> const& ids) override
    {
        quarantine_notification(ids);
        return 1;
    }
    void relay_stalled() override { calls.push_back("stalled"); }
    void quarantine_alarm(boost::system::error_code const& ec) override { calls.push_back("alarm " + ec.message()); }
    // The action and the report are not recorded; operations are told apart by the serial the test
    // gave them and by the message of their result.
    void quarantine_op_response(std::uint32_t serial, boost::system::error_code const& ec,
                                boost::optional<qm::QEntryAction>, qm::ScanReport const*) override
    {
        calls.push_back("op " + std::to_string(serial) + " " + ec.message());
    }
    void quarantine_lock_response(std::uint32_t serial, boost::system::error_code const& ec,
                                  std::string const&) override
    {
        calls.push_back("lock " + std::to_string(serial) + " " + ec.message());
    }

    std::vector<std::string> calls;
};

// The registry is declared last and so is destroyed first, while both scratch directories still
// exist. Connections are locals of each test body and are gone before any member of the fixture.
class QuarantineEngine : public testing::Test
{
protected:
    std::string db() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }

    // Tests choose when to call this, because requests made earlier have to wait for the database.
    // The database goes below lib, apart from the quarantine directory below area, so removing the
    // latter leaves the rows readable.
    void configure()
    {
        qm::PellaxConfig config = px_stderr_config(qm::LOG_LEVEL_INFO);
        config.set_var_lib_dir(lib.path());
        registry.configure(config);
    }

    std::unique_ptr<px_quarantine_connection_t> connect(std::shared_ptr<client_t> const& client)
    {
        return registry.inventory->quarantine_engine->create_connection(client);
    }

    // Waits for at least this many recorded calls, counted from the start of the client and not
    // from the last wait. A surplus call does not fail here; tests that need an exact history
    // compare the whole vector or its size afterwards.
    bool answered(client_t const& client, std::size_t calls)
    {
        return registry.run_until([&] { return client.calls.size() >= calls; }, 15000);
    }

    // A complete entry in the qdir below the scratch directory, as the
    // quarantine writes it and announces it.
    std::shared_ptr<qm::QEntry> quarantined(std::string const& id) const
    {
        std::string const q = area.path() + "/" + px_qdir_name;
        // The directory may already exist from an earlier entry of the same test, which
        // create_directories accepts. The mode is set explicitly afterwards because the one it is
        // created with depends on the umask.
        boost::filesystem::create_directories(q);
        ::chmod(q.c_str(), 0700);
        auto entry = std::make_shared<qm::QEntry>();
        entry->set_entry_id(id);
        entry->set_restore_path("../x");
        entry->set_creation_time(1);
        entry->mutable_report()->set_object("/home/ann/" + id);
        entry->mutable_stat()->set_dev(1);
        entry->mutable_stat()->set_ino(2);
        // Each unnamed stream is destroyed at the end of its statement, which flushes and closes
        // the file, so both files are complete before the entry is returned and announced.
        std::ofstream(q + "/" + id + ".d2") << "data";
        std::ofstream(q + "/" + id + ".i2", std::ios::binary) << entry->SerializeAsString();
        ::chmod((q + "/" + id + ".i2").c_str(), 0600);
        // Set after the entry was serialized, so the directory and the chunk id are in the
        // announced object but not in the .i2 file. The chunk id is a fixed text here, not the
        // real device and inode of the directory.
        entry->set_quarantine_dir(q);
        entry->set_chunk_id("1:2");
        return entry;
    }

    scratch_dir_t lib{"quarantine-engine-db"};
    scratch_dir_t area{"quarantine-engine"};
    registry_fixture_t registry;
};

TEST_F(QuarantineEngine, ARequestBeforeTheFirstConfigurationWaitsForTheDatabase)
{
    auto client = std::make_shared<client_t>();
    auto connection = connect(client);
    connection->subscribe_to_quarantine();
    // The predicate is never true, so this runs for its whole time and gives a premature answer
    // the chance to show up. The same idiom serves below wherever a test has to show that nothing
    // happens.
    registry.run_until([] { return false; }, 300);
    EXPECT_TRUE(client->calls.empty());
    configure();
    ASSERT_TRUE(answered(*client, 1));
    EXPECT_EQ("subscribed " + db(), client->calls[0]);
}

TEST_F(QuarantineEngine, EveryNewEntryIsAnnouncedOnceToEverySubscriber)
{
    configure();
    auto one = std::make_shared<client_t>();
    auto two = std::make_shared<client_t>();
    // Connected but never subscribed: it shows that a connection alone brings no notifications.
    auto idle = std::make_shared<client_t>();
    auto c1 = connect(one);
    auto c2 = connect(two);
    auto c3 = connect(idle);
    c1->subscribe_to_quarantine();
    c2->subscribe_to_quarantine();
    ASSERT_TRUE(answered(*one, 1));
    ASSERT_TRUE(answered(*two, 1));

    registry.inventory->quarantine->new_entry(quarantined(id_a));
    registry.inventory->quarantine->new_entry(quarantined(id_b));
    // Waits for the second subscriber only: one subscription answer and two notifications make
    // three calls. The comparison with the first subscriber's calls has no wait of its own and
    // relies on both having been told by then.
    ASSERT_TRUE(answered(*two, 3));
    EXPECT_EQ((std::vector<std::string>{"subscribed " + db(), "notification 1:0a", "notification 2:0b"}),
              one->calls);
    EXPECT_EQ(one->calls, two->calls);
    EXPECT_TRUE(idle->calls.empty());
    EXPECT_EQ("1|" + id_a + "\n2|" + id_b + "\n",
              px_sqlite_shell(db(), "SELECT file_id, CAST(uuid AS TEXT) FROM file ORDER BY file_id;"));
}

TEST_F(QuarantineEngine, ALeavingSubscriberIsCountedOutAndOthersKeepTheirSubscription)
{
    configure();
    auto stays = std::make_shared<client_t>();
    auto leaves = std::make_shared<client_t>();
    auto c1 = connect(stays);
    auto c2 = connect(leaves);
    c1->subscribe_to_quarantine();
    c2->subscribe_to_quarantine();
    c2->subscribe_to_quarantine();  // again: still one subscription of this client
    // Both subscription requests are answered, the repeated one too, so this client has two calls
    // before it leaves. That is the 2 expected again after the next entry.
    ASSERT_TRUE(answered(*leaves, 2));
    ASSERT_TRUE(answered(*stays, 1));
    // Ends the connection, while the test's own pointer keeps the client alive so that its calls
    // can still be read.
    c2.reset();

    registry.inventory->quarantine->new_entry(quarantined(id_a));
    ASSERT_TRUE(answered(*stays, 2));
    EXPECT_EQ("notification 1:0a", stays->calls.back());
    EXPECT_EQ(2u, leaves->calls.size()) << "nothing once the connection is gone";

    // The answer to an unsubscription arrives through quarantine_alarm: success for the first, a
    // protocol violation for the second, since no subscription is left to end.
    c1->unsubscribe_from_quarantine();
    ASSERT_TRUE(answered(*stays, 3));
    EXPECT_EQ("alarm Success", stays->calls.back());
    c1->unsubscribe_from_quarantine();
    ASSERT_TRUE(answered(*stays, 4));
    EXPECT_EQ("alarm Protocol violation", stays->calls.back());

    // Nobody is subscribed now: a new entry is recorded but not indexed.
    registry.inventory->quarantine->new_entry(quarantined(id_b));
    registry.run_until([] { return false; }, 300);
    EXPECT_EQ(4u, stays->calls.size());
    EXPECT_EQ("1\n", px_sqlite_shell(db(), "SELECT COUNT(*) FROM file;"));
}

// A new entry whose directory is gone by the time it is indexed fails; the
// rows of that directory go all the same, and subscribers are told.
TEST_F(QuarantineEngine, ANewEntryInAVanishedDirectoryTakesTheDirectorysRowsAlong)
{
    configure();
    auto client = std::make_shared<client_t>();
    auto connection = connect(client);
    connection->subscribe_to_quarantine();
    ASSERT_TRUE(answered(*client, 1));
    auto const entry = quarantined(id_a);
    // Creates the rows which the second announcement of the same entry, after the directory is
    // removed, has to take away.
    registry.inventory->quarantine->new_entry(entry);
    ASSERT_TRUE(answered(*client, 2));
    EXPECT_EQ("notification 1:0a", client->calls[1]);

    boost::filesystem::remove_all(entry->quarantine_dir());
    registry.inventory->quarantine->new_entry(entry);
    // Polls the database itself, with one query for each check of the predicate. If the time runs
    // out, the failure message shows the paths still in the table.
    ASSERT_TRUE(registry.run_until(
        [&] { return px_sqlite_shell(db(), "SELECT COUNT(*) FROM quarantine;") == "0\n"; }, 15000))
        << px_sqlite_shell(db(), "SELECT CAST(path AS TEXT) FROM quarantine;");
    EXPECT_EQ("0\n", px_sqlite_shell(db(), "SELECT COUNT(*) FROM file;"));
    ASSERT_TRUE(answered(*client, 3));
    // The text equals that of the first notification: the client is told the file id of the row
    // that has gone, and has to look it up again to learn that it no longer exists.
    EXPECT_EQ("notification 1:0a", client->calls[2]);
}

// Subscription, unsubscription and departure of one client take effect in
// the order they were made, even when a batch of other work queued before
// them is still waiting (here: for the database).
TEST_F(QuarantineEngine, AClientsSubscriptionRequestsTakeEffectInTheirOrder)
{
    auto ordered = std::make_shared<client_t>();
    auto leaves = std::make_shared<client_t>();
    auto c1 = connect(ordered);
    auto c2 = connect(leaves);
    registry.inventory->quarantine->new_entry(quarantined(id_a));  // a batch that waits
    c1->subscribe_to_quarantine();
    c1->unsubscribe_from_quarantine();
    c2->subscribe_to_quarantine();
    // Leaves before the configuration, when its subscription has not run yet, so that client must
    // never see an answer.
    c2.reset();
    configure();
    ASSERT_TRUE(answered(*ordered, 2));
    EXPECT_EQ((std::vector<std::string>{"subscribed " + db(), "alarm Success"}), ordered->calls);
    EXPECT_TRUE(leaves->calls.empty());

    // The leaving client's subscription and removal have run once a later
    // request of the other client is answered.
    c1->quarantine_lock_request(7, 999999);
    ASSERT_TRUE(answered(*ordered, 3));

    // Nobody is subscribed: a new entry is not indexed (the first
    // subscription indexed the one before, and its row stays).
    registry.inventory->quarantine->new_entry(quarantined(id_b));
    // Serves as a marker as well: its answer comes after the new entry was handled, so the table
    // can be read without a timed wait. The violation also confirms that the earlier
    // unsubscription took effect.
    c1->unsubscribe_from_quarantine();
    ASSERT_TRUE(answered(*ordered, 4));
    EXPECT_EQ("alarm Protocol violation", ordered->calls[3]);
    EXPECT_EQ(id_a + "\n", px_sqlite_shell(db(), "SELECT CAST(uuid AS TEXT) FROM file;"));
}

// Each request of a connection is logged at Debug with its values; a token
// shows only as " +token".
TEST_F(QuarantineEngine, RequestsAreLoggedWithTheirValues)
{
    configure();
    auto client = std::make_shared<client_t>();
    auto connection = connect(client);
    scoped_log_capture_t capture;
    // The quote in the path exercises the escaping in the log, where a"b is expected as a&"b. The
    // log is read below without running the registry, so the lines have to be written within the
    // request calls themselves.
    connection->quarantine_op_request(3, qm::QENTRY_ACTION_RESTORE, 9, "/srv/a\"b", "secret", 0);
    connection->quarantine_op_request(4, qm::QENTRY_ACTION_DELETE, 10, "", "", 1000);
    connection->quarantine_lock_request(5, 11);
    connection->quarantine_unlock_request(6, 11);
    struct line_case_t
    {
        char const* name;
        std::string text;
    };
    line_case_t const cases[] = {
        {"with a token",
         "quarantine_op_request serial=3 op=Restore file_id=9 restore_path=\"/srv/a&\"b\" +token uid=0"},
        {"without one", "quarantine_op_request serial=4 op=Delete file_id=10 restore_path=\"\" uid=1000"},
        {"lock", "quarantine_lock_request serial=5 file_id=11"},
        {"unlock", "quarantine_unlock_request serial=6 file_id=11"},
    };
    auto const texts = capture.log().texts(NB_LOG_DEBUG);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t found = 0;
        // Matches the start and the end of a line and leaves open what stands between the prefix
        // and the ": " before the text. The size check comes first because the subtraction of
        // unsigned sizes would wrap for a shorter line. Each match adds one, so a line logged
        // twice fails as well.
        for (auto const& t : texts)
            found += t.find("Quarantine connection ") == 0 && t.size() > c.text.size()
                     && t.compare(t.size() - c.text.size(), c.text.size(), c.text) == 0
                     && t.compare(t.size() - c.text.size() - 2, 2, ": ") == 0;
        EXPECT_EQ(1u, found) << testing::PrintToString(texts);
    }
    for (auto const& t : texts)
        EXPECT_EQ(std::string::npos, t.find("secret")) << t;
}

// The road of a threat file: the mover makes the entry, the service indexes
// it and tells the subscriber, with the chunk id of the quarantine directory.
TEST_F(QuarantineEngine, AFileTheMoverQuarantinesIsIndexedAndAnnounced)
{
    configure();
    std::string const q = area.path() + "/" + px_qdir_name;
    boost::filesystem::create_directories(q);
    ::chmod(q.c_str(), 0700);
    std::string const file = area.path() + "/sub/a.exe";
    boost::filesystem::create_directories(area.path() + "/sub");
    std::ofstream(file) << "threat body";

    auto client = std::make_shared<client_t>();
    auto connection = connect(client);
    connection->subscribe_to_quarantine();
    ASSERT_TRUE(answered(*client, 1));

    // Starts as an error so that a completion which never ran cannot pass for success.
    boost::system::error_code moved = qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
    registry.inventory->quarantine->async_quarantine(px_threat_of(file), 0,
                                                     [&](boost::system::error_code const& ec) { moved = ec; });
    ASSERT_TRUE(answered(*client, 2));
    EXPECT_FALSE(moved) << moved.message();
    EXPECT_EQ(0u, client->calls[1].find("notification 1:")) << client->calls[1];

    struct stat st;
    ASSERT_EQ(0, ::stat(q.c_str(), &st));
    std::ostringstream chunk;
    // The expected chunk id is the device and inode of the quarantine directory in hexadecimal
    // without a prefix: device 42 and inode 255 would give "2a:ff".
    chunk << std::hex << st.st_dev << ':' << st.st_ino;
    std::string const row = px_sqlite_shell(db(), "SELECT CAST(uuid AS TEXT), CAST(original_path AS TEXT), "
                                                  "hex(entry) FROM file;");
    // The shell prints uuid|path|hex and a newline. The first bar ends the uuid and the last one
    // starts the hex, so a bar within the path would do no harm. For "ab|/x|0A\n", of size 9 with
    // bars at 2 and 5, the path is substr(3, 2) and the hex substr(6, 2); the 2 subtracted there
    // stands for the bar and the newline.
    auto const bar = row.find('|');
    ASSERT_NE(std::string::npos, bar) << row;
    std::string const uuid = row.substr(0, bar);
    EXPECT_EQ(file, row.substr(bar + 1, row.rfind('|') - bar - 1));
    std::string const hex = row.substr(row.rfind('|') + 1, row.size() - row.rfind('|') - 2);
    std::string bytes;
    // Two digits make one byte, "0A" giving 10. The bound i + 1 keeps a lone last digit from being
    // read as a pair.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    qm::QEntry stored;
    ASSERT_TRUE(stored.ParseFromString(bytes));
    EXPECT_EQ(uuid, stored.entry_id());
    EXPECT_EQ(chunk.str(), stored.chunk_id());
    EXPECT_EQ(q, stored.quarantine_dir());
    EXPECT_TRUE(boost::filesystem::exists(q + "/" + uuid + ".d2"));
    EXPECT_EQ(q + "\n", px_sqlite_shell(db(), "SELECT CAST(path AS TEXT) FROM quarantine;"));
    EXPECT_EQ(q + "\n", px_sqlite_shell(db(), "SELECT CAST(path AS TEXT) FROM persistent;"));
}

// At shutdown the mover's worker is abandoned, not waited for: a quarantine
// stuck in a system call (here: the test's hook reads a pipe nobody writes
// yet, as a call on a hung mount would wait) does not hold the registry's
// end. Released afterwards, it reports nothing and touches nothing of the
// registry that is gone; the request queued behind it never runs.
TEST_F(QuarantineEngine, TheRegistryEndsWithoutWaitingForAMoverStuckInASystemCall)
{
    // Refers into the registry and dangles once registry.inventory is reset, so it is used only
    // before that.
    px_inventory_t& inventory = *registry.inventory;
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe(pipe_fds));
    std::atomic<bool> stuck{false};
    std::atomic<bool> released{false};
    // The hook runs on the worker, which outlives the registry here, and it captures locals of
    // this test by reference. They must stay alive, and the pipe open, until wait_all has seen the
    // worker end.
    inventory.quarantine->set_after_move_hook([&](boost::filesystem::path const&) {
        stuck = true;
        char c;
        // A signal may interrupt the read; without the retry on EINTR the worker would come loose
        // before the test releases it.
        while (::read(pipe_fds[0], &c, 1) < 0 && errno == EINTR) {
        }
    });
    auto const release = [&] {
        // The exchange lets just one caller write, whether the test or the watchdog comes first.
        // One byte is enough for the single read of the hook.
        if (!released.exchange(true))
            ::write(pipe_fds[1], "x", 1);
    };
    // Ends a worker that the registry's end would wait for.
    std::thread watchdog([&] {
        // 2000 rounds of 10 ms give about 20 seconds, cut short as soon as the test releases the
        // worker. If the time runs out, released becomes true, and a registry that waits shows up
        // as a failed expectation instead of a hanging test.
        for (int i = 0; i < 2000 && !released; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        release();
    });
    configure();
    std::string const q = area.path() + "/" + px_qdir_name;
    boost::filesystem::create_directories(q);
    ::chmod(q.c_str(), 0700);
    std::string const first = area.path() + "/a.exe";
    std::string const second = area.path() + "/b.exe";
    std::ofstream(first) << "threat body";
    std::ofstream(second) << "threat body";
    int completions = 0;
    inventory.quarantine->async_quarantine(px_threat_of(first), 0,
                                           [&](boost::system::error_code const&) { ++completions; });
    inventory.quarantine->async_quarantine(px_threat_of(second), 0,
                                           [&](boost::system::error_code const&) { ++completions; });
    // Once the hook has been entered, the first file is being handled and the second request is
    // still queued behind it, which is the state the shutdown has to meet.
    ASSERT_TRUE(registry.run_until([&] { return stuck.load(); }, 15000));

    registry.inventory.reset();
    EXPECT_FALSE(released.load()) << "the registry's end waited for the stuck worker";
    release();
    // The checks below need the worker to have ended; earlier, a zero count could just mean that a
    // completion had not come yet.
    EXPECT_TRUE(nb_thread_census_t::wait_all(std::chrono::seconds(30)));
    watchdog.join();
    EXPECT_EQ(0, completions);
    EXPECT_TRUE(boost::filesystem::exists(second)) << "the queued request ran";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST_F(QuarantineEngine, OperationsWaitForALockUntilItsHolderUnlocksOrLeaves)
{
    configure();
    auto a = std::make_shared<client_t>();
    auto b = std::make_shared<client_t>();
    auto connection_a = connect(a);
    auto connection_b = connect(b);
    std::string const not_found = qm::make_error_code(qm::EC_RECORD_NOT_FOUND).message();
    std::string const busy = qm::make_error_code(qm::EC_ALREADY_IN_PROGRESS).message();

    // The first argument is the serial that returns in the answer, the second the file id. Id 7
    // has no row, so the answer is an error, but the busy answers to the next two requests show
    // that the lock is held, even against its own holder.
    connection_a->quarantine_lock_request(1, 7);
    EXPECT_TRUE(a->calls.empty()) << "never inside the call";
    ASSERT_TRUE(answered(*a, 1));
    EXPECT_EQ("lock 1 " + not_found, a->calls[0]) << "no row, yet the id stays locked";
    connection_a->quarantine_lock_request(2, 7);
    connection_b->quarantine_lock_request(3, 7);
    ASSERT_TRUE(answered(*a, 2));
    ASSERT_TRUE(answered(*b, 1));
    EXPECT_EQ("lock 2 " + busy, a->calls[1]);
    EXPECT_EQ("lock 3 " + busy, b->calls[0]);

    connection_b->quarantine_op_request(4, qm::QENTRY_ACTION_DELETE, 7, "", "", 0);
    connection_b->quarantine_op_request(5, qm::QENTRY_ACTION_RESCAN, 7, "", "", 0);
    // An unlock by a client that does not hold the lock has no effect and gets no answer, which is
    // why b still has one call after the wait.
    connection_b->quarantine_unlock_request(6, 7);
    registry.run_until([] { return false; }, 300);
    EXPECT_EQ(1u, b->calls.size()) << "waiting while A holds the lock; B's unlock changes nothing";

    // The unlock itself is not answered: the next call recorded for a is the lock with serial 8,
    // its third.
    connection_a->quarantine_unlock_request(7, 7);
    ASSERT_TRUE(answered(*b, 3));
    EXPECT_EQ("op 4 " + not_found, b->calls[1]) << "in the order they arrived";
    EXPECT_EQ("op 5 " + not_found, b->calls[2]);

    connection_a->quarantine_lock_request(8, 9);
    ASSERT_TRUE(answered(*a, 3));
    connection_b->quarantine_op_request(9, qm::QENTRY_ACTION_DELETE, 9, "", "", 0);
    registry.run_until([] { return false; }, 300);
    EXPECT_EQ(3u, b->calls.size());
    connection_a.reset();
    ASSERT_TRUE(answered(*b, 4)) << "A's departure releases its locks";
    EXPECT_EQ("op 9 " + not_found, b->calls[3]);
}

// A client that leaves while its operation waits for another's lock: the
// operation is dropped, and the entry stays after the unlock. The same for
// an operation waiting behind the leaving client's own lock.
TEST_F(QuarantineEngine, AnOperationWaitingForALockIsDroppedWhenItsClientLeaves)
{
    configure();
    auto a = std::make_shared<client_t>();
    auto b = std::make_shared<client_t>();
    auto connection_a = connect(a);
    auto connection_b = connect(b);
    connection_a->subscribe_to_quarantine();
    ASSERT_TRUE(answered(*a, 1));
    // File ids follow the order of indexing in an empty database, so id_a becomes 1 and id_b
    // becomes 2, the numbers used in the requests below.
    registry.inventory->quarantine->new_entry(quarantined(id_a));
    registry.inventory->quarantine->new_entry(quarantined(id_b));
    ASSERT_TRUE(answered(*a, 3));
    std::string const ok = boost::system::error_code().message();

    connection_a->quarantine_lock_request(1, 1);
    connection_b->quarantine_lock_request(2, 2);
    ASSERT_TRUE(answered(*a, 4));
    ASSERT_TRUE(answered(*b, 1));
    EXPECT_EQ("lock 1 " + ok, a->calls[3]);
    EXPECT_EQ("lock 2 " + ok, b->calls[0]);
    // The first operation waits for a's lock on 1, the second for b's own lock on 2: a lock holds
    // back the operations of its holder too.
    connection_b->quarantine_op_request(3, qm::QENTRY_ACTION_DELETE, 1, "", "", 0);
    connection_b->quarantine_op_request(4, qm::QENTRY_ACTION_DELETE, 2, "", "", 0);
    registry.run_until([] { return false; }, 300);
    connection_b.reset();
    connection_a->quarantine_unlock_request(5, 1);
    // Work runs in the order it is posted: the answer to a later lock
    // comes after anything the unlock set going.
    connection_a->quarantine_lock_request(6, 2);
    // The fifth call of a follows the subscription, two notifications and the first lock. That it
    // is the lock answer also shows that no notification of a deletion came before it.
    ASSERT_TRUE(answered(*a, 5));
    EXPECT_EQ("lock 6 " + ok, a->calls[4]) << "the leaving client's lock went with it";

    EXPECT_EQ(1u, b->calls.size());
    std::string const q = area.path() + "/" + px_qdir_name;
    for (std::string const& id : {id_a, id_b}) {
        EXPECT_TRUE(boost::filesystem::exists(q + "/" + id + ".d2")) << id;
        EXPECT_TRUE(boost::filesystem::exists(q + "/" + id + ".i2")) << id;
    }
    EXPECT_EQ("2\n", px_sqlite_shell(db(), "SELECT COUNT(*) FROM file;"));
}

}  // namespace
