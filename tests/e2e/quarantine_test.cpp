// Quarantines and deletes end to end: a scan registers a threat on a tmpfs of
// the test's own, THREAT_OP_REQUEST moves it into the quarantine directory at
// the mount point or deletes it, and what is on disk, in the history rows and
// in the log is looked at.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "common/private_mounts.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "quarantine.pb.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::string const qdir_name = ".pellax-quarantine";

// Uses lstat, so a symbolic link is described itself and not its target. A failure is recorded
// without ending the test, and the zeroed struct comes back, so the comparisons that follow run
// against zeros.
struct stat stat_of(std::string const& path)
{
    struct stat st{};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
}

// A dangling symbolic link counts as existing. An lstat failure of whatever kind reads as absent,
// not just a missing name.
bool exists(std::string const& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Lists a single level, without descending. The iterator throws when the directory is missing, so
// a caller that can't be sure of it asks exists() first.
std::set<std::string> names_in(std::string const& dir)
{
    std::set<std::string> names;
    for (auto const& e : boost::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// The test's own mount namespace keeps other tests' daemons, whose start-up
// pass removes lone info temporaries in every mount point's qdir, away from
// the entries in the making here.
class Quarantine : public threats_fixture_t
{
protected:
    // Runs before the first fixture object is built. The member fs is constructed ahead of
    // SetUp(), so doing this in SetUp() would be too late for the first mount.
    static void SetUpTestSuite() { px_private_mounts(); }

    void SetUp() override
    {
        // A non-empty string is the reason for the skip. GTEST_SKIP returns from SetUp(), so
        // neither the base set-up nor the test body runs after it.
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        threats_fixture_t::SetUp();
        ::chmod(fs.path().c_str(), 0755);
        ASSERT_EQ(0, ::mkdir((fs.path() + "/sub").c_str(), 0755));
    }

    // A file of uid 1000 with mode 0755 below the tmpfs holding `content`.
    std::string file(std::string const& name, std::string const& content) const
    {
        std::string const path = fs.path() + "/sub/" + name;
        // fopen creates the file with a mode cut by the umask, so the mode is set explicitly once
        // the content is written.
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(content.c_str(), f);
        std::fclose(f);
        ::chown(path.c_str(), 1000, 1000);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::string qdir() const { return fs.path() + "/" + qdir_name; }

    tmpfs_mount_t fs;
};

} // namespace

TEST_F(Quarantine, AThreatMovesIntoARootOnlyEntryBesideItsRecord)
{
    std::string const f = file("a.exe", kelpra_process_t::test_string());
    // Taken before the scan, because the path is gone once the threat is quarantined and the
    // record is compared with these values.
    struct stat const before = stat_of(f);
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, fs.path());
    // Has to hold before ids[f] is used below, since operator[] would quietly insert a default id
    // for a path that was not reported.
    ASSERT_EQ(1u, ids.count(f)) << daemon.stderr_text();

    S const answer = ask(client, px_threat_op_message(++serial_, ids[f], qm::THREAT_OP_QUARANTINE),
                         S::THREATS_OP_RESPONSE);
    EXPECT_EQ("op=2", px_op_outcome(answer)) << answer.ShortDebugString();
    EXPECT_FALSE(exists(f));

    struct stat const q = stat_of(qdir());
    EXPECT_TRUE(S_ISDIR(q.st_mode));
    EXPECT_EQ(0700u, q.st_mode & 07777);
    EXPECT_EQ(0u, q.st_uid);
    auto const names = names_in(qdir());
    ASSERT_EQ(2u, names.size()) << testing::PrintToString(names);
    // Both names should share one stem, so it doesn't matter which sorts first: "<id>.d2" cut at
    // the first dot gives the id, and the set comparison below then demands exactly that id with
    // both suffixes.
    std::string const id = names.begin()->substr(0, names.begin()->find('.'));
    // The shape of a random UUID in lower case: the third group starts with the version digit 4,
    // the fourth with the variant digit 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ((std::set<std::string>{id + ".d2", id + ".i2"}), names);

    std::string const data = qdir() + "/" + id + ".d2";
    struct stat const d = stat_of(data);
    // A rename within one file system keeps the inode, while a copy would get a new one. The owner
    // stays 1000 too; just the mode is narrowed, from 0755 to 0600.
    EXPECT_EQ(before.st_ino, d.st_ino) << "moved, not copied";
    EXPECT_EQ(1000u, d.st_uid);
    EXPECT_EQ(S_IFREG | 0600u, d.st_mode);
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(data));

    std::string const info = qdir() + "/" + id + ".i2";
    struct stat const i = stat_of(info);
    EXPECT_EQ(0u, i.st_uid);
    EXPECT_EQ(S_IFREG | 0600u, i.st_mode);
    qm::QEntry entry;
    ASSERT_TRUE(entry.ParseFromString(read_file_or_empty(info)));
    EXPECT_EQ(id, entry.entry_id());
    // Relative to the quarantine directory: ".." leads from there to the mount point, then
    // "sub/a.exe" to the old place. The report keeps the absolute path.
    EXPECT_EQ("../sub/a.exe", entry.restore_path());
    EXPECT_EQ(f, entry.report().object());
    EXPECT_GT(entry.report().virus_size(), 0);
    EXPECT_EQ(before.st_dev, entry.stat().dev());
    EXPECT_EQ(before.st_ino, entry.stat().ino());
    EXPECT_EQ(static_cast<std::uint64_t>(before.st_size), entry.stat().size());
    EXPECT_EQ(1000u, entry.stat().uid());
    // The mode from before the move, file type included: 0100000 for a regular file plus 0755. The
    // data file itself now has 0600.
    EXPECT_EQ(0100755u, entry.stat().mode());
    EXPECT_EQ(static_cast<std::uint64_t>(before.st_mtime), entry.stat().mtime());
    EXPECT_EQ(0, entry.history_size());
    EXPECT_FALSE(entry.has_chunk_id());
    EXPECT_FALSE(entry.has_quarantine_dir());
    EXPECT_GT(entry.detection_time(), 0u);
    EXPECT_GT(entry.creation_time(), 0u);

    // The rows may land after the answer has reached the client, so the count is polled before
    // their content is read.
    EXPECT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == 2; }));
    EXPECT_EQ("1|0\n3|1\n", sql("SELECT event, IFNULL(neutralized, 0) FROM history ORDER BY history_id;"));
    EXPECT_TRUE(daemon.has_line("Notice: Quarantined: \"" + f + "\"")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Debug: Quarantine: mountpoint detected \"" + fs.path() + "\""));
}

