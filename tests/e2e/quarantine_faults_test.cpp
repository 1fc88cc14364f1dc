// Quarantines end to end while the fault injector (common/fault_shim.h)
// makes one system call of the move or of a database commit fail: the
// client gets the error, the threat file is whole at its place or one
// complete entry, nothing half-made is left, the databases stay intact, and
// the daemon goes on answering. An interrupted call (EINTR) is retried,
// never reported.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "common/fault_shim.h"
#include "common/read_file.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::set<std::string> names_in(std::string const& dir)
{
    std::set<std::string> names;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

struct fault_case_t
{
    char const* name;
    // PX_FAULTS (one rule), armed once the threat is registered.
    char const* rule;
    // px_op_outcome of the answer to the quarantine.
    char const* outcome;
    // The file became an entry (else it is at its place, untouched), its
    // data file with this mode.
    bool quarantined;
    mode_t data_mode = 0600;
};

void PrintTo(fault_case_t const& c, std::ostream* os) { *os << c.name; }

// One threat file on a tmpfs of the test's own, registered by a scan, and
// the daemon with one rule, not armed yet.
class fault_fixture_t : private px_fault_arm_t, public threats_fixture_t
{
protected:
    explicit fault_fixture_t(std::string const& rule) : threats_fixture_t(options(rule)), rule_(rule) {}

    void SetUp() override
    {
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        threats_fixture_t::SetUp();
        ::chmod(fs.path().c_str(), 0755);
        ASSERT_EQ(0, ::mkdir((fs.path() + "/sub").c_str(), 0755));
        path = fs.path() + "/sub/a.exe";
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
        ::chown(path.c_str(), 1000, 1000);
        ::chmod(path.c_str(), 0755);
        client = std::make_unique<client_peer_t>(socket_path);
        auto ids = scan(*client, box, fs.path());
        ASSERT_EQ(1u, ids.count(path)) << daemon.stderr_text();
        threat = ids[path];
    }

    void arm(bool on) const { set(on); }

    std::string qdir() const { return fs.path() + "/" + px_qdir_name; }

    bool fired() const { return px_fault_acted(daemon, rule_); }

    std::string quarantine()
    {
        return px_op_outcome(ask(*client, px_threat_op_message(++serial_, threat, qm::THREAT_OP_QUARANTINE),
                                 S::THREATS_OP_RESPONSE));
    }

    // The file is one complete entry, or whole at its place with no entry;
    // no temporary either way.
    void expect_file_state(bool quarantined, mode_t data_mode = 0600) const
    {
        auto const names = names_in(qdir());
        for (auto const& n : names)
            EXPECT_EQ(std::string::npos, n.find(".i2~")) << "temporary left: " << n;
        if (!quarantined) {
            EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(path)) << "whole at its place";
            struct stat st{};
            EXPECT_EQ(0, ::lstat(path.c_str(), &st));
            EXPECT_EQ(0755u, st.st_mode & 07777);
            EXPECT_TRUE(names.empty()) << testing::PrintToString(names);
            return;
        }
        EXPECT_FALSE(boost::filesystem::exists(path));
        ASSERT_EQ(2u, names.size()) << testing::PrintToString(names);
        std::string const id = names.begin()->substr(0, names.begin()->find('.'));
        EXPECT_EQ((std::set<std::string>{id + ".d2", id + ".i2"}), names);
        std::string const data = qdir() + "/" + id + ".d2";
        EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(data));
        struct stat st{};
        EXPECT_EQ(0, ::lstat(data.c_str(), &st));
        EXPECT_EQ(data_mode, st.st_mode & 07777);
        qm::QEntry entry;
        EXPECT_TRUE(entry.ParseFromString(read_file_or_empty(qdir() + "/" + id + ".i2")));
        EXPECT_EQ(path, entry.report().object());
    }

    void expect_databases_intact() const
    {
        EXPECT_EQ("ok\n", px_sqlite_shell(db(), "PRAGMA integrity_check;"));
        std::string const qdb = lib.path() + "/" + px_config_t::quarantine_db_name + ".db";
        EXPECT_EQ("ok\n", px_sqlite_shell(qdb, "PRAGMA integrity_check;"));
    }

    std::string rule_;
    tmpfs_mount_t fs;
    std::unique_ptr<client_peer_t> client;
    scan_inbox_t box;
    std::string path;
    std::int64_t threat = 0;
};

