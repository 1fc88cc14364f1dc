// The daemon never cures, quarantines or deletes its own files, whoever asks
// and by whatever path: a user's report puts the test string into the
// threats database's log (the path is stored as it is), and root's scan of
// var_lib_dir finds the database's files infected; a user's file in
// quarantine carries it into its entry's files. Every such request is
// refused with a text that says why, the files stay as they were, and every
// record is there after the daemon is killed and started again. The files
// are still scanned and reported as any others. A quarantine's files are
// known by identity: another name of an entry's data file is refused, a
// rename of the quarantine directory between the check and the act changes
// nothing, and a directory that only bears the quarantine's name, or has the
// inode of a quarantine directory that was removed, is the user's own. A
// scan names what it passes over of a quarantine: the user's scan the
// quarantine directory it may not read, any scan a data file named to it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/child_run.h"
#include "common/dir_names.h"
#include "common/ext4_mount.h"
#include "common/fault_shim.h"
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
std::string const client_program = PX_BINARY_DIR "/tools/pellax-client";
std::string const refused_text = "a file of a quarantine directory: act on it through its quarantine entry";

bool has_line(std::string const& text, std::string const& line)
{
    auto const lines = px_split_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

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
    explicit OwnFiles(pellax_options_t options = {}) : tmpfs_threats_fixture_t("size=4m", std::move(options)) {}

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

    // uid 1000's infected files in `dir` and in `dir`/sub1: root's scan of
    // `dir` finds them, and its DELETE of each is done.
    void roots_deletes_are_done(std::string const& dir)
    {
        std::vector<std::string> const files = {dir + "/infected.com", dir + "/sub1/infected.com"};
        ASSERT_EQ(0, ::mkdir((dir + "/sub1").c_str(), 0700));
        ASSERT_EQ(0, ::chown((dir + "/sub1").c_str(), owner, owner));
        for (auto const& f : files) {
            std::ofstream(f) << kelpra_process_t::test_string();
            ASSERT_EQ(0, ::chown(f.c_str(), owner, owner));
        }
        client_peer_t client(socket_path);
        scan_inbox_t box;
        auto const ids = scan(client, box, dir);
        for (auto const& f : files)
            ASSERT_EQ(1u, ids.count(f)) << testing::PrintToString(ids) << daemon.stderr_text();
        for (auto const& threat : ids) {
            SCOPED_TRACE(threat.first);
            EXPECT_EQ("op=" + std::to_string(qm::THREAT_OP_DELETE),
                      op_outcome(client, ++serial_, threat.second, qm::THREAT_OP_DELETE));
            EXPECT_FALSE(boost::filesystem::exists(threat.first));
        }
    }

    // The id `quarantine --list` on `socket` shows of the one entry there
    // is; empty when there is none.
    std::string listed_entry(std::string const& socket)
    {
        child_result_t const list = run_client(socket, {"quarantine", "--list"});
        EXPECT_EQ(0, list.status) << list.out << list.err;
        std::string::size_type const at = list.out.find("entry ");
        if (at == std::string::npos)
            return std::string();
        return list.out.substr(at + 6, list.out.find(':', at) - at - 6);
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

    // The stand-in client's run of `args` on `socket`.
    child_result_t run_client(std::string const& socket, std::vector<std::string> const& args)
    {
        std::vector<std::string> argv = {"pellax-client", "--socket", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(client_program, argv, {});
    }

    // The same for a scan of `path`, whose engine lookup is answered.
    child_result_t run_scan(std::string const& socket, std::string const& path)
    {
        child_result_t result;
        std::thread tool([&] { result = run_client(socket, {"scan", path}); });
        testing::AssertionResult const answered = answer_kp(engine->socket_path());
        tool.join();
        EXPECT_TRUE(answered);
        return result;
    }

    // The qdir the user's quarantine went to (at the tmpfs's top) and the id
    // of its one entry.
    std::string quarantined_entry(std::string& q)
    {
        q = fs.path() + "/" + px_qdir_name;
        auto const names = px_names_in(q);
        EXPECT_EQ(2u, names.size()) << testing::PrintToString(names);
        return names.empty() ? std::string() : names.begin()->substr(0, names.begin()->find('.'));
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

// A directory of the user's that bears the quarantine's name is the user's
// directory: root deletes the infected files in it and one level below.
TEST_F(OwnFiles, ADirectoryThatOnlyBearsAQuarantinesNameProtectsNothing)
{
    std::string const fake = user_dir + "/" + px_qdir_name;
    ASSERT_EQ(0, ::mkdir(fake.c_str(), 0700));
    ASSERT_EQ(0, ::chown(fake.c_str(), owner, owner));
    roots_deletes_are_done(fake);
}

// Another name of an entry's data file, the user's own made before the
// quarantine or root's made after it, is that entry's file: every act
// through it is refused, and the stored file stays as it was.
TEST_F(OwnFiles, AnEntrysDataFileIsRefusedUnderEveryOtherName)
{
    std::string const users_link = user_dir + "/kept.com";
    ASSERT_EQ(0, ::link(signed_file.c_str(), users_link.c_str()));
    user_asks(qm::THREAT_OP_QUARANTINE);
    std::string q;
    std::string const id = quarantined_entry(q);
    ASSERT_FALSE(id.empty());
    std::string const data = q + "/" + id + ".d2";
    std::string const roots = fs.path() + "/r";
    ASSERT_EQ(0, ::mkdir(roots.c_str(), 0700));
    ASSERT_EQ(0, ::link(data.c_str(), (roots + "/linked.com").c_str()));
    std::string const stored = identity(data);

    ASSERT_NO_FATAL_FAILURE(root_is_refused(user_dir, {"kept.com"}, qm::EC_QUARANTINED_FILE, refused_text));
    ASSERT_NO_FATAL_FAILURE(root_is_refused(roots, {"linked.com"}, qm::EC_QUARANTINED_FILE, refused_text));
    EXPECT_EQ(stored, identity(data));
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(data));
    EXPECT_EQ(2u, px_names_in(q).size());
}

// A data file named to a scan is not scanned: its line says so and how to
// act on it, and the scan is no failure.
TEST_F(OwnFiles, ADataFileNamedToAScanGetsItsLine)
{
    user_asks(qm::THREAT_OP_QUARANTINE);
    std::string q;
    std::string const id = quarantined_entry(q);
    ASSERT_FALSE(id.empty());
    std::string const data = q + "/" + id + ".d2";
    child_result_t const run = run_scan(socket_path, data);
    EXPECT_EQ(0, run.status) << run.out << run.err;
    EXPECT_TRUE(has_line(run.out, data + ": passed over: a file of a quarantine directory: act on it through its entry"))
        << run.out;
    EXPECT_NE(std::string::npos, run.err.find("scanned: 0 files, 0 threats, 0 errors, 1 passed over, ")) << run.err;
}

// The quarantine at the top of the user's tree is root's, 0700: the user's
// scan of the tree passes it over with a line that says where its entries
// are seen, also once it is empty; root's scan walks it as before.
TEST_F(OwnFiles, AUsersScanPassesOverTheQuarantineItMayNotRead)
{
    user_asks(qm::THREAT_OP_QUARANTINE);
    std::string q;
    std::string const id = quarantined_entry(q);
    ASSERT_FALSE(id.empty());
    std::string const user_socket = client_socket(owner);
    child_result_t const list = run_client(user_socket, {"quarantine", "--list"});
    ASSERT_EQ(0, list.status) << list.out << list.err;
    std::string::size_type const at = list.out.find("entry ");
    ASSERT_NE(std::string::npos, at) << list.out;
    std::string const file_id = list.out.substr(at + 6, list.out.find(':', at) - at - 6);
    child_result_t const deleted = run_client(user_socket, {"quarantine", "delete", file_id});
    ASSERT_TRUE(has_line(deleted.out, "entry " + file_id + ": deleted")) << deleted.out << deleted.err;
    ASSERT_TRUE(px_names_in(q).empty());

    child_result_t const users = run_scan(user_socket, fs.path());
    EXPECT_EQ(0, users.status) << users.out << users.err;
    EXPECT_TRUE(has_line(users.out, q + ": passed over: a quarantine directory: see its entries with quarantine --list"))
        << users.out;
    EXPECT_EQ(std::string::npos, users.out.find("Permission denied")) << users.out;

    // Root's own file in it, which root's scan lists.
    std::ofstream(q + "/notes.txt") << "notes";
    child_result_t const roots = run_scan(socket_path, fs.path());
    EXPECT_EQ(0, roots.status) << roots.out << roots.err;
    EXPECT_TRUE(has_line(roots.out, q + "/notes.txt: clean")) << roots.out;
    EXPECT_EQ(std::string::npos, roots.out.find("passed over")) << roots.out;
}

// uid 1000's own disk: an ext4 whose top it owns, where its quarantines go
// to a qdir at the top that it may remove once it is empty.
class OwnDisk : public OwnFiles
{
protected:
    void SetUp() override
    {
        if (!disk.valid())
            GTEST_SKIP() << disk.reason();
        OwnFiles::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(0, ::chown(disk.path().c_str(), owner, owner));
        ASSERT_EQ(0, ::chmod(disk.path().c_str(), 0755));
    }

    // The user's infected file `name` at the disk's top is quarantined by
    // the user's scan and restored by the user: the qdir's inode.
    ino_t quarantined_and_restored(std::string const& name)
    {
        std::string const file = disk.path() + "/" + name;
        std::ofstream(file) << kelpra_process_t::test_string();
        EXPECT_EQ(0, ::chown(file.c_str(), owner, owner));
        std::string const user_socket = client_socket(owner);
        {
            client_peer_t client(user_socket);
            scan_inbox_t box;
            auto const ids = scan(client, box, file);
            EXPECT_EQ(1u, ids.count(file)) << testing::PrintToString(ids) << daemon.stderr_text();
            if (ids.count(file) == 0)
                return 0;
            EXPECT_EQ("op=" + std::to_string(qm::THREAT_OP_QUARANTINE),
                      op_outcome(client, ++serial_, ids.at(file), qm::THREAT_OP_QUARANTINE));
        }
        struct stat st;
        EXPECT_EQ(0, ::lstat(q().c_str(), &st)) << std::strerror(errno);
        std::string const id = listed_entry(user_socket);
        EXPECT_FALSE(id.empty()) << daemon.stderr_text();
        child_result_t const restored = run_client(user_socket, {"quarantine", "restore", id});
        EXPECT_EQ(0, restored.status) << restored.out << restored.err;
        EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(file));
        EXPECT_TRUE(px_names_in(q()).empty());
        return st.st_ino;
    }

    std::string q() const { return disk.path() + "/" + px_qdir_name; }

    ext4_mount_t disk;
};

// The user removes its empty qdir, the next quarantine makes another, and a
// directory of the user's gets the first one's inode: it is the user's
// directory, and root deletes the infected files in it and one level below.
TEST_F(OwnDisk, ADirectoryOnARemovedQuarantinesInodeIsTheUsersOwn)
{
    ino_t const first = quarantined_and_restored("first.com");
    ASSERT_NE(0u, first);
    ASSERT_EQ(0, ::rmdir(q().c_str())) << std::strerror(errno);  // as its owner may
    ino_t const second = quarantined_and_restored("second.com");
    ASSERT_NE(0u, second);
    if (second == first) {
        ASSERT_EQ(0, ::rmdir(q().c_str())) << std::strerror(errno);
    }
    // The user's directories, made until one has the first qdir's inode (the
    // file system's few inodes bound the search).
    std::string on_old_inode;
    for (int i = 0; on_old_inode.empty(); ++i) {
        std::string const dir = disk.path() + "/d" + std::to_string(i);
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700)) << std::strerror(errno);
        ASSERT_EQ(0, ::chown(dir.c_str(), owner, owner));
        struct stat st;
        ASSERT_EQ(0, ::lstat(dir.c_str(), &st));
        if (st.st_ino == first)
            on_old_inode = dir;
    }
    roots_deletes_are_done(on_old_inode);
}

