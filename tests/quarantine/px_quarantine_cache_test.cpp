// The quarantine cache on a real database and quarantine directories
// planted in a scratch directory, read by the daemon's own quarantine actor:
// what discovery and subscriptions record and index, which entries they
// report as changed, and ids that stay with their entries.
#include "quarantine/px_quarantine_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "core/px_task_queue.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "quarantine/px_quarantine_actor.h"
#include "quarantine/px_quarantine_data_base_sqlite.h"
#include "scan/px_quarantine_path.h"

namespace {

// The ids differ only in their last two characters, and each is 36 characters long, so
// `substr(34)` in the recorder leaves "0a", "0b" or "0c" as a short name for the expected lists.
std::string const id_a = "0123abcd-0000-4000-8000-00000000000a";
std::string const id_b = "0123abcd-0000-4000-8000-00000000000b";
std::string const id_c = "0123abcd-0000-4000-8000-00000000000c";

// Forwards to the actor and records what the cache reports.
class recorder_t : public px_quarantine_cache_t::delegate_t
{
public:
    // Keeps a reference, not a copy, so the actor has to outlive the recorder; the fixture
    // guarantees this by declaring the actor first.
    explicit recorder_t(px_quarantine_engine_t::quarantine_t& actor) : actor_(actor) {}

    qm::FileStat select_qdir(std::string const& path) override { return actor_.select_qdir(path); }
    std::shared_ptr<qm::QEntry> read_entry(std::string const& id) override { return actor_.read_entry(id); }
    std::vector<std::string> list_uuids() override { return actor_.list_uuids(); }
    // Appends to `paths` and leaves what is already there. `homes` is empty unless a test fills
    // it, so a discovery sees only the roots the test passes in.
    void home_quarantines(std::vector<std::string>& paths) override { paths.insert(paths.end(), homes.begin(), homes.end()); }
    void volume_quarantines(std::vector<std::string>&) override {}
    bool is_lorvik_quarantine() override { return actor_.is_lorvik_quarantine(); }
    std::string canonical(std::string const& path) override { return actor_.canonical(path); }
    void entry_changed(px::QEntryId const& id) override
    {
        // File id 1 with the entry id ending in "0a" becomes "1 0a". One string therefore checks
        // both which entry was reported and which row id it carried, in the order of the reports.
        changed.push_back(std::to_string(id.file_id()) + " " + id.entry_id().substr(34));
    }
    void quarantine_found(std::string const& path) override { found.push_back(path); }
    void quarantine_removed(std::string const& path) override { removed.push_back(path); }

    std::vector<std::string> homes;
    std::vector<std::string> changed;  // "<file id> <last two characters of the entry id>"
    std::vector<std::string> found, removed;

private:
    px_quarantine_engine_t::quarantine_t& actor_;
};

class QuarantineCache : public testing::Test
{
protected:
    // The database lives in its own scratch directory, outside `area`, so its files do not turn up
    // among the directories being discovered.
    std::string db_file() const { return lib.path() + "/q.db"; }
    std::string query(std::string const& sql) const { return px_sqlite_shell(db_file(), sql); }

    // The qdir below `root`, root's own 0700.
    std::string qdir(std::string const& root) const
    {
        // Creates missing parents too, so a test may pass a root that does not exist yet. Calling
        // it again after the directory was renamed away makes a fresh directory at the same path.
        std::string const q = root + "/" + px_qdir_name;
        boost::filesystem::create_directories(q);
        ::chmod(q.c_str(), 0700);
        return q;
    }

    // Plants one entry as two files, the data under ".d2" and the serialized record under ".i2".
    // With the defaults the entry is one the tests expect to be readable and indexable; a wider
    // `info_mode` or a relative `object` makes the two kinds of bad entry. Planting an existing id
    // overwrites its files in place, which the tests use to rewrite a kept entry.
    static void plant(std::string const& q, std::string const& id, mode_t info_mode = 0600,
                      std::string const& object = "")
    {
        qm::QEntry entry;
        entry.set_entry_id(id);
        entry.set_restore_path("../x");
        entry.set_creation_time(1);
        entry.mutable_report()->set_object(object.empty() ? "/home/ann/" + id : object);
        entry.mutable_stat()->set_dev(1);
        entry.mutable_stat()->set_ino(2);
        // Both streams are temporaries that close at the end of their statement, so the contents
        // are on disk before the mode is changed and before anything reads them.
        std::ofstream(q + "/" + id + ".d2") << "data";
        std::ofstream(q + "/" + id + ".i2", std::ios::binary) << entry.SerializeAsString();
        ::chmod((q + "/" + id + ".i2").c_str(), info_mode);
    }

