// The daemon killed while a write of its threats database's wal-index found
// no block (the database held), with a user's reader keeping the database
// open across the kill and the next start, so that the next daemon is not
// the first to open the wal-index and takes it as the file holds it. The
// databases are on an ext4 of 1 KiB blocks of a loop device, full; root
// made pages of the -shm holes to stand in for the page a write finds no
// block for. And the same hold with room back, the daemon serving on: a
// threats subscriber prints every record once, in order, through the hold,
// as one does on the next start after the kill; and, the daemon stopped
// while it holds the index, root's and a user's subscribers print them all
// once it has ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/loop_device.h"
#include "common/user_sqlite_reader.h"
#include "core/px_config.h"
#include "e2e/full_lib_dir.h"
#include "e2e/pellax_client_db_fixture.h"

namespace held_index {

// Where the fault falls: the header's page but its first block (the
// header stays as the file has it), or the pages of the first region's
// hash slots and beyond; and when the kill (or the room) comes: right after
// the REPORT whose commit faulted, or after more REPORTs answered while
// held.
struct held_case_t
{
    char const* name;
    off_t punched_start;
    off_t punched_length;
    bool more_while_held;
};

void PrintTo(held_case_t const& c, std::ostream* out) { *out << c.name; }

// A user who reads the databases.
constexpr uid_t reading_user = 1000;

// The databases on an ext4 of 1 KiB blocks of a loop device.
class HeldIndex : public FullLibDir
{
protected:
    void SetUp() override
    {
        if (!device_.valid())
            GTEST_SKIP() << device_.reason();
        if (std::system(("mkfs.ext4 -q -F -b 1024 " + device_.path() + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "cannot make an ext4 file system";
        if (::mount(device_.path().c_str(), lib.path().c_str(), "ext4", 0, "") != 0)
            GTEST_SKIP() << "cannot mount an ext4 file system: " << std::strerror(errno);
        mounted_ = true;
        ::chmod(lib.path().c_str(), 0755);
        threats_fixture_t::SetUp();
        ASSERT_TRUE(daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"",
                                     15000))
            << daemon.stderr_text();
    }

    testing::AssertionResult punch(off_t start, off_t length) const
    {
        int const fd = ::open((db() + "-shm").c_str(), O_RDWR | O_CLOEXEC);
        bool const punched =
            fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, length) == 0;
        int const error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!punched)
            return testing::AssertionFailure() << "punching the -shm: " << std::strerror(error);
        return testing::AssertionSuccess();
    }