// The owner of the place a quarantine directory is in renames it: its
// entries leave root's list, and the log says where it went; moved back,
// they are listed again.
TEST_F(OwnFiles, AQuarantineMovedFromItsPlaceIsSaidInTheLog)
{
    user_asks(qm::THREAT_OP_QUARANTINE);
    std::string q;
    ASSERT_FALSE(quarantined_entry(q).empty());
    ASSERT_FALSE(listed_entry(socket_path).empty()) << daemon.stderr_text();
    std::string const moved = fs.path() + "/moved-q";
    ASSERT_EQ(0, ::rename(q.c_str(), moved.c_str()));
    EXPECT_EQ("", listed_entry(socket_path));
    EXPECT_TRUE(daemon.wait_line("Warning: Quarantine: the quarantine directory \"" + q + "\" was moved to \"" + moved
                                 + "\": its 1 entry is no longer listed until it is moved back"))
        << daemon.stderr_text();
    ASSERT_EQ(0, ::rename(moved.c_str(), q.c_str()));
    EXPECT_FALSE(listed_entry(socket_path).empty()) << daemon.stderr_text();
}

// Root's quarantine at the top of a btrfs subvolume, whose device is not
// its mount's: the user's scan of the subvolume passes it over as any
// other, also after the daemon started again.
TEST_F(OwnFiles, AUsersScanPassesOverTheQuarantineOfABtrfsSubvolume)
{
    btrfs_mount_t btrfs;
    if (!btrfs.valid())
        GTEST_SKIP() << btrfs.reason();
    std::string const sub = btrfs.make_subvolume("sub");
    ASSERT_FALSE(sub.empty()) << btrfs.reason();
    ASSERT_EQ(0, ::chmod(btrfs.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(sub.c_str(), 0755));
    std::string const file = sub + "/infected.com";
    std::ofstream(file) << kelpra_process_t::test_string();
    {
        client_peer_t client(socket_path);
        scan_inbox_t box;
        auto const ids = scan(client, box, file);
        ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();
        ASSERT_EQ("op=" + std::to_string(qm::THREAT_OP_QUARANTINE),
                  op_outcome(client, ++serial_, ids.at(file), qm::THREAT_OP_QUARANTINE));
    }
    std::string const q = sub + "/" + px_qdir_name;
    ASSERT_EQ(2u, px_names_in(q).size()) << daemon.stderr_text();
    std::string const line = q + ": passed over: a quarantine directory: see its entries with quarantine --list";
    for (bool const restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "started again" : "the daemon that made it");
        pellax_process_t* const serving = restarted ? &killed_and_started_again() : &daemon;
        std::string const user_socket = px_client_socket(*serving, owner);
        child_result_t result;
        std::thread tool([&] { result = run_client(user_socket, {"scan", sub}); });
        testing::AssertionResult const answered = px_answer_kp(*serving, engine->socket_path());
        tool.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(0, result.status) << result.out << result.err;
        EXPECT_TRUE(has_line(result.out, line)) << result.out << serving->stderr_text();
        EXPECT_EQ(std::string::npos, result.out.find("Permission denied")) << result.out;
    }
}