    static void unplant(std::string const& q, std::string const& id)
    {
        boost::filesystem::remove(q + "/" + id + ".d2");
        boost::filesystem::remove(q + "/" + id + ".i2");
    }

    std::vector<std::string> take_changes()
    {
        std::vector<std::string> taken;
        // The swap empties the recorder, so each expectation covers just the reports since the
        // previous call. A bare `take_changes();` in a test discards the reports of its
        // preparation.
        taken.swap(recorder.changed);
        return taken;
    }

    scratch_dir_t lib{"quarantine-cache-db"};
    scratch_dir_t area{"quarantine-cache"};
    registry_fixture_t registry;
    // Members are initialized in the order of their declaration: the path needs `lib`, the cache
    // needs `db`, the actor needs `registry` and the recorder needs the actor. Reordering them
    // would use objects that are not constructed yet.
    std::shared_ptr<px_quarantine_data_base_sqlite_t> db =
        std::make_shared<px_quarantine_data_base_sqlite_t>(db_file(), 4, 1, false);
    px_quarantine_cache_t cache{db};
    px_quarantine_actor_t actor{*registry.inventory, px_task_queue_t::create(registry.inventory->io)};
    recorder_t recorder{actor};
};

using changes_t = std::vector<std::string>;

TEST_F(QuarantineCache, WithoutSubscriptionsDiscoveryOnlyRecordsDirectories)
{
    std::string const q = qdir(area.path());
    plant(q, id_a);
    cache.discovery({area.path(), area.path() + "/./"}, recorder);
    EXPECT_EQ(std::vector<std::string>{q}, recorder.found) << "two spellings of one root: once";
    EXPECT_EQ(q + "\n", query("SELECT CAST(path AS TEXT) FROM persistent;"));
    // Without a subscriber the path goes into `persistent` alone. The index tables `quarantine`
    // and `file` stay empty although a readable entry lies in the directory.
    EXPECT_EQ("0|0\n", query("SELECT (SELECT COUNT(*) FROM quarantine), (SELECT COUNT(*) FROM file);"));
    EXPECT_TRUE(take_changes().empty());
}

TEST_F(QuarantineCache, ARelativeRootFailsTheWholeDiscoveryBeforeAnythingIsWritten)
{
    qdir(area.path());
    try {
        // The good root comes first on purpose: if roots were checked one at a time while writing,
        // it would already have left a row by the time "relative" is refused. The count of 0 below
        // rules that out.
        cache.discovery({area.path(), "relative"}, recorder);
        ADD_FAILURE() << "accepted";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH), e.code());
    }
    EXPECT_EQ("0\n", query("SELECT COUNT(*) FROM persistent;"));
}

TEST_F(QuarantineCache, TheFirstSubscriptionIndexesKnownDirectoriesLaterOnesOnlyNewOrReplacedOnes)
{
    std::string const q = qdir(area.path());
    plant(q, id_a);
    cache.discovery({area.path()}, recorder);

    // The directory was already recorded by the discovery above, and this first subscription is
    // what reads it: entry a gets file id 1.
    cache.subscribe(recorder);
    EXPECT_EQ((changes_t{"1 0a"}), take_changes());
    EXPECT_EQ(1, cache.subscriptions());

    // Adds an entry without replacing the directory. The second subscription compares directories,
    // not their contents, so b stays unnoticed until the next discovery.
    plant(q, id_b);
    cache.subscribe(recorder);
    EXPECT_TRUE(take_changes().empty()) << "the directory is neither new nor replaced";
    EXPECT_EQ(2, cache.subscriptions());

    // A discovery looks again: kept entries keep their ids.
    cache.discovery({area.path()}, recorder);
    EXPECT_EQ((changes_t{"1 0a", "2 0b"}), take_changes());

    // A directory replaced by another one at the same path is read again.
    boost::filesystem::rename(q, area.path() + "/old");  // kept meanwhile: its inode is not reused
    // A new directory at the old path has another inode, which is how the replacement can be told
    // from the directory that was indexed before.
    qdir(area.path());
    plant(q, id_c);
    cache.subscribe(recorder);
    // The rows of the replaced directory are reported first with their old ids 1 and 2, then c
    // gets 3. Ids of removed rows are not handed out again, so an id a subscriber still remembers
    // cannot come to mean another entry.
    EXPECT_EQ((changes_t{"1 0a", "2 0b", "3 0c"}), take_changes()) << "gone ones reported, the new one added";
    EXPECT_EQ("3|" + id_c + "\n", query("SELECT file_id, CAST(uuid AS TEXT) FROM file;"));
}