class QuarantineFault : public fault_fixture_t, public testing::WithParamInterface<fault_case_t>
{
protected:
    QuarantineFault() : fault_fixture_t(GetParam().rule) {}
};

TEST_P(QuarantineFault, LeavesTheFileWholeOrOneEntryAndTheDaemonAnswering)
{
    auto const& c = GetParam();
    arm(true);
    EXPECT_EQ(c.outcome, quarantine()) << daemon.stderr_text();
    arm(false);
    EXPECT_TRUE(fired()) << daemon.stderr_text();
    expect_file_state(c.quarantined, c.data_mode);
    if (!c.quarantined) {
        // Nothing left in the way of the next try, on the threat as the
        // failed operation stored it.
        ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == 2; }));
        threat = count("SELECT threat_id FROM threat;");
        EXPECT_EQ("op=2", quarantine()) << daemon.stderr_text();
        expect_file_state(true);
    }
    expect_databases_intact();
    EXPECT_TRUE(daemon.running());
}

// The steps of a move, in their order: the info temporary made, written and
// fsynced; the file renamed to the data file; its mode set; the temporary
// renamed to the info file; the qdir and the file's former directory
// fsynced.
fault_case_t const move_faults[] = {
    {"TemporaryOpenNoSpace", "openat:1:ENOSPC:*.i2~", "op=2 error=125", false},
    {"TemporaryOpenReadOnly", "openat:1:EROFS:*.i2~", "op=2 error=28", false},
    {"TemporaryWriteNoSpace", "write:1:ENOSPC:*.i2~", "op=2 error=125", false},
    {"TemporaryWriteIoError", "write:1:EIO:*.i2~", "op=2 error=125", false},
    {"TemporaryFsyncIoError", "fsync:1:EIO:*.i2~", "op=2 error=125", false},
    {"DataRenameReadOnly", "renameat2:1:EROFS:*.d2", "op=2 error=28", false},
    {"DataRenameNoSpace", "renameat2:1:ENOSPC:*.d2", "op=2 error=125", false},
    {"DataRenameIoError", "renameat2:1:EIO:*.d2", "op=2 error=125", false},
    {"InfoRenameIoError", "renameat2:1:EIO:*.i2", "op=2 error=125", false},
    {"InfoRenameNoSpace", "renameat2:1:ENOSPC:*.i2", "op=2 error=125", false},
    {"QuarantineDirFsyncIoError", "fsync:1:EIO:*/.pellax-quarantine", "op=2 error=125", false},
    {"FormerDirFsyncIoError", "fsync:1:EIO:*/sub", "op=2 error=125", false},
    // Only a Warning: the data file keeps the file's own mode.
    {"DataModeReadOnly", "fchmod:1:EROFS:*.d2", "op=2", true, 0755},
};
INSTANTIATE_TEST_SUITE_P(Move, QuarantineFault, testing::ValuesIn(move_faults),
                         [](auto const& info) { return std::string(info.param.name); });

// An interrupted call at any step is made again.
fault_case_t const interrupted_move[] = {
    {"QuarantineDirMade", "mkdirat:1:EINTR:*/.pellax-quarantine", "op=2", true},
    {"QuarantineDirOpenedAtItsParent", "openat:1:EINTR:*/.pellax-quarantine", "op=2", true},
    {"QuarantineDirOpened", "open:1:EINTR:*/.pellax-quarantine", "op=2", true},
    {"FormerDirOpened", "openat:1:EINTR:*/sub", "op=2", true},
    {"TemporaryOpen", "openat:1:EINTR:*.i2~", "op=2", true},
    {"TemporaryWrite", "write:1:EINTR:*.i2~", "op=2", true},
    {"TemporaryFsync", "fsync:1:EINTR:*.i2~", "op=2", true},
    {"SourceOpen", "openat:1:EINTR:*/sub/a.exe", "op=2", true},
    {"DataRename", "renameat2:1:EINTR:*.d2", "op=2", true},
    {"DataMode", "fchmod:1:EINTR:*.d2", "op=2", true},
    {"InfoRename", "renameat2:1:EINTR:*.i2", "op=2", true},
    {"QuarantineDirFsync", "fsync:1:EINTR:*/.pellax-quarantine", "op=2", true},
    {"FormerDirFsync", "fsync:1:EINTR:*/sub", "op=2", true},
};
INSTANTIATE_TEST_SUITE_P(Interrupted, QuarantineFault, testing::ValuesIn(interrupted_move),
                         [](auto const& info) { return std::string(info.param.name); });

