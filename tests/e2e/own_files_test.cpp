// The daemon never cures, quarantines or deletes its own files, whoever asks
// and by whatever path: a user's report puts the test string into the
// threats database's log (the path is stored as it is), and root's scan of
// var_lib_dir finds the database's files infected; a user's file in
// quarantine carries it into its entry's files. Every such request is
// refused with a text that says why, the files stay as they were, and every
// record is there after the daemon is killed and started again. The files
// are still scanned and reported as any others.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/dir_names.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "common/tmpfs_threats_fixture.h"
#include "core/px_config.h"
#include "scan/px_quarantine_path.h"

using S = px::ServerMessage;

// Named: the unity build puts this file's names beside other tests' own.
namespace own_files {

std::uint32_t const owner = 1000;

// "dev:ino mode nlink" of a file, which a quarantine, delete or cure of it
// would change (its name gone, a new inode, a new mode).
std::string identity(std::string const& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    char text[96];
    std::snprintf(text, sizeof text, "%llx:%llx %o %lu", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<unsigned>(st.st_mode),
                  static_cast<unsigned long>(st.st_nlink));
    return text;
}

std::map<std::string, std::string> identities(std::string const& dir)
{
    std::map<std::string, std::string> found;
    for (auto const& name : px_names_in(dir))
        found[name] = identity(dir + "/" + name);
    return found;
}

std::string hex(std::string const& bytes)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
    return out;
}

// Everything but var_lib_dir on a tmpfs of the test's own: the user's
// quarantine goes to a qdir at its mount point, never to one of the host's.
class OwnFiles : public tmpfs_threats_fixture_t
{
protected:
    void SetUp() override
    {
        tmpfs_threats_fixture_t::SetUp();
        if (IsSkipped())
            return;
        user_dir = fs.path() + "/u";
        ASSERT_EQ(0, ::mkdir(user_dir.c_str(), 0755));
        ASSERT_EQ(0, ::chown(user_dir.c_str(), owner, owner));
        // The user's file: the test string is its name and its content.
        signed_file = user_dir + "/" + kelpra_process_t::test_string();
        std::ofstream(signed_file) << kelpra_process_t::test_string();
        ASSERT_EQ(0, ::chown(signed_file.c_str(), owner, owner));
        ::chmod(signed_file.c_str(), 0644);
    }

    // The user scans its directory and asks for `op` on its file: done.
    void user_asks(qm::ThreatOp op)
    {
        client_peer_t client(client_socket(owner));
        scan_inbox_t box;
        auto const ids = scan(client, box, user_dir);
        ASSERT_EQ(1u, ids.count(signed_file)) << daemon.stderr_text();
        ASSERT_EQ("op=" + std::to_string(op), op_outcome(client, ++serial_, ids.at(signed_file), op));
    }

    // Root's scan of `dir` reports the files of `expected` (names in `dir`)
    // among its threats, and every QUARANTINE, DELETE and CURE of each is
    // refused with `code` and `text`; the files of `dir` stay as they were.
    void root_is_refused(std::string const& dir, std::set<std::string> const& expected, int code,
                         std::string const& text)
    {
        auto const before = identities(dir);
        // A scan's threat ids serve one request each: a scan per operation.
        for (qm::ThreatOp op : {qm::THREAT_OP_QUARANTINE, qm::THREAT_OP_DELETE, qm::THREAT_OP_CURE}) {
            SCOPED_TRACE(qm::ThreatOp_Name(op));
            client_peer_t client(socket_path);
            scan_inbox_t box;
            auto const ids = scan(client, box, dir);
            std::set<std::string> found;
            for (auto const& threat : ids)
                found.insert(boost::filesystem::path(threat.first).filename().string());
            for (auto const& name : expected)
                EXPECT_EQ(1u, found.count(name)) << name << " among " << testing::PrintToString(found) << "\n"
                                                 << daemon.stderr_text();
            for (auto const& threat : ids) {
                SCOPED_TRACE(threat.first);
                S const answer = ask(client, px_threat_op_message(++serial_, threat.second, op),
                                     S::THREATS_OP_RESPONSE);
                EXPECT_EQ(code, answer.error().code()) << answer.ShortDebugString();
                EXPECT_EQ(text, answer.error().what());
                ++refusals;
            }
        }
        EXPECT_EQ(before, identities(dir));
    }

    // The daemon is killed and started again on the same var_lib_dir.
    pellax_process_t& killed_and_started_again()
    {
        daemon.signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, daemon.wait_exit());
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        EXPECT_TRUE(again.configure(config));
        EXPECT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"",
                                    15000))
            << again.stderr_text();
        return again;
    }

    // The stored threats of the user's file.
    int users_records() const
    {
        return count("SELECT COUNT(*) FROM threat WHERE hex(path)='" + hex(signed_file) + "';");
    }

    std::string user_dir;
    std::string signed_file;
    int refusals = 0;
    pellax_process_t again;
};