TEST_F(QuarantineCache, SynchronisationSortsEntriesIntoKeptGoneAndNew)
{
    std::string const q = qdir(area.path());
    plant(q, id_a);
    plant(q, id_b);
    cache.discovery({area.path()}, recorder);
    cache.subscribe(recorder);
    // Drops the first reports, in which a got id 1 and b got id 2; the expectations below build on
    // these numbers.
    take_changes();

    unplant(q, id_b);
    plant(q, id_c);
    ::chmod((q + "/" + id_a + ".i2").c_str(), 0666);  // no longer trusted
    scoped_log_capture_t capture;
    cache.discovery({area.path()}, recorder);
    // b has lost its files, a is still listed but can no longer be read, and c is new. Both old
    // rows are removed and reported, the vanished one before the unreadable one, and c follows
    // with the next id, 3.
    EXPECT_EQ((changes_t{"2 0b", "1 0a", "3 0c"}), take_changes());
    EXPECT_EQ("3\n", query("SELECT file_id FROM file;"));
    bool warned = false;
    for (auto const& line : capture.log().texts(NB_LOG_WARNING))
        warned = warned || line.find("Quarantine: ") == 0;
    EXPECT_TRUE(warned) << "the unreadable entry is logged";
}

// An entry whose object is no absolute path (a root-written info file, or
// an entry a client's handler answered) cannot be indexed: it is left out
// with a Warning, and the others are indexed.
TEST_F(QuarantineCache, AnEntryWithARelativeObjectIsLeftOutAndTheOthersIndexed)
{
    std::string const q = qdir(area.path());
    plant(q, id_a);
    // The record itself is readable; it is just its object that has no leading slash, so the entry
    // fails when it is to be indexed and not when it is read.
    plant(q, id_b, 0600, "relative/b.exe");
    cache.discovery({area.path()}, recorder);
    scoped_log_capture_t capture;
    cache.subscribe(recorder);
    // The refused b uses up no file id, which is why c gets 2 further down and not 3.
    EXPECT_EQ((changes_t{"1 0a"}), take_changes());
    EXPECT_EQ("1|" + id_a + "\n", query("SELECT file_id, CAST(uuid AS TEXT) FROM file;"));

    // A kept entry rewritten so: its row goes, the other one stays.
    plant(q, id_a, 0600, "a.exe");
    plant(q, id_c);
    cache.discovery({area.path()}, recorder);
    EXPECT_EQ((changes_t{"1 0a", "2 0c"}), take_changes());
    EXPECT_EQ("2|" + id_c + "\n", query("SELECT file_id, CAST(uuid AS TEXT) FROM file;"));
    std::size_t warnings = 0;
    for (auto const& line : capture.log().texts(NB_LOG_WARNING))
        warnings += line.find("Quarantine: ") == 0 && line.find("Path must be absolute") != std::string::npos;
    // The subscription warns about b, and the discovery warns about b again and about the
    // rewritten a: 1 + 2 = 3. The capture starts after the first discovery, which had no
    // subscriber and so indexed nothing.
    EXPECT_EQ(3u, warnings) << "b twice, a once";

    // A new entry so: refused, nothing written.
    qm::QEntry entry = *actor.read_entry(id_c);
    entry.set_entry_id(id_b);
    entry.mutable_report()->set_object("relative/b.exe");
    try {
        cache.quarantine(entry, recorder);
        ADD_FAILURE() << "accepted";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH), e.code());
    }
    EXPECT_EQ("2|" + id_c + "\n", query("SELECT file_id, CAST(uuid AS TEXT) FROM file;"));
}

TEST_F(QuarantineCache, AVanishedDirectoryTakesItsRowsAlongButNotItsMemory)
{
    std::string const q = qdir(area.path());
    plant(q, id_a);
    cache.discovery({area.path()}, recorder);
    cache.subscribe(recorder);
    take_changes();

    boost::filesystem::remove_all(q);
    // The directory has to be gone from disk first; the call then drops its row and its entries'
    // rows and reports each entry. The path stays in `persistent`, so it is still known if the
    // directory comes back.
    cache.quarantine_removed(q, recorder);
    EXPECT_EQ((changes_t{"1 0a"}), take_changes());
    EXPECT_EQ("0|0|1\n", query("SELECT (SELECT COUNT(*) FROM quarantine), (SELECT COUNT(*) FROM file), "
                               "(SELECT COUNT(*) FROM persistent);"));
}