// A commit of either database fails while the disk is full, gives I/O
// errors or is read-only: the request that needed it gets the error, the
// batch leaves no row behind, and the same request succeeds once the fault
// is gone. SQLite makes an interrupted write again itself.
struct commit_case_t
{
    char const* name;
    // The database whose write-ahead log fails: "threats" or "quarantine".
    char const* database;
    char const* error;  // the errno name
    int code;           // the error the request is answered with; 0: none
};

void PrintTo(commit_case_t const& c, std::ostream* os) { *os << c.name; }

// Every write of the log fails from the first on; an interruption only once.
std::string commit_rule(commit_case_t const& c)
{
    bool const once = std::string(c.error) == "EINTR";
    return std::string("pwrite64:") + (once ? "1" : "1+") + ":" + c.error + ":*." + c.database + ".db-wal";
}

M discovery_message(std::string const& root)
{
    M m = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
    m.add_qpath(root);
    return m;
}

class CommitFault : public fault_fixture_t, public testing::WithParamInterface<commit_case_t>
{
protected:
    CommitFault() : fault_fixture_t(commit_rule(GetParam())) {}

    int error_of(S const& answer) const { return answer.has_error() ? answer.error().code() : 0; }
};

TEST_P(CommitFault, TheRequestGetsTheErrorAndSucceedsOnceTheFaultIsGone)
{
    auto const& c = GetParam();
    if (std::string(c.database) == "threats") {
        // Recording the registered threat.
        arm(true);
        S const failed = ask(*client, px_threat_sync_message(++serial_, threat), S::THREAT_SYNC_RESPONSE);
        arm(false);
        EXPECT_EQ(c.code, error_of(failed)) << failed.ShortDebugString();
        EXPECT_EQ(c.code ? "0|0\n" : "1|1\n", sql("SELECT (SELECT COUNT(*) FROM threat), (SELECT COUNT(*) FROM history);"));
        if (c.code) {
            S const synced = ask(*client, px_threat_sync_message(++serial_, threat), S::THREAT_SYNC_RESPONSE);
            EXPECT_EQ(0, error_of(synced)) << synced.ShortDebugString();
            EXPECT_GT(synced.history_id(), 0);
            EXPECT_EQ("1|1\n", sql("SELECT (SELECT COUNT(*) FROM threat), (SELECT COUNT(*) FROM history);"));
        }
    } else {
        // Indexing a new entry, then the quarantine directory that holds it.
        client->send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
        ASSERT_EQ(S::QUARANTINE_SUBSCRIBED, expect(*client, S::QUARANTINE_SUBSCRIBED).tag());
        arm(true);
        client->send(px_threat_op_message(++serial_, threat, qm::THREAT_OP_QUARANTINE));
        // The entry is announced from the quarantine's own thread, before or
        // after the threats engine answers.
        int announced = 0;
        S answer;
        bool answered = false;
        for (S m; (!answered || (!c.code && !announced)) && client->receive(m);) {
            if (m.tag() == S::THREATS_OP_RESPONSE) {
                answer = m;
                answered = true;
            } else if (m.tag() == S::QUARANTINE_NOTIFICATION) {
                announced += m.qentry_ids_size();
            }
        }
        EXPECT_EQ("op=2", px_op_outcome(answer));
        EXPECT_EQ(c.code ? 0 : 1, announced);
        client->send(discovery_message(fs.path()));
        S const failed = expect(*client, S::DISCOVERY_QUARANTINE_RESPONSE);
        arm(false);
        EXPECT_EQ(c.code, error_of(failed)) << failed.ShortDebugString();
        if (c.code) {
            client->send(discovery_message(fs.path()));
            EXPECT_EQ(1, expect(*client, S::QUARANTINE_NOTIFICATION).qentry_ids_size());
            S const done = expect(*client, S::DISCOVERY_QUARANTINE_RESPONSE);
            EXPECT_EQ(0, error_of(done)) << done.ShortDebugString();
        }
        EXPECT_EQ("1\n", px_sqlite_shell(lib.path() + "/" + px_config_t::quarantine_db_name + ".db",
                                          "SELECT COUNT(*) FROM file;"));
        expect_file_state(true);
    }
    EXPECT_TRUE(fired()) << daemon.stderr_text();
    expect_databases_intact();
    EXPECT_TRUE(daemon.running());
}

