// The quarantine database and its subscribers under the configuration
// daemon: the file made in var_lib_dir, subscriptions and their
// notifications, discovery of quarantine directories planted on a scratch
// directory, what a restart empties, and directories that cannot be looked
// at. Entries are planted as the quarantine writes them: a root-owned 0700
// directory with "<id>.d2" and a root-owned 0600 "<id>.i2".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/monitor_peer.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "core/px_config.h"
#include "pellax_client_ipc.pb.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

// Builds a message that carries a tag and nothing else, which is enough to subscribe and
// unsubscribe; discover() adds its roots to one.
M request(M::ClientMessageTag tag)
{
    M m;
    m.set_tag(tag);
    return m;
}

// Works out the chunk id expected of the daemon for a directory, from its device and inode. A
// directory that cannot be examined gives an empty string, so a wrong path shows up as a mismatch
// in the comparison rather than as an error here.
std::string chunk_of(std::string const& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return "";
    std::ostringstream s;
    // std::hex stays set on the stream, so the inode is printed in hex as well: device 43 and
    // inode 500 give "2b:1f4".
    s << std::hex << st.st_dev << ':' << st.st_ino;
    return s.str();
}

void write_file(std::string const& path, std::string const& bytes, mode_t mode)
{
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before its mode changes. Setting the mode by chmod makes it exact whatever the umask of the
    // test process.
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// Gives each test its own library directory and its own area to plant in. The daemon is not
// started here: each test calls start_serving() itself, so that it can choose what is on disk
// before the daemon runs and what appears while it is running.
class QuarantineIndex : public daemon_fixture_t
{
protected:
    // The path of the first database in the directory. A daemon that gives up a broken file goes
    // on in one with another name, so query() and this path no longer follow it then.
    std::string db() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }

    qm::PellaxConfig config() const
    {
        // Takes the fixture's configuration and points the library directory at the scratch one,
        // so the daemon creates its database where db() looks for it.
        qm::PellaxConfig c = client_config();
        c.set_var_lib_dir(lib.path());
        return c;
    }

    // Reads the database beside the daemon, not through it. Rows come back one to a line with
    // columns joined by '|', and a statement that yields no rows gives an empty string, which is
    // how the inserts below are checked.
    std::string query(std::string const& sql) const { return px_sqlite_shell(db(), sql); }

    // The qdir below `root` (made when missing), root's own 0700.
    std::string qdir(std::string const& root) const
    {
        std::string const q = root + "/" + px_qdir_name;
        // Creates the missing parents too and accepts a directory that exists already. The mode it
        // gives depends on the umask, hence the chmod that follows.
        boost::filesystem::create_directories(q);
        ::chmod(q.c_str(), 0700);
        return q;
    }

    // A complete entry in `q`: data file and info file.
    void plant(std::string const& q, std::string const& id, std::string const& original) const
    {
        qm::QEntry entry;
        entry.set_entry_id(id);
        entry.set_restore_path("../x");
        entry.set_creation_time(1);
        // The reported object is what the index later shows as original_path; the restore path
        // "../x" plays no part in these tests.
        entry.mutable_report()->set_object(original);
        entry.mutable_stat()->set_dev(1);
        entry.mutable_stat()->set_ino(2);
        // Four is the length of "data", the content written below. The device and inode above are
        // placeholders, not those of the planted file.
        entry.mutable_stat()->set_size(4);
        // The data file comes first because some tests plant while the daemon is running, and an
        // info file found without its data file is removed as a lone one.
        write_file(q + "/" + id + ".d2", "data", 0600);
        write_file(q + "/" + id + ".i2", entry.SerializeAsString(), 0600);
    }

    // Takes exactly one message and compares its tag; it skips nothing. A test must therefore read
    // notifications and responses in the order they arrive, and a success also shows that no other
    // message came in between. The message stays in `message` for closer checks.
    static testing::AssertionResult answered(client_peer_t& client, S::ServerMessageTag tag, S& message)
    {
        if (auto r = client.receive(message, 20000); !r)
            return r;
        if (message.tag() != tag)
            return testing::AssertionFailure() << "got " << message.ShortDebugString();
        return testing::AssertionSuccess();
    }

    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this function but not
    // the test that called it.
    static void subscribe(client_peer_t& client, S& answer)
    {
        client.send(request(M::SUBSCRIBE_TO_QUARANTINE));
        ASSERT_TRUE(answered(client, S::QUARANTINE_SUBSCRIBED, answer));
    }

    // Sends without reading, since what follows differs: a subscribed client gets a notification
    // ahead of the response when there are new entries, any other client just the response.
    static void discover(client_peer_t& client, std::vector<std::string> const& roots)
    {
        M m = request(M::DISCOVERY_QUARANTINE_REQUEST);
        for (auto const& root : roots)
            m.add_qpath(root);
        client.send(m);
    }

    scratch_dir_t lib{"quarantine-lib"};
    scratch_dir_t area{"quarantine-area"};
};