// The switch of the shim's rules, made before the daemon's options.
struct renamed_arm_t
{
    px_fault_arm_t arm;
};

// The daemon stops (the shim's "stop") when it opens the name "renamed-q":
// the test renames the quarantine directory there and away while it is
// stopped.
class RenamedQuarantine : protected renamed_arm_t, public OwnFiles
{
protected:
    RenamedQuarantine()
        : OwnFiles(arm.options("open:1:stop:*/renamed-q;open64:1:stop:*/renamed-q;openat:1:stop:*/renamed-q;"
                               "openat64:1:stop:*/renamed-q"))
    {
    }

    std::size_t stops() const
    {
        std::size_t n = 0;
        for (auto const& line : daemon.stderr_lines())
            n += line.compare(0, 15, "px_fault_shim: ") == 0 && line.find(" stop: ") != std::string::npos;
        return n;
    }
};

// Root's delete of the data file through the quarantine directory renamed
// where a scan found it: the directory is renamed away while the daemon
// checks the path and back before it acts, as its user may do with one in
// a home. The file is the entry's, whatever the path shows when: refused.
TEST_F(RenamedQuarantine, ARenameBetweenTheCheckAndTheActChangesNothing)
{
    user_asks(qm::THREAT_OP_QUARANTINE);
    std::string q;
    std::string const id = quarantined_entry(q);
    ASSERT_FALSE(id.empty());
    std::string const renamed = fs.path() + "/renamed-q";
    ASSERT_EQ(0, ::rename(q.c_str(), renamed.c_str()));
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, renamed);
    std::string const data = renamed + "/" + id + ".d2";
    ASSERT_EQ(1u, ids.count(data)) << testing::PrintToString(ids) << daemon.stderr_text();

    arm.set(true);
    client.send(px_threat_op_message(++serial_, ids.at(data), qm::THREAT_OP_DELETE));
    // Away at the first stop, back at the second, until the answer comes.
    std::size_t handled = 0;
    S answer;
    // Only a bound for a daemon that never answers.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << daemon.stderr_text();
        std::size_t const seen = stops();
        if (seen > handled) {
            ++handled;
            if (handled == 1) {
                ASSERT_EQ(0, ::rename(renamed.c_str(), q.c_str()));
            } else if (handled == 2) {
                ASSERT_EQ(0, ::rename(q.c_str(), renamed.c_str()));
            }
            ASSERT_TRUE(daemon.wait_stopped()) << daemon.stderr_text();
            daemon.signal(SIGCONT);
            continue;
        }
        if (client.receive(answer, 100) && answer.tag() == S::THREATS_OP_RESPONSE)
            break;
        ASSERT_TRUE(daemon.running()) << daemon.stderr_text();
    }
    arm.set(false);
    if (handled == 1) {
        ASSERT_EQ(0, ::rename(q.c_str(), renamed.c_str()));
    }
    EXPECT_EQ(qm::EC_QUARANTINED_FILE, answer.error().code()) << answer.ShortDebugString() << daemon.stderr_text();
    EXPECT_EQ(refused_text, answer.error().what());
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(data));
}

}  // namespace own_files