// The daemon stopped between the data rename and setting the data file's
// mode, while the data file's name is swapped for a symbolic link to
// another file: the mode is set on the file that was moved, never through
// the name, so the link's target keeps its mode.
class SwappedDataName : public fault_fixture_t
{
protected:
    SwappedDataName() : fault_fixture_t("fchmod:1:stop:*.d2") {}
};

TEST_F(SwappedDataName, TheModeIsSetOnTheMovedFileNotThroughALinkInItsPlace)
{
    std::string const target = fs.path() + "/sub/bystander";
    {
        std::FILE* f = std::fopen(target.c_str(), "w");
        std::fputs("bystander", f);
        std::fclose(f);
    }
    ASSERT_EQ(0, ::chmod(target.c_str(), 0644));
    // Whatever fails below, the daemon is not left stopped.
    struct go_on_t
    {
        pid_t pid;
        ~go_on_t() { ::kill(pid, SIGCONT); }
    } const go_on{daemon.pid()};
    arm(true);
    client->send(px_threat_op_message(++serial_, threat, qm::THREAT_OP_QUARANTINE));
    ASSERT_TRUE(px_eventually([&] { return fired(); })) << daemon.stderr_text();
    arm(false);
    std::string data;
    ASSERT_TRUE(px_eventually([&] {
        for (auto const& n : names_in(qdir()))
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".d2") == 0)
                data = qdir() + "/" + n;
        return !data.empty();
    }));
    ASSERT_EQ(0, ::unlink(data.c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), data.c_str()));
    ASSERT_TRUE(daemon.wait_stopped()) << daemon.stderr_text();
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));
    S const answer = expect(*client, S::THREATS_OP_RESPONSE);
    EXPECT_TRUE(answer.has_op()) << answer.ShortDebugString();
    struct stat st{};
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ("bystander", read_file_or_empty(target));
    EXPECT_TRUE(daemon.running());
}

// The daemon stopped right before the rename that moves the checked file to
// its data file, while its name is swapped for a link to another file or
// for another regular file (the threat file itself renamed aside): what the
// rename moved is found not to be the file checked, goes back to its name,
// and the quarantine fails with 32. Nothing of the entry is left, and
// neither the threat file nor the other file is changed.
struct swap_case_t
{
    char const* name;
    bool link;  // else another regular file, mode 0640
};

void PrintTo(swap_case_t const& c, std::ostream* os) { *os << c.name; }

class SwappedSource : public fault_fixture_t, public testing::WithParamInterface<swap_case_t>
{
protected:
    SwappedSource() : fault_fixture_t("renameat2:1:stop:*.d2") {}
};