TEST_F(Quarantine, ADeleteOrAFallbackQuarantineActsOnlyOnTheRecordedFile)
{
    struct case_t
    {
        char const* name;
        std::string content;
        qm::ThreatOp op;
        // Puts another file with the same content at the path between the scan and the request, so
        // the path and the bytes still match but the inode doesn't.
        bool replaced;
        // How many times the test itself has to answer on the engine's socket before the response
        // can be expected.
        unsigned lookups;
        std::string outcome;
        // Start of the expected log line. Empty means the operation is refused and the file has to
        // stay as it is.
        std::string line;
        bool quarantined;
    } const cases[] = {
        {"delete", kelpra_process_t::test_string(), qm::THREAT_OP_DELETE, false, 0, "op=5", "Notice: Deleted: ", false},
        {"delete of a replaced file", kelpra_process_t::test_string(), qm::THREAT_OP_DELETE, true, 0, "error=32", "",
         false},
        {"quarantine of a replaced file", kelpra_process_t::test_string(), qm::THREAT_OP_QUARANTINE, true, 0,
         "error=32", "", false},
        {"cure or quarantine of a file that cannot be cured", "kelpra: cure fails\n",
         qm::THREAT_OP_CURE_OR_QUARANTINE, false, 1, "op=2", "Notice: Quarantined: ", true},
    };
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        paths.push_back(file("f" + std::to_string(i), cases[i].content));
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, fs.path());
    ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string const& path = paths[i];
        if (c.replaced) {
            // Written while the scanned file still exists, so the two can't share an inode.
            std::string const other = file("other", c.content);
            ASSERT_EQ(0, ::rename(other.c_str(), path.c_str()));
        }
        // The directory may not exist yet, which counts as no entries.
        auto const entries = exists(qdir()) ? names_in(qdir()).size() : 0;
        // Sent apart from the wait for the response, because the engine lookups have to be served
        // in between.
        client.send(px_threat_op_message(++serial_, ids[path], c.op));
        for (unsigned n = 0; n < c.lookups; ++n)
            ASSERT_TRUE(answer_kp(engine->socket_path()));
        S const answer = expect(client, S::THREATS_OP_RESPONSE);
        EXPECT_EQ(c.outcome, px_op_outcome(answer)) << answer.ShortDebugString();
        // The fallback's answer says why the cure failed first; no other
        // answer has a cure's failure to tell.
        bool const fell_back = c.op == qm::THREAT_OP_CURE_OR_QUARANTINE;
        EXPECT_EQ(fell_back, answer.has_cure_error()) << answer.ShortDebugString();
        if (fell_back) {
            EXPECT_EQ(qm::EC_CAN_NOT_BE_CURED, answer.cure_error().code()) << answer.ShortDebugString();
        }
        if (c.line.empty()) {
            EXPECT_EQ(c.content, read_file_or_empty(path)) << "left alone";
        } else {
            EXPECT_FALSE(exists(path));
            EXPECT_TRUE(daemon.has_line(c.line + "\"" + path + "\"")) << daemon.stderr_text();
        }
        // A quarantine adds a data file and an info file. With nothing there before, the first
        // three cases expect 0 and the last 0 + 2 = 2.
        EXPECT_EQ(entries + (c.quarantined ? 2 : 0), exists(qdir()) ? names_in(qdir()).size() : 0);
    }
}