// The first two ids differ in the last digit alone, and the tests expect file ids to be handed out
// in this order, the one ending in "a" first.
std::string const id_a = "0123abcd-0000-4000-8000-00000000000a";
std::string const id_b = "0123abcd-0000-4000-8000-00000000000b";
std::string const id_lone = "0123abcd-0000-4000-8000-0000000000cc";

TEST_F(QuarantineIndex, AFreshDirectoryGetsTheDatabaseBesideTheThreatsOne)
{
    start_serving(config());
    // The file may be missing or without its tables until the daemon reports it open, so the
    // queries wait for that line.
    ASSERT_TRUE(daemon.wait_line("Debug: Quarantine database: Database opened successfully: \"" + db() + "\"",
                                 15000))
        << daemon.stderr_text();
    // The pattern leaves out the tables SQLite keeps for itself, and the sorting makes the list
    // independent of the order of creation.
    EXPECT_EQ("file\npathindex\npersistent\nproperty\nquarantine\n",
              query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name;"));
    // Two scalar subqueries put both properties in one row: major 1 and minor 0 come out as "1|0".
    EXPECT_EQ("1|0\n", query("SELECT (SELECT value FROM property WHERE name='version_major'), "
                             "(SELECT value FROM property WHERE name='version_minor');"));
    // Write-ahead logging is recorded in the database file, so a separate connection sees the mode
    // the daemon chose.
    EXPECT_EQ("wal\n", query("PRAGMA journal_mode;"));
}

TEST_F(QuarantineIndex, DiscoveryIndexesForSubscribersAndARestartRebuildsTheIndex)
{
    std::string const q = qdir(area.path());
    plant(q, id_a, "/home/ann/a.exe");
    write_file(q + "/" + id_b + ".i2~", "half", 0600);  // a stale temporary beside a complete entry
    plant(q, id_b, "/home/ann/b.exe");
    // Planted whole and then robbed of its data file, so this entry differs from the two good ones
    // in that respect alone.
    plant(q, id_lone, "/home/ann/c.exe");
    boost::filesystem::remove(q + "/" + id_lone + ".d2");  // an info file without its data file
    start_serving(config());

    client_peer_t client(socket_path);
    S answer;
    subscribe(client, answer);
    EXPECT_EQ(db(), answer.dbpath());

    // Two spellings of one root: its qdir once.
    discover(client, {area.path(), area.path() + "/."});
    ASSERT_TRUE(answered(client, S::QUARANTINE_NOTIFICATION, answer));
    // Three info files were in the directory, but the lone one is not announced, and the second
    // spelling of the root adds no duplicates.
    ASSERT_EQ(2, answer.qentry_ids_size()) << answer.ShortDebugString();
    EXPECT_EQ(id_a, answer.qentry_ids(0).entry_id());
    EXPECT_EQ(chunk_of(q), answer.qentry_ids(0).chunk_id());
    EXPECT_GT(answer.qentry_ids(0).file_id(), 0);
    ASSERT_TRUE(answered(client, S::DISCOVERY_QUARANTINE_RESPONSE, answer));
    ASSERT_EQ(1, answer.qpath_size()) << answer.ShortDebugString();
    EXPECT_EQ(q, answer.qpath(0));
    EXPECT_FALSE(answer.has_error());

    // The lone info file is reported and deleted by the same discovery, while the temporary beside
    // a complete entry survives it.
    EXPECT_TRUE(daemon.has_line("Debug: Alone quarantine info file detected: \"" + q + "/" + id_lone + ".i2\""));
    EXPECT_FALSE(boost::filesystem::exists(q + "/" + id_lone + ".i2"));
    EXPECT_TRUE(boost::filesystem::exists(q + "/" + id_b + ".i2~")) << "a temporary is never touched";
    // Paths are stored as blobs; the cast makes the shell print them as text.
    EXPECT_EQ(q + "\n", query("SELECT CAST(path AS TEXT) FROM persistent;"));
    EXPECT_EQ(q + "\n", query("SELECT CAST(path AS TEXT) FROM quarantine;"));
    // File ids start at 1 in a new database. The exact values matter for the comparison after the
    // restart.
    EXPECT_EQ("1|" + id_a + "|/home/ann/a.exe\n2|" + id_b + "|/home/ann/b.exe\n",
              query("SELECT file_id, CAST(uuid AS TEXT), CAST(original_path AS TEXT) FROM file ORDER BY file_id;"));

    daemon.signal(SIGTERM);
    // 107 is the exit status these tests expect of a daemon stopped by SIGTERM. Waiting for it
    // also ensures that the first process has let go of the database before the second opens it.
    EXPECT_EQ(107, daemon.wait_exit());

    // The fixture's start_serving() drives its own daemon, so this second process is configured by
    // hand and asked for a client socket below.
    pellax_process_t again;
    ASSERT_TRUE(again.configure(config()));
    ASSERT_TRUE(again.wait_line("Debug: Quarantine database: Database opened successfully: \"" + db() + "\"",
                                15000));
    // Opening empties the file and quarantine tables but keeps the persistent one. Nobody has
    // subscribed yet, so nothing has been indexed again.
    EXPECT_EQ("0|0|1\n", query("SELECT (SELECT COUNT(*) FROM file), (SELECT COUNT(*) FROM quarantine), "
                               "(SELECT COUNT(*) FROM persistent);"));
    auto socket = px_morvad_message(qm::Morvad2PellaxMessage::CREATE_SOCKET_REQUEST);
    socket.set_uid(::getuid());
    again.monitor().send(socket);
    qm::Pellax2MorvadMessage created;
    ASSERT_TRUE(again.monitor().expect(qm::Pellax2MorvadMessage::CREATE_SOCKET_RESPONSE, &created));
    client_peer_t later(created.client_socket());
    subscribe(later, answer);
    // The subscription alone rebuilt the index from the persistent row, with no discovery.
    // Numbering goes on at 3 and 4 instead of reusing 1 and 2, so an id kept from before the
    // restart matches neither entry.
    EXPECT_EQ("3|" + id_a + "\n4|" + id_b + "\n",
              query("SELECT file_id, CAST(uuid AS TEXT) FROM file ORDER BY file_id;"));
}

TEST_F(QuarantineIndex, ARelativeRootIsRefusedAndNothingIsRecorded)
{
    start_serving(config());
    client_peer_t client(socket_path);
    // One relative root beside an absolute one is enough to get an error for the request, with no
    // paths in the answer.
    discover(client, {area.path(), "relative/dir"});
    S answer;
    ASSERT_TRUE(answered(client, S::DISCOVERY_QUARANTINE_RESPONSE, answer));
    EXPECT_EQ(qm::EC_NOT_ABSOLUTE_PATH, answer.error().code());
    EXPECT_EQ(0, answer.qpath_size());
    EXPECT_EQ("0\n", query("SELECT COUNT(*) FROM persistent;"));
}

TEST_F(QuarantineIndex, DirectoriesThatAreNotRootsOwnAreNeverIndexed)
{
    std::string const q = qdir(area.path());
    // The entry itself is complete. Opening its directory to everyone afterwards is what must keep
    // it out of the index.
    plant(q, id_a, "/home/ann/a.exe");
    ::chmod(q.c_str(), 0777);
    start_serving(config());
    client_peer_t client(socket_path);
    S answer;
    subscribe(client, answer);
    discover(client, {area.path()});
    // The response being the next message shows that the subscriber was sent no notification for
    // the planted entry.
    ASSERT_TRUE(answered(client, S::DISCOVERY_QUARANTINE_RESPONSE, answer));
    EXPECT_EQ(0, answer.qpath_size());
    EXPECT_EQ("0\n", query("SELECT COUNT(*) FROM file;"));
}

TEST_F(QuarantineIndex, AKnownDirectoryThatCannotBeExaminedLeavesTheOthersIndexed)
{
    std::string const q = qdir(area.path());
    plant(q, id_a, "/home/ann/a.exe");
    start_serving(config());
    ASSERT_TRUE(daemon.wait_line("Debug: Quarantine database: Database opened successfully: \"" + db() + "\"",
                                 15000));
    // A persistent row whose lstat fails with ENAMETOOLONG, recorded first.
    std::string const bad = "/" + std::string(5000, 'n');
    // The path is a slash and 5000 letters, 5001 bytes, more than the 4096 Linux accepts, so lstat
    // refuses it without looking at the disk. The empty output means the insert went through.
    ASSERT_EQ("", query("INSERT INTO persistent VALUES (CAST('" + bad + "' AS BLOB), 1);"));

    client_peer_t client(socket_path);
    discover(client, {area.path()});  // recorded while nobody is subscribed: no index yet
    S answer;
    ASSERT_TRUE(answered(client, S::DISCOVERY_QUARANTINE_RESPONSE, answer));
    EXPECT_EQ("0\n", query("SELECT COUNT(*) FROM file;"));

    subscribe(client, answer);
    // The discovered directory was recorded after the bad one, so a count of 1 shows that the pass
    // went on beyond the failure.
    EXPECT_EQ("1\n", query("SELECT COUNT(*) FROM file;"));
    // 36 is ENAMETOOLONG on Linux; the failure ends up as a warning, not as an alarm to the
    // subscriber.
    EXPECT_TRUE(daemon.has_line("Warning: Quarantine: lstat: File name too long [system:36]: \"" + bad + "\""));
}

TEST_F(QuarantineIndex, EachClientCountsItsOwnSubscription)
{
    std::string const q = qdir(area.path());
    start_serving(config());
    client_peer_t subscribed(socket_path);
    client_peer_t other(socket_path);
    S answer;
    subscribe(subscribed, answer);

    // This client never subscribed. Another client's subscription must not be counted as its own,
    // so the request is a protocol violation.
    other.send(request(M::UNSUBSCRIBE_FROM_QUARANTINE));
    ASSERT_TRUE(answered(other, S::QUARANTINE_ALARM, answer));
    EXPECT_EQ(qm::EC_PROTOCOL_VIOLATION, answer.error().code());

    // The subscribed client is still told of new entries.
    plant(q, id_a, "/home/ann/a.exe");
    discover(other, {area.path()});
    // The discovery was asked for by the other client, yet the notification goes to the
    // subscriber; the one who asked gets the response and nothing more.
    ASSERT_TRUE(answered(subscribed, S::QUARANTINE_NOTIFICATION, answer));
    EXPECT_EQ(id_a, answer.qentry_ids(0).entry_id());
    ASSERT_TRUE(answered(other, S::DISCOVERY_QUARANTINE_RESPONSE, answer));
    EXPECT_TRUE(other.quiet(300)) << "a client that is not subscribed hears nothing";

    subscribed.send(request(M::UNSUBSCRIBE_FROM_QUARANTINE));
    ASSERT_TRUE(answered(subscribed, S::QUARANTINE_ALARM, answer));
    // A successful unsubscription is answered with an alarm too. The missing error is what tells
    // it from a refusal.
    EXPECT_FALSE(answer.has_error());
    // A second new entry gives the next discovery something to announce; without it the silence
    // below would prove nothing.
    plant(q, id_b, "/home/ann/b.exe");
    discover(other, {area.path()});
    ASSERT_TRUE(answered(other, S::DISCOVERY_QUARANTINE_RESPONSE, answer));
    EXPECT_TRUE(subscribed.quiet(300)) << "no notification after the unsubscription";
}

TEST_F(QuarantineIndex, AnotherProcessesLockDelaysAnswersWithoutAnAlarm)
{
    start_serving(config());
    ASSERT_TRUE(daemon.wait_line("Debug: Quarantine database: Database opened successfully: \"" + db() + "\"",
                                 15000));
    // Taken after the database was opened, so that the lock meets the subscription and not the
    // daemon's start.
    px_sqlite_lock_t lock(db());
    ASSERT_TRUE(lock.held());

    client_peer_t client(socket_path);
    client.send(request(M::SUBSCRIBE_TO_QUARANTINE));
    // This line proves that the daemon has run into the lock. Without it, the silence that follows
    // could just mean the request had not been handled yet.
    EXPECT_TRUE(daemon.wait_line("Debug: Quarantine database: BUSY (try counter = 0), sleeping for 100 ms..."));
    EXPECT_TRUE(client.quiet(300)) << "no answer while the lock is held";
    EXPECT_EQ(0, lock.release());
    S answer;
    // The client does not ask again: the waiting request is completed after the release, and no
    // alarm comes ahead of the answer.
    ASSERT_TRUE(answered(client, S::QUARANTINE_SUBSCRIBED, answer));
}

TEST_F(QuarantineIndex, ABrokenDatabaseAlarmsEverySubscriberAndTheNextFileIsOpened)
{
    std::string const q = qdir(area.path());
    plant(q, id_a, "/home/ann/a.exe");
    start_serving(config());
    client_peer_t first(socket_path);
    S answer;
    subscribe(first, answer);
    discover(first, {area.path()});
    ASSERT_TRUE(answered(first, S::QUARANTINE_NOTIFICATION, answer));
    ASSERT_TRUE(answered(first, S::DISCOVERY_QUARANTINE_RESPONSE, answer));

    // The page of the file rows is overwritten in the database file; another
    // process's write then makes the daemon read it again.
    std::string const root_page = query("PRAGMA wal_checkpoint(TRUNCATE); SELECT rootpage FROM sqlite_master "
                                        "WHERE name='file';");
    // The output ends in the page number on a line of its own. For "0|0|0\n5\n" the search starts
    // at index 6, before the final newline, finds the one at index 5, and the number is read from
    // index 6: page 5. The checkpoint before it moves the pages out of the log, so that no copy
    // there hides the overwritten one.
    long const page = std::stol(root_page.substr(root_page.rfind('\n', root_page.size() - 2) + 1));
    {
        std::fstream file(db(), std::ios::in | std::ios::out | std::ios::binary);
        // Pages count from 1 and are taken to be 4096 bytes long, so page 5 begins at offset
        // 16384.
        file.seekp((page - 1) * 4096);
        file << std::string(4096, '\xff');
    }
    // This goes to another table than the overwritten one, so the shell itself succeeds. The
    // stream above was closed by its block, so the damage is already in the file.
    ASSERT_EQ("", query("INSERT INTO persistent VALUES (CAST('/elsewhere' AS BLOB), 1);"));

    client_peer_t second(socket_path);
    discover(second, {area.path()});
    // The same failure reaches two clients in two forms: an alarm for the subscriber, and an error
    // in the response for the client whose discovery met it.
    ASSERT_TRUE(answered(first, S::QUARANTINE_ALARM, answer));
    EXPECT_EQ(qm::EC_DATA_CORRUPTED, answer.error().code());
    ASSERT_TRUE(answered(second, S::DISCOVERY_QUARANTINE_RESPONSE, answer));
    EXPECT_EQ(qm::EC_DATA_CORRUPTED, answer.error().code());
    EXPECT_TRUE(second.quiet(300)) << "a client that is not subscribed gets no alarm";

    // A new file, and subscriptions served from it.
    std::string const next = lib.path() + "/" + px_config_t::quarantine_db_name + "_1.db";
    EXPECT_TRUE(daemon.wait_line("Debug: Quarantine database: Database opened successfully: \"" + next + "\"",
                                 15000));
    subscribe(second, answer);
    // The answer names the new file, so a client has to take the path from each subscription and
    // not keep the earlier one.
    EXPECT_EQ(next, answer.dbpath());
    EXPECT_TRUE(first.quiet(300)) << "the first client must subscribe again";
}

// A test's daemon looks for quarantine directories only where the test
// put them: at the root, at the system's own mounts, at those that hold the
// checkout and at the test's own, and in no home of the machine's.
TEST_F(QuarantineIndex, ATestsDaemonLooksOnlyAtTheMountsAndHomesOfTheTest)
{
    std::string const q = qdir(area.path());
    plant(q, id_a, "/home/ann/a.exe");
    start_serving(config());
    client_peer_t client(socket_path);
    S answer;
    // The first subscription to a new database looks at every mount top and
    // home directory.
    subscribe(client, answer);
    std::string const mounts = "Debug: px_get_volume_quarantines: check mountpoint \"";
    std::string const homes = "Debug: px_get_home_quarantines: check homedir: \"";
    // Decides whether a mount point may appear in the log: the root itself, anything at or below
    // /tmp or a system directory, and whatever lies on the way to the source or build tree.
    auto const allowed = [](std::string const& point) {
        auto const at_or_below = [](std::string const& path, std::string const& top) {
            // The character after the prefix must be a slash, so "/lib/x" is below "/lib" but
            // "/library" is not.
            return path == top || (path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
        };
        if (point == "/" || at_or_below(point, "/tmp"))
            return true;
        for (char const* top : {"/proc", "/sys", "/dev", "/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin",
                                "/sbin", "/etc", "/opt", "/run"})
            if (at_or_below(point, top))
                return true;
        for (std::string const& path : {std::string(PX_SOURCE_DIR), std::string(PX_BINARY_DIR)})
            if (at_or_below(path, point))
                return true;
        return false;
    };
    ASSERT_TRUE(daemon.wait_line(mounts + "/\"")) << daemon.stderr_text();
    int looked = 0;
    for (auto const& line : daemon.stderr_lines()) {
        if (line.rfind(mounts, 0) == 0) {
            ++looked;
            // Cuts off the prefix and the closing quote, leaving the bare path.
            std::string const point = line.substr(mounts.size(), line.size() - mounts.size() - 1);
            EXPECT_TRUE(allowed(point)) << line;
        }
        if (line.rfind(homes, 0) == 0) {
            EXPECT_EQ(homes + "/nonexistent\"", line);
        }
        EXPECT_EQ(std::string::npos, line.find("passed over")) << line;
    }
    // Without this count the loop would also pass on a log in which no mount point was looked at.
    EXPECT_LT(0, looked) << daemon.stderr_text();
}

// The stand-in client: discover prints the directories found, quarantine
// subscribes and lists what the database holds.
TEST_F(QuarantineIndex, TheStandInClientDiscoversSubscribesAndListsEntries)
{
    std::string const tool = PX_BINARY_DIR "/tools/pellax-client";
    std::string const q = qdir(area.path());
    plant(q, id_a, "/home/ann/a.exe");
    start_serving(config());

    // The argument list includes the program's own name as its first element.
    auto const found = run_program(tool, {"pellax-client", "--socket", socket_path, "discover", area.path()}, {});
    EXPECT_EQ(0, found.status) << found.out << found.err;
    EXPECT_EQ("quarantine directory: " + q + "\n", found.out);
    // A relative root is taken from the current directory.
    auto const relative = run_program(tool, {"pellax-client", "--socket", socket_path, "discover", "."}, {},
                                      area.path());
    EXPECT_EQ(0, relative.status) << relative.out << relative.err;
    EXPECT_EQ(found.out, relative.out);
    // A root without one says so; a root that is not there is an error,
    // and the roots beside it are still asked about.
    std::string const bare = area.path() + "/bare";
    ASSERT_TRUE(boost::filesystem::create_directory(bare));
    auto const none = run_program(tool, {"pellax-client", "--socket", socket_path, "discover", bare}, {});
    EXPECT_EQ(0, none.status) << none.out << none.err;
    EXPECT_EQ("no quarantine directory found\n", none.out);
    std::string const missing = area.path() + "/missing";
    // The missing root comes first, so the output for the second shows that the tool went on after
    // the failure. The status is 2 even though a directory was found and printed.
    auto const partly = run_program(tool, {"pellax-client", "--socket", socket_path, "discover", missing, area.path()}, {});
    EXPECT_EQ(2, partly.status) << partly.out << partly.err;
    EXPECT_EQ(found.out, partly.out);
    EXPECT_EQ("pellax-client: discover: " + missing + ": No such file or directory\n", partly.err);
    auto const gone = run_program(tool, {"pellax-client", "--socket", socket_path, "discover", missing}, {});
    EXPECT_EQ(2, gone.status) << gone.out << gone.err;
    EXPECT_EQ("", gone.out);

    program_run_t subscriber(tool, {"pellax-client", "--socket", socket_path, "quarantine", "--list"}, {});
    // --list ends by itself once it has printed the entries.
    auto const listed = subscriber.wait();
    EXPECT_EQ(0, listed.status) << listed.out << listed.err;
    // The daemon found the directory in the discoveries above, so the subscription lists its entry
    // under the first file id.
    EXPECT_EQ("subscribed: " + db() + "\nentry 1: " + id_a + " /home/ann/a.exe in " + q + "\n", listed.out);
}

}  // namespace