    static ino_t inode_of(std::string const& file)
    {
        struct stat st{};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // REPORTs of `paths` sent back to back on `client`: those answered done
    // go to `done`; the others must be answered with the full disk.
    void report(client_peer_t& client, std::map<std::string, std::int64_t> const& ids,
                std::vector<std::string> const& paths, std::set<std::string>& done, pellax_process_t& serving)
    {
        std::map<std::uint32_t, std::string> by_serial;
        for (auto const& p : paths) {
            by_serial[++serial_] = p;
            client.send(px_threat_op_message(serial_, ids.at(p), qm::THREAT_OP_REPORT));
        }
        for (std::size_t i = 0; i < by_serial.size(); ++i) {
            S const a = expect(client, S::THREATS_OP_RESPONSE);
            ASSERT_EQ(S::THREATS_OP_RESPONSE, a.tag()) << serving.stderr_text();
            if (a.has_error())
                EXPECT_EQ("No space left on device", a.error().what()) << a.ShortDebugString();
            else
                done.insert(by_serial.at(a.serial()));
        }
    }

    // A threats subscriber (the stand-in client) of `serving`, and the
    // history id it subscribed at.
    std::unique_ptr<pellax_client_db_test::piped_client_t> subscribe(pellax_process_t& serving, std::string& since)
    {
        auto subscriber = std::make_unique<pellax_client_db_test::piped_client_t>(std::vector<std::string>{
            "pellax-client", "--socket", px_client_socket(serving, ::getuid()), "threats"});
        std::string const subscribed = subscriber->line();
        std::string const head = "subscribed: " + db() + ", history id ";
        EXPECT_EQ(0u, subscribed.rfind(head, 0)) << subscribed;
        since = subscribed.substr(std::min(head.size(), subscribed.size()));
        return subscriber;
    }

    // The history ids `subscriber` prints rows of, read until it has printed
    // as many as the database holds after `since` (or nothing came for 20
    // s), are those the database holds, in order.
    void expect_every_row_once(pellax_client_db_test::piped_client_t& subscriber, std::string const& since)
    {
        std::vector<std::string> const rows =
            px_split_lines(sql("SELECT history_id FROM history WHERE history_id > " + since + " ORDER BY history_id;"));
        std::vector<std::string> printed;
        while (printed.size() < rows.size()) {
            std::string const line = subscriber.line();
            if (line.empty())
                break;
            if (!pellax_client_db_test::notified_id(line).empty())
                printed.push_back(pellax_client_db_test::notified_id(line));
        }
        EXPECT_EQ(rows, printed);
    }

    loop_device_t device_{false, 16 << 20};
};

class HeldIndexKilled : public HeldIndex, public testing::WithParamInterface<held_case_t>
{
protected:
    // The case's hold on the index of the fixture's daemon: the first of
    // `paths` recorded, every frame in the database; then the case's pages
    // of the -shm punched and the disk full, kept full by `keeping`, and the
    // second REPORT (and the third and fourth, where the case wants more)
    // answered while the index is held.
    void hold_the_index(client_peer_t& client, std::map<std::string, std::int64_t> const& ids,
                        std::vector<std::string> const& paths, std::set<std::string>& done,
                        std::unique_ptr<keeping_full_t>& keeping)
    {
        report(client, ids, {paths[0]}, done, daemon);
        ASSERT_EQ(0u, sql("PRAGMA wal_checkpoint(PASSIVE);").find("0|")) << daemon.stderr_text();

        ASSERT_TRUE(punch(GetParam().punched_start, GetParam().punched_length));
        ASSERT_TRUE(fill(filler()));
        keeping = std::make_unique<keeping_full_t>(filler());
        report(client, ids, {paths[1]}, done, daemon);
        if (GetParam().more_while_held)
            report(client, ids, {paths[2], paths[3]}, done, daemon);
    }
};

TEST_P(HeldIndexKilled, EveryReportAnsweredDoneIsInTheSameFileAfterTheNextStart)
{
    std::vector<std::string> const paths = infected_files('a', 'f');
    auto client = std::make_unique<client_peer_t>(socket_path);
    scan_inbox_t box;
    auto ids = scan(*client, box, tree.path());
    ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();
    std::set<std::string> done;
    report(*client, ids, {paths[0]}, done, daemon);
    ASSERT_EQ(1u, done.size());
    // Every frame in the database: the pages punched hold nothing a reader
    // needs, the next write starts the log again.
    ASSERT_EQ(0u, sql("PRAGMA wal_checkpoint(PASSIVE);").find("0|")) << daemon.stderr_text();
    ino_t const inode = inode_of(db());
    user_sqlite_reader_t reader(db(), "SELECT COUNT(*) FROM threat;");
    ASSERT_TRUE(reader.ready()) << "a user's reader has the database open";

    ASSERT_TRUE(punch(GetParam().punched_start, GetParam().punched_length));
    ASSERT_TRUE(fill(filler()));
    // What the daemon frees for want of room is taken again at once.
    auto keeping = std::make_unique<keeping_full_t>(filler());
    report(*client, ids, {paths[1]}, done, daemon);
    ASSERT_EQ(2u, done.size()) << "the REPORT whose index write found no block is answered done";
    if (GetParam().more_while_held)
        report(*client, ids, {paths[2], paths[3]}, done, daemon);
    client.reset();
    daemon.signal(SIGKILL);
    ASSERT_EQ(128 + SIGKILL, daemon.wait_exit());
    keeping.reset();
    boost::filesystem::remove(filler());

    pellax_process_t again;
    ASSERT_TRUE(again.configure(lib_config()));
    ASSERT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 20000))
        << again.stderr_text();
    // A subscriber of the next daemon, on the index it took as it was.
    std::string since;
    auto const subscriber = subscribe(again, since);
    client = std::make_unique<client_peer_t>(px_client_socket(again, ::getuid()));
    scan_inbox_t box_again;
    auto const ids_again = scan_on(again, *client, box_again, tree.path());
    report(*client, ids_again, {paths[4]}, done, again);
    EXPECT_EQ(1u, done.count(paths[4]));
    expect_every_row_once(*subscriber, since);