TEST_P(SwappedSource, WhatTheRenameMovedGoesBackAndTheQuarantineFailsWith32)
{
    std::string const bystander = fs.path() + "/sub/bystander";
    std::string const aside = fs.path() + "/sub/aside";
    {
        std::FILE* f = std::fopen(bystander.c_str(), "w");
        std::fputs("bystander", f);
        std::fclose(f);
    }
    ASSERT_EQ(0, ::chmod(bystander.c_str(), 0644));
    struct go_on_t
    {
        pid_t pid;
        ~go_on_t() { ::kill(pid, SIGCONT); }
    } const go_on{daemon.pid()};
    arm(true);
    client->send(px_threat_op_message(++serial_, threat, qm::THREAT_OP_QUARANTINE));
    // The shim stops the thread before the rename is made.
    ASSERT_TRUE(px_eventually([&] { return fired(); })) << daemon.stderr_text();
    arm(false);
    ASSERT_EQ(0, ::rename(path.c_str(), aside.c_str()));
    if (GetParam().link) {
        ASSERT_EQ(0, ::symlink(bystander.c_str(), path.c_str()));
    } else {
        std::FILE* f = std::fopen(path.c_str(), "wx");
        ASSERT_TRUE(f);
        std::fputs("another file", f);
        std::fclose(f);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
    }
    ASSERT_TRUE(daemon.wait_stopped()) << daemon.stderr_text();
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));

    S const answer = expect(*client, S::THREATS_OP_RESPONSE, 20000);
    EXPECT_EQ("op=2 error=" + std::to_string(qm::EC_FILE_WAS_CHANGED), px_op_outcome(answer))
        << answer.ShortDebugString() << daemon.stderr_text();
    EXPECT_TRUE(names_in(qdir()).empty()) << testing::PrintToString(names_in(qdir()));
    struct stat st {};
    if (GetParam().link) {
        char target[4096] = {};
        ASSERT_LT(0, ::readlink(path.c_str(), target, sizeof target - 1)) << "the link is back at its name";
        EXPECT_EQ(bystander, target);
    } else {
        EXPECT_EQ("another file", read_file_or_empty(path)) << "the other file is back at its name";
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777);
    }
    EXPECT_EQ("bystander", read_file_or_empty(bystander));
    ASSERT_EQ(0, ::lstat(bystander.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(aside));
    ASSERT_EQ(0, ::lstat(aside.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777) << "the threat file's mode was not changed";
    EXPECT_TRUE(daemon.running());
}

swap_case_t const swaps[] = {
    {"ALinkToAnotherFile", true},
    {"AnotherRegularFile", false},
};
INSTANTIATE_TEST_SUITE_P(Swap, SwappedSource, testing::ValuesIn(swaps),
                         [](auto const& info) { return std::string(info.param.name); });

// The same swap, and the name taken again by a new file before the swapped-in
// object can go back: the object goes back to its directory under a free
// name, never in place of the new file nor left unlisted in the qdir.
class SwappedSourceNameTaken : public fault_fixture_t
{
protected:
    SwappedSourceNameTaken() : fault_fixture_t("renameat2:1:stop:*.d2;renameat2:1:stop:*/sub/a.exe") {}
};

TEST_F(SwappedSourceNameTaken, TheSwappedInObjectGoesBackUnderAFreeName)
{
    std::string const aside = fs.path() + "/sub/aside";
    struct go_on_t
    {
        pid_t pid;
        ~go_on_t() { ::kill(pid, SIGCONT); }
    } const go_on{daemon.pid()};
    arm(true);
    client->send(px_threat_op_message(++serial_, threat, qm::THREAT_OP_QUARANTINE));
    ASSERT_TRUE(px_eventually([&] { return px_fault_acted(daemon, "renameat2:1:stop:*.d2"); }))
        << daemon.stderr_text();
    ASSERT_EQ(0, ::rename(path.c_str(), aside.c_str()));
    std::ofstream(path) << "another file";
    ASSERT_TRUE(daemon.wait_stopped()) << daemon.stderr_text();
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));
    // Stopped again right before the object goes back: the name is taken.
    // (Both rules write the same words before the path.)
    ASSERT_TRUE(px_eventually([&] { return daemon.has_line("px_fault_shim: renameat2 #1 stop: " + path); }))
        << daemon.stderr_text();
    arm(false);
    std::ofstream(path) << "made meanwhile";
    ASSERT_TRUE(daemon.wait_stopped()) << daemon.stderr_text();
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));

    S const answer = expect(*client, S::THREATS_OP_RESPONSE, 20000);
    EXPECT_EQ("op=2 error=" + std::to_string(qm::EC_FILE_WAS_CHANGED), px_op_outcome(answer))
        << answer.ShortDebugString() << daemon.stderr_text();
    EXPECT_TRUE(names_in(qdir()).empty()) << testing::PrintToString(names_in(qdir()));
    EXPECT_EQ("made meanwhile", read_file_or_empty(path));
    EXPECT_EQ("another file", read_file_or_empty(path + ".1")) << "back under a free name";
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(aside));
    EXPECT_TRUE(daemon.has_line_starting("Warning: Quarantine: moved back ")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.running());
}