TEST_F(QuarantineCache, ANewEntryIsIndexedOnlyWhileSomebodyIsSubscribed)
{
    std::string const q = qdir(area.path());
    plant(q, id_a);
    // `select_qdir` has to succeed before `read_entry`, which reads from the selected directory. A
    // stat without a device means the selection failed, and the null pointer then stops the test
    // at the assertion.
    auto entry = actor.select_qdir(q).has_dev() ? actor.read_entry(id_a) : nullptr;
    ASSERT_TRUE(entry);

    // No discovery has run here, so this call alone is what records the directory in `persistent`.
    // The entry is not indexed, because nobody is subscribed.
    cache.quarantine(*entry, recorder);
    EXPECT_TRUE(take_changes().empty());
    EXPECT_EQ("1|0\n", query("SELECT (SELECT COUNT(*) FROM persistent), (SELECT COUNT(*) FROM file);"));

    cache.subscribe(recorder);
    take_changes();
    // The subscription has already indexed the entry as 1. Quarantining it again reports the same
    // id, so the existing row was used and no second one inserted.
    cache.quarantine(*entry, recorder);
    EXPECT_EQ((changes_t{"1 0a"}), take_changes()) << "the same row, found by its entry id";

    // With the directory gone the entry cannot be confirmed: the call fails, and the delegate is
    // also told that the directory has been removed.
    boost::filesystem::remove_all(q);
    try {
        cache.quarantine(*entry, recorder);
        ADD_FAILURE() << "accepted";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(qm::make_error_code(qm::EC_NO_SUCH_ENTRY), e.code());
    }
    EXPECT_EQ(std::vector<std::string>{q}, recorder.removed);
}

TEST_F(QuarantineCache, UnsubscribingWithoutASubscriptionFails)
{
    try {
        cache.unsubscribe();
        ADD_FAILURE() << "accepted";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(qm::make_error_code(qm::EC_PROTOCOL_VIOLATION), e.code());
        // The count must stay at 0 after the refusal. If it fell to -1, the next subscription
        // would bring it to 0 and would not count as the first one.
        EXPECT_EQ(0, cache.subscriptions());
    }
}

TEST_F(QuarantineCache, TheFirstDiscoveryOfANewDatabaseLooksInHomeDirectories)
{
    std::string const q = qdir(area.path());
    // The delegate supplies the quarantine directories themselves, not the homes containing them,
    // hence `q` and not `area.path()`.
    recorder.homes = {q};
    cache.initial_discovery(recorder);
    EXPECT_EQ(std::vector<std::string>{q}, recorder.found);

    // Opens the same file a second time. It already exists, so `initial_discovery` does not ask
    // about homes again, although `recorder.homes` still names `q`.
    auto reopened = std::make_shared<px_quarantine_data_base_sqlite_t>(db_file(), 4, 1, false);
    px_quarantine_cache_t again(reopened);
    recorder.found.clear();
    again.initial_discovery(recorder);
    EXPECT_TRUE(recorder.found.empty()) << "an existing database keeps what it knows";
}

}  // namespace

// The actor looks into the qdir it selected and holds open, whatever has
// taken the qdir's name since: another qdir there, with a marker and an
// info file of the same entry, changes none of its answers.
TEST_F(QuarantineCache, TheActorLooksIntoTheQdirItHoldsNotItsName)
{
    std::string const q = qdir(area.path() + "/a");
    plant(q, id_a);
    actor.select_qdir(q);
    // A rename changes the name but not the directory, so the descriptor the actor holds now
    // refers to "held", while the old path is free for another directory.
    boost::filesystem::rename(q, area.path() + "/a/held");
    std::string const swapped = qdir(area.path() + "/a");
    ASSERT_EQ(q, swapped);
    plant(swapped, id_a);
    // The marker exists in the swapped directory alone. An actor that looked it up by path would
    // answer true below.
    std::ofstream(swapped + "/LORVIK") << "";

    EXPECT_FALSE(actor.is_lorvik_quarantine());
    // The entry is read from the held directory, where both of its files still exist under the new
    // name. The deletion must then act there too, although an info file with the same id lies
    // under the old path.
    qm::QEntry entry = *actor.read_entry(id_a);
    EXPECT_FALSE(actor.op_request(entry, qm::QENTRY_ACTION_DELETE, "", 0)) << "the held qdir's info file is gone";
    EXPECT_TRUE(boost::filesystem::exists(swapped + "/" + id_a + ".i2")) << "the other qdir is untouched";
}