    std::set<std::string> stored;
    for (auto const& line : px_split_lines(sql("SELECT CAST(path AS TEXT) FROM threat;")))
        stored.insert(line);
    EXPECT_EQ(done, stored) << "with the user's reader, the daemon serving";
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    EXPECT_EQ(inode, inode_of(db()));
    EXPECT_TRUE(again.running()) << again.end_text();
}

// The same holds, with room back while the daemon serves on.
class HeldIndexRoomBack : public HeldIndexKilled
{
};

TEST_P(HeldIndexRoomBack, TheThreatsSubscriberPrintsEveryRecordOnceInOrder)
{
    std::vector<std::string> const paths = infected_files('a', 'e');
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();
    std::string since;
    auto const subscriber = subscribe(daemon, since);
    std::set<std::string> done;
    std::unique_ptr<keeping_full_t> keeping;
    ASSERT_NO_FATAL_FAILURE(hold_the_index(client, ids, paths, done, keeping));
    keeping.reset();
    boost::filesystem::remove(filler());
    // With room, the next record ends the hold, if nothing did before.
    report(client, ids, {paths[4]}, done, daemon);
    EXPECT_EQ(1u, done.count(paths[4])) << daemon.stderr_text();
    expect_every_row_once(*subscriber, since);
    EXPECT_TRUE(daemon.running()) << daemon.end_text();
}

// The same holds, the daemon stopped while its index is still held (no
// room): root's and a user's subscriber (the stand-in client) print every
// record once, in order, once the daemon has ended, having made nothing.
class HeldIndexStopped : public HeldIndexKilled
{
};

TEST_P(HeldIndexStopped, TheThreatsSubscribersPrintEveryRecordOnceTheDaemonHasEnded)
{
    std::vector<std::string> const paths = infected_files('a', 'e');
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();
    std::string since;
    auto const roots = subscribe(daemon, since);
    pellax_client_db_test::piped_client_t users(
        {"pellax-client", "--socket", px_client_socket(daemon, reading_user), "threats"}, {}, "", reading_user);
    EXPECT_EQ("subscribed: " + db() + ", history id " + since, users.line());
    std::set<std::string> done;
    std::unique_ptr<keeping_full_t> keeping;
    ASSERT_NO_FATAL_FAILURE(hold_the_index(client, ids, paths, done, keeping));
    daemon.signal(SIGTERM);
    ASSERT_EQ(107, daemon.wait_exit());
    auto const databases = [this] {
        std::string names;
        for (auto const& e : boost::filesystem::directory_iterator(lib.path()))
            if (e.path().filename().string().rfind(px_config_t::threats_db_name, 0) == 0)
                names += e.path().filename().string() + " " + std::to_string(boost::filesystem::file_size(e.path())) + "\n";
        return names;
    };
    std::string const left = databases();

    // Each REPORT answered done is one record, in the order answered.
    std::vector<std::string> expected;
    for (std::size_t i = 1; i <= done.size(); ++i)
        expected.push_back(std::to_string(std::stoll(since) + static_cast<long long>(i)));
    for (auto* s : {roots.get(), &users}) {
        SCOPED_TRACE(s == &users ? "the user's" : "root's");
        std::vector<std::string> printed;
        for (std::string line = s->line(); !line.empty(); line = s->line())
            if (!pellax_client_db_test::notified_id(line).empty())
                printed.push_back(pellax_client_db_test::notified_id(line));
        EXPECT_EQ(expected, printed);
        EXPECT_EQ(2, s->wait_exit(20000));
    }
    EXPECT_EQ(left, databases()) << "made by the subscribers";
}