// Where renameat2 cannot refuse to replace (EINVAL), the move makes the
// data file's name with linkat: a file that appears at that name between
// the two calls (while linkat is held back, a generous five seconds) is
// never replaced, and the quarantine fails with 27.
class NoReplaceFallback : public fault_fixture_t
{
protected:
    NoReplaceFallback() : fault_fixture_t("renameat2:1:EINVAL:*.d2;linkat:1:delay=5000:*.d2") {}
};

TEST_F(NoReplaceFallback, AFileMadeAtTheTargetMeanwhileIsLeftAloneWith27)
{
    arm(true);
    client->send(px_threat_op_message(++serial_, threat, qm::THREAT_OP_QUARANTINE));
    std::string const failed = "px_fault_shim: renameat2 #1 EINVAL: ";
    std::string data;
    ASSERT_TRUE(px_eventually([&] {
        for (auto const& line : daemon.stderr_lines())
            if (line.compare(0, failed.size(), failed) == 0)
                data = line.substr(failed.size());
        return !data.empty();
    })) << daemon.stderr_text();
    {
        std::FILE* f = std::fopen(data.c_str(), "wx");
        ASSERT_TRUE(f) << data << ": the name was taken before the test made its file";
        std::fputs("made meanwhile", f);
        std::fclose(f);
    }
    S const answer = expect(*client, S::THREATS_OP_RESPONSE, 20000);
    arm(false);
    EXPECT_EQ("op=" + std::to_string(qm::THREAT_OP_QUARANTINE) + " error=" + std::to_string(qm::EC_FILE_EXISTS),
              px_op_outcome(answer));
    EXPECT_EQ("made meanwhile", read_file_or_empty(data));
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(path)) << "whole at its place";
    EXPECT_TRUE(daemon.running());
}

// The daemon killed right after its first entry's data file went into a
// qdir (before the info file and before the entry was indexed): the next
// start completes the entry, a subscription indexes it and it can be
// restored, whether the qdir was there already above the file (and never
// recorded: a mount point's qdir is the only one a start looks at by
// itself) or made by the mover at the tmpfs's mount point.
struct first_entry_case_t
{
    char const* name;
    // The qdir below the tmpfs: "/sub" (made by the test) or "" (the mover's).
    char const* at;
};

void PrintTo(first_entry_case_t const& c, std::ostream* os) { *os << c.name; }

class FirstEntryKilled : public fault_fixture_t, public testing::WithParamInterface<first_entry_case_t>
{
protected:
    FirstEntryKilled() : fault_fixture_t("renameat2:1:kill-after:*.d2") {}
};