TEST_F(OwnFiles, TheDatabasesFilesAreNeverActedOnWhateverTheRecordsHold)
{
    user_asks(qm::THREAT_OP_REPORT);
    std::string const wal = std::string(px_config_t::threats_db_name) + ".db-wal";
    ASSERT_NE(std::string::npos, read_file_or_empty(lib.path() + "/" + wal).find(kelpra_process_t::test_string()))
        << "the user's report put the test string into the log";

    ASSERT_NO_FATAL_FAILURE(root_is_refused(
        lib.path(), {wal}, qm::EC_INVALID_OPERATION,
        "a file of the daemon's databases: the daemon never acts on its own files"));
    EXPECT_TRUE(daemon.has_line("Error: Quarantine failed: a file of the daemon's databases: the daemon never acts "
                                "on its own files: \"" + lib.path() + "/" + wal + "\""))
        << daemon.stderr_text();
    ASSERT_GT(refusals, 0);
    // Through a bind mount of var_lib_dir, too.
    scratch_dir_t view("own-files-view");
    ASSERT_EQ(0, ::mount(lib.path().c_str(), view.path().c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    struct unmount_t
    {
        std::string path;
        ~unmount_t() { ::umount2(path.c_str(), MNT_DETACH); }
    } const unmount{view.path()};
    ASSERT_NO_FATAL_FAILURE(root_is_refused(
        view.path(), {wal}, qm::EC_INVALID_OPERATION,
        "a file of the daemon's databases: the daemon never acts on its own files"));

    // A request that acted on its file (or was refused) is answered as it
    // went, its record stored right after.
    std::string const refused = "SELECT COUNT(*) FROM history WHERE error_code=61;";
    EXPECT_TRUE(px_eventually([&] { return count(refused) == refusals; })) << sql("SELECT * FROM history;");
    pellax_process_t& restarted = killed_and_started_again();
    EXPECT_EQ(1, users_records()) << restarted.stderr_text();
    EXPECT_EQ(refusals, count(refused));
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
}

TEST_F(OwnFiles, AQuarantinesFilesAreActedOnOnlyThroughTheirEntry)
{
    user_asks(qm::THREAT_OP_QUARANTINE);
    ASSERT_FALSE(boost::filesystem::exists(signed_file));
    std::string const q = fs.path() + "/" + px_qdir_name;
    auto const entry = px_names_in(q);
    ASSERT_EQ(2u, entry.size()) << testing::PrintToString(entry);
    std::string const id = entry.begin()->substr(0, entry.begin()->find('.'));
    std::string const data = id + ".d2";
    std::string const info = id + ".i2";
    ASSERT_EQ(kelpra_process_t::test_string(), read_file_or_empty(q + "/" + data));
    std::string const text = "a file of a quarantine directory: act on it through its quarantine entry";

    // A scan of the qdir leaves its data files out; the entry's record, which
    // names the file, is scanned and found.
    ASSERT_NO_FATAL_FAILURE(root_is_refused(q, {info}, qm::EC_QUARANTINED_FILE, text));
    // Through a bind mount of the qdir, whose paths are no quarantine's,
    // both are found.
    std::string const view = fs.path() + "/view";
    ASSERT_EQ(0, ::mkdir(view.c_str(), 0700));
    ASSERT_EQ(0, ::mount(q.c_str(), view.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    struct unmount_t
    {
        std::string path;
        ~unmount_t() { ::umount2(path.c_str(), MNT_DETACH); }
    } const unmount{view};
    ASSERT_NO_FATAL_FAILURE(root_is_refused(view, {data, info}, qm::EC_QUARANTINED_FILE, text));
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(q + "/" + data));

    EXPECT_EQ(1, count("SELECT COUNT(*) FROM history WHERE event=3 AND neutralized=1;"));

    // The user's quarantined threat is purged at the next opening, as every
    // neutralised one; the refused requests stay on record.
    std::string const refused = "SELECT COUNT(*) FROM history WHERE error_code=82;";
    EXPECT_TRUE(px_eventually([&] { return count(refused) == refusals; })) << sql("SELECT * FROM history;");
    pellax_process_t& restarted = killed_and_started_again();
    EXPECT_EQ(0, users_records()) << restarted.stderr_text();
    EXPECT_EQ(refusals, count(refused));
    EXPECT_EQ(entry, px_names_in(q));
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(q + "/" + data));
}

}  // namespace own_files