held_case_t const held_cases[] = {
    {"header_page_after_the_report", 1024, 3072, false},
    {"header_page_after_more_reports", 1024, 3072, true},
    {"hash_page_after_the_report", 4096, 28672, false},
    {"hash_page_after_more_reports", 4096, 28672, true},
};

std::string held_case_name(testing::TestParamInfo<held_case_t> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Faults, HeldIndexKilled, testing::ValuesIn(held_cases), held_case_name);
INSTANTIATE_TEST_SUITE_P(Faults, HeldIndexRoomBack, testing::ValuesIn(held_cases), held_case_name);
INSTANTIATE_TEST_SUITE_P(Faults, HeldIndexStopped, testing::ValuesIn(held_cases), held_case_name);

// A fault on a hash page with no room, then room again and nothing more
// to record: the daemon writes its pages back by itself, and a user's
// reader and root's sqlite3 read every record answered done within 15 s of
// the room (before, the hold lasted until the next record's write).
class HeldIndexEnds : public HeldIndex
{
};

TEST_F(HeldIndexEnds, ReadersReadTheRecordsSoonAfterTheRoomComesBackWithNothingWritten)
{
    std::vector<std::string> paths;
    for (char c = 'a'; c <= 'f'; ++c)
        paths.push_back(write_infected_file(tree.path() + "/" + c + ".com"));
    auto client = std::make_unique<client_peer_t>(socket_path);
    scan_inbox_t box;
    auto const ids = scan(*client, box, tree.path());
    ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();
    std::set<std::string> done;
    report(*client, ids, {paths[0]}, done, daemon);
    std::string const query = "SELECT CAST(path AS TEXT) FROM threat ORDER BY path;";
    auto const rows = [&done] {
        std::string text;
        for (auto const& p : done)
            text += p + "\n";
        return text;
    };

    ASSERT_TRUE(fill(filler()));
    // What the daemon frees for want of room is taken again at once.
    auto keeping = std::make_unique<keeping_full_t>(filler());
    // A block the file system frees in the meantime can meet the write the
    // holes stand in for: then the record is written as usual, and the next
    // one is tried.
    bool held = false;
    for (std::size_t next = 1; next < paths.size() && !held; ++next) {
        // Every frame in the database: the pages punched hold nothing a
        // reader needs, the next write starts the log again.
        ASSERT_EQ(0u, sql("PRAGMA wal_checkpoint(PASSIVE);").find("0|")) << daemon.stderr_text();
        ASSERT_TRUE(punch(4096, 28672));
        report(*client, ids, {paths[next]}, done, daemon);
        ASSERT_EQ(next + 1, done.size()) << "the REPORT whose index write found no block is answered done";
        held = px_sqlite_shell_as(reading_user, db(), query, 100) != rows();
    }
    ASSERT_TRUE(held) << "a user reads the file's index while the daemon holds it";

    keeping.reset();
    ASSERT_TRUE(boost::filesystem::remove(filler()));
    auto const room = std::chrono::steady_clock::now();
    std::string user_read;
    while (std::chrono::steady_clock::now() - room < std::chrono::seconds(15)) {
        user_read = px_sqlite_shell_as(reading_user, db(), query, 100);
        if (user_read == rows())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(rows(), user_read) << "uid " << reading_user << " 15 s after the room came back";
    EXPECT_EQ(rows(), px_sqlite_shell(db(), query, 1000)) << "root's sqlite3";
    auto const waited = std::chrono::steady_clock::now() - room;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 15000);
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    EXPECT_TRUE(daemon.running()) << daemon.end_text();
}

}  // namespace held_index