TEST_P(FirstEntryKilled, TheEntryIsCompletedIndexedAndRestorableAfterARestart)
{
    std::string const q = fs.path() + GetParam().at + "/" + px_qdir_name;
    if (*GetParam().at) {
        ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    }
    arm(true);
    client->send(px_threat_op_message(++serial_, threat, qm::THREAT_OP_QUARANTINE));
    ASSERT_EQ(128 + SIGKILL, daemon.wait_exit()) << daemon.stderr_text();
    arm(false);
    ASSERT_TRUE(fired()) << daemon.stderr_text();
    auto const left = names_in(q);
    ASSERT_EQ(2u, left.size()) << testing::PrintToString(left);
    std::string const id = left.begin()->substr(0, left.begin()->find('.'));
    ASSERT_EQ((std::set<std::string>{id + ".d2", id + ".i2~"}), left);

    pellax_process_t again;
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    ASSERT_TRUE(again.configure(config));
    client_peer_t peer(px_client_socket(again, 0));
    peer.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
    ASSERT_EQ(S::QUARANTINE_SUBSCRIBED, expect(peer, S::QUARANTINE_SUBSCRIBED).tag()) << again.stderr_text();
    EXPECT_EQ((std::set<std::string>{id + ".d2", id + ".i2"}), names_in(q)) << again.stderr_text();
    std::string const qdb = lib.path() + "/" + px_config_t::quarantine_db_name + ".db";
    std::string const row = px_sqlite_shell(qdb, "SELECT file_id FROM file WHERE CAST(original_path AS TEXT)='"
                                                     + path + "';");
    ASSERT_FALSE(row.empty()) << "not indexed\n" << again.stderr_text();

    M restore = px_client_message(M::QUARANTINE_OP_REQUEST);
    restore.set_serial(++serial_);
    restore.set_q_op(qm::QENTRY_ACTION_RESTORE);
    restore.set_file_id(std::stoll(row));
    peer.send(restore);
    S const answer = expect(peer, S::QUARANTINE_OP_RESPONSE);
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(path));
    EXPECT_TRUE(names_in(q).empty()) << testing::PrintToString(names_in(q));
    again.signal(SIGTERM);
    EXPECT_EQ(107, again.wait_exit());
}

first_entry_case_t const first_entries[] = {
    {"InAQdirAboveTheFile", "/sub"},
    {"InTheQdirTheMoverMakes", ""},
};
INSTANTIATE_TEST_SUITE_P(Qdir, FirstEntryKilled, testing::ValuesIn(first_entries),
                         [](auto const& info) { return std::string(info.param.name); });

commit_case_t const commit_faults[] = {
    {"ThreatsNoSpace", "threats", "ENOSPC", 125},
    {"ThreatsIoError", "threats", "EIO", 125},
    {"ThreatsReadOnly", "threats", "EROFS", 125},
    {"ThreatsInterrupted", "threats", "EINTR", 0},
    {"QuarantineNoSpace", "quarantine", "ENOSPC", 125},
    {"QuarantineIoError", "quarantine", "EIO", 125},
    {"QuarantineReadOnly", "quarantine", "EROFS", 125},
    {"QuarantineInterrupted", "quarantine", "EINTR", 0},
};
INSTANTIATE_TEST_SUITE_P(Database, CommitFault, testing::ValuesIn(commit_faults),
                         [](auto const& info) { return std::string(info.param.name); });

// A call that never returns (a hung network mount) on the worker that does
// the quarantine's file work: SIGTERM still ends the daemon, within the
// bound it gives such workers, with its normal exit status.
struct stuck_case_t
{
    char const* name;
    // The qdir exists before the request (else the mover makes it).
    bool qdir_made;
    // The request that reaches the qdir's open: a quarantine, or a
    // discovery of the quarantine directories below the file system.
    bool quarantine;
};

void PrintTo(stuck_case_t const& c, std::ostream* os) { *os << c.name; }

class StuckAtShutdown : public fault_fixture_t, public testing::WithParamInterface<stuck_case_t>
{
protected:
    StuckAtShutdown() : fault_fixture_t("open:1:hang:*/" + std::string(px_qdir_name)) {}
};

TEST_P(StuckAtShutdown, SigtermEndsTheDaemonWithItsNormalStatus)
{
    auto const& c = GetParam();
    if (c.qdir_made) {
        ASSERT_EQ(0, ::mkdir(qdir().c_str(), 0700));
    }
    arm(true);
    client->send(c.quarantine ? px_threat_op_message(++serial_, threat, qm::THREAT_OP_QUARANTINE)
                              : discovery_message(fs.path()));
    ASSERT_TRUE(px_eventually([&] { return fired(); })) << daemon.stderr_text();
    daemon.signal(SIGTERM);
    EXPECT_EQ(qm::EC_APP_TERMINATED, daemon.wait_exit(30000)) << daemon.end_text() << "\n" << daemon.stderr_text();
}

stuck_case_t const stuck_calls[] = {
    {"MoverMakingItsQdir", false, true},
    {"QuarantineThreadOpeningTheQdir", true, false},
};
INSTANTIATE_TEST_SUITE_P(HungMount, StuckAtShutdown, testing::ValuesIn(stuck_calls),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
