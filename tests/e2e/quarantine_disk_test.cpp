// Quarantines end to end on file systems set up for each case: what users
// plant where a quarantine directory goes, file systems that are read-only,
// full or the storage monitor's, inode flags, and what a crash left behind
// when the daemon starts. Each case has a tmpfs of its own with
// F = <tmpfs>/sub/a.exe (uid 1000, mode 0755) that a scan registers; the
// test process has a mount namespace of its own, so that no daemon of
// another test looks at these file systems.
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/inode_flags.h"
#include "common/private_mounts.h"
#include "common/read_file.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "quarantine.pb.h"
#include "quarantine/quarantine_samples.h"
#include "scan/px_quarantine_path.h"

namespace fs = boost::filesystem;

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;

// What an object is, to tell whether anything touched it: type and mode,
// owner, and a file's bytes, a directory's names or a link's target.
std::string fingerprint(std::string const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    std::ostringstream out;
    out << std::oct << st.st_mode << std::dec << " uid " << st.st_uid << ": ";
    if (S_ISLNK(st.st_mode))
        out << fs::read_symlink(path).string();
    else if (S_ISDIR(st.st_mode))
        out << testing::PrintToString(px_names_in(path));
    else
        out << read_file_or_empty(path);
    return out.str();
}

// Every path below `root`, relative to it, with its fingerprint.
std::vector<std::string> tree_of(std::string const& root)
{
    std::vector<std::string> out;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        out.push_back(it->path().string().substr(root.size()) + " " + fingerprint(it->path().string()));
    std::sort(out.begin(), out.end());
    return out;
}

// What `find <root> -path '*/<qdir>/*' -perm /077` prints: anything in a
// qdir that group or others may use.
std::string open_to_others(std::string const& root)
{
    return run_program("/usr/bin/find", {"find", root, "-path", "*/" + std::string(px_qdir_name) + "/*", "-perm",
                                         "/077"},
                       {"PATH=/usr/bin:/bin"})
        .out;
}

void make_dir(std::string const& path, std::uint32_t uid, mode_t mode)
{
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), uid, uid));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

void make_file(std::string const& path, std::string const& content, std::uint32_t uid, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(0, ::chown(path.c_str(), uid, uid)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

// A tmpfs of its own holding F.
struct site_t
{
    explicit site_t(std::string const& options = "size=4m") : fs(options)
    {
        if (!fs.valid())
            return;
        ::chmod(root().c_str(), 0755);
        make_dir(root() + "/sub", 0, 0755);
        make_file(file, kelpra_process_t::test_string(), user, 0755);
    }

    std::string const& root() const { return fs.path(); }
    // The qdir at the mount point.
    std::string qdir() const { return root() + "/" + px_qdir_name; }

    tmpfs_mount_t fs;
    std::string const file = fs.path() + "/sub/a.exe";
};

class QuarantineDisk : public threats_fixture_t
{
protected:
    static void SetUpTestSuite() { px_private_mounts(); }

    void SetUp() override
    {
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        threats_fixture_t::SetUp();
    }

    // Scans the site on a client of its own, lets `arrange` change the site,
    // then asks for QUARANTINE of F; the answer.
    S quarantine(site_t& site, std::function<void()> const& arrange = {})
    {
        client_peer_t client(socket_path);
        scan_inbox_t box;
        auto ids = scan(client, box, site.root());
        EXPECT_EQ(1u, ids.count(site.file)) << daemon.stderr_text();
        if (arrange)
            arrange();
        return ask(client, px_threat_op_message(++serial_, ids[site.file], qm::THREAT_OP_QUARANTINE),
                   S::THREATS_OP_RESPONSE);
    }

    // "error_code|error_what|neutralized" of the quarantine event of the
    // threat at `path`, once it is stored ("" when it never is).
    std::string quarantine_row(std::string const& path) const
    {
        std::string const query = "SELECT h.error_code, h.error_what, IFNULL(h.neutralized, 0) FROM history h, "
                                  "threat t WHERE h.threat_id = t.threat_id AND h.event = 3 AND "
                                  "CAST(t.path AS TEXT) = '" + path + "';";
        std::string row;
        px_eventually([&] { return !(row = sql(query)).empty(); });
        return row;
    }

    // The entry in `qdir` that holds the file whose stat was `before`: its
    // id, or "" (with the failure) when the qdir's entry names are any
    // others.
    std::string entry_in(std::string const& qdir, struct stat const& before) const
    {
        std::set<std::string> names;
        for (auto const& name : px_names_in(qdir))
            if (px_is_entry_id(name.substr(0, name.find('.'))))
                names.insert(name);
        if (names.size() != 2u) {
            ADD_FAILURE() << qdir << " holds " << testing::PrintToString(names);
            return "";
        }
        std::string const id = names.begin()->substr(0, names.begin()->find('.'));
        EXPECT_EQ((std::set<std::string>{id + ".d2", id + ".i2"}), names);
        EXPECT_EQ(before.st_ino, px_lstat_of(qdir + "/" + id + ".d2").st_ino);
        struct stat const q = px_lstat_of(qdir);
        EXPECT_EQ(S_IFDIR | 0700u, q.st_mode);
        EXPECT_EQ(0u, q.st_uid);
        return id;
    }
};

} // namespace

// Below the mount point an unacceptable qdir is passed over (the entry goes
// to the mount point's); at the mount point, where the qdir must be made,
// it is renamed aside. Either way nothing is written into it.
TEST_F(QuarantineDisk, APlantedQdirIsUsedOnlyWhenItIsRootsOwnAndNeverWrittenIntoOtherwise)
{
    using plant_t = std::function<void(std::string const& planted, std::string const& root)>;
    auto const directory = [](std::uint32_t uid, mode_t mode) -> plant_t {
        return [uid, mode](std::string const& planted, std::string const&) {
            make_dir(planted, uid, mode);
            make_file(planted + "/mine", "kept", uid, 0600);
        };
    };
    plant_t const link_to_root_only = [](std::string const& planted, std::string const& root) {
        make_dir(root + "/root-only", 0, 0700);
        ASSERT_EQ(0, ::symlink((root + "/root-only").c_str(), planted.c_str()));
    };
    plant_t const regular_file = [](std::string const& planted, std::string const&) {
        make_file(planted, "a user's file", user, 0644);
    };
    // On a sticky 1777 file system the user takes the qdir's name and every
    // name a time-stamped set-aside could have for the next 300 seconds;
    // F is root's.
    plant_t const squatted_names = [directory](std::string const& planted, std::string const& root) {
        ASSERT_EQ(0, ::chmod(root.c_str(), 01777));
        ASSERT_EQ(0, ::chown((root + "/sub/a.exe").c_str(), 0, 0));
        directory(user, 0755)(planted, root);
        long long const now = std::time(nullptr);
        for (long long t = now; t <= now + 300; ++t)
            make_dir(planted + ".bad-" + std::to_string(t), user, 0755);
    };
    enum class fate_t { used, passed_over, renamed_aside };
    struct case_t
    {
        char const* name;
        bool at_mount_point;  // else in sub/, between F and the mount point
        plant_t plant;
        fate_t fate;
    } const cases[] = {
        {"user-owned 0777", false, directory(user, 0777), fate_t::passed_over},
        {"user-owned 0700", false, directory(user, 0700), fate_t::passed_over},
        {"root-owned 0755", false, directory(0, 0755), fate_t::passed_over},
        {"link to a root-only directory", false, link_to_root_only, fate_t::passed_over},
        {"root-owned 0700", false, directory(0, 0700), fate_t::used},
        {"regular file at the mount point", true, regular_file, fate_t::renamed_aside},
        {"user-owned 0777 at the mount point", true, directory(user, 0777), fate_t::renamed_aside},
        {"link at the mount point", true, link_to_root_only, fate_t::renamed_aside},
        {"squatted names at a sticky mount point", true, squatted_names, fate_t::renamed_aside},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        site_t site;
        if (!site.fs.valid())
            GTEST_SKIP() << site.fs.reason();
        std::string const planted = c.at_mount_point ? site.qdir() : site.root() + "/sub/" + px_qdir_name;
        c.plant(planted, site.root());
        // What was there before, in a used qdir the content.
        std::string const watched = c.fate == fate_t::used ? planted + "/mine" : planted;
        std::string const was = fingerprint(watched);
        struct stat const before = px_lstat_of(site.file);
        // Names a set-aside might have that are taken already.
        std::string const aside_prefix = std::string(px_qdir_name) + ".bad-";
        std::map<std::string, std::string> taken;
        for (auto const& name : px_names_in(site.root()))
            if (name.rfind(aside_prefix, 0) == 0)
                taken[name] = fingerprint(site.root() + "/" + name);

        S const answer = quarantine(site);
        EXPECT_EQ("op=2", px_op_outcome(answer)) << answer.ShortDebugString() << daemon.stderr_text();
        EXPECT_FALSE(fs::exists(fs::symlink_status(site.file)));
        EXPECT_FALSE(entry_in(c.fate == fate_t::used ? planted : site.qdir(), before).empty());
        EXPECT_EQ("", open_to_others(site.root()));
        EXPECT_TRUE(px_names_in(site.root() + "/root-only").empty()) << "never written through the link";

        switch (c.fate) {
        case fate_t::used:
            EXPECT_EQ(was, fingerprint(watched));
            EXPECT_FALSE(fs::exists(site.qdir()));
            EXPECT_TRUE(daemon.has_line("Debug: Quarantine: found existing \"" + planted + "\""));
            break;
        case fate_t::passed_over:
            EXPECT_EQ(was, fingerprint(planted));
            EXPECT_TRUE(daemon.has_line("Warning: Quarantine: passed over \"" + planted + "\""));
            break;
        case fate_t::renamed_aside: {
            std::string aside;
            for (auto const& name : px_names_in(site.root()))
                if (name.rfind(aside_prefix, 0) == 0 && !taken.count(name))
                    aside = site.root() + "/" + name;
            ASSERT_FALSE(aside.empty()) << testing::PrintToString(px_names_in(site.root()));
            EXPECT_EQ(was, fingerprint(aside)) << "kept as it was";
            EXPECT_TRUE(daemon.has_line("Warning: Quarantine: not a quarantine directory, renamed aside: \"" + planted
                                        + "\" to \"" + aside + "\""))
                << daemon.stderr_text();
            break;
        }
        }
        for (auto const& [name, print] : taken)
            EXPECT_EQ(print, fingerprint(site.root() + "/" + name)) << name << " left as it was";
    }
}

// The mover's failure reaches the client as the answer's error, the history
// as the quarantine event's code and text, and the log; F and the file
// system stay as they were.
TEST_F(QuarantineDisk, AQuarantineThatCannotBeMadeLeavesEverythingAndSaysWhy)
{
    auto const fill = [](site_t& site) {
        std::ofstream filler(site.root() + "/filler", std::ios::binary);
        std::string const block(4096, 'x');
        while (filler << block)
            filler.flush();
    };
    auto const lorvik_qdir = [](site_t& site) {
        make_dir(site.qdir(), 0, 0700);
        make_file(site.qdir() + "/LORVIK", "", 0, 0600);
    };
    struct case_t
    {
        char const* name;
        std::function<void(site_t&)> before_scan;
        std::function<void(site_t&)> after_scan;
        int code;             // the answer's and the quarantine event's
        std::string what;     // the answer's
        std::string text;     // the event's and the Error line's: the mover's error
        std::string warning;  // start of the mover's Warning
    } const cases[] = {
        {"read-only", {}, [](site_t& site) { ASSERT_TRUE(site.fs.remount_read_only()); }, 28,
         "Read-only file system", "Read-only file system", "Warning: Quarantine: mkdir: Read-only file system"},
        {"full", [](site_t& site) { make_dir(site.qdir(), 0, 0700); }, fill, 125, "No space left on device",
         "No space left on device", "Warning: Quarantine: nb_write: No space left on device"},
        {"the storage monitor's", lorvik_qdir, {}, 125, "LORVIK quarantine directory", "LORVIK quarantine directory",
         "Warning: Quarantine: LORVIK quarantine directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        site_t site("size=1m");
        if (!site.fs.valid())
            GTEST_SKIP() << site.fs.reason();
        if (c.before_scan)
            c.before_scan(site);
        struct stat const before = px_lstat_of(site.file);
        std::vector<std::string> tree;
        S const answer = quarantine(site, [&] {
            if (c.after_scan)
                c.after_scan(site);
            tree = tree_of(site.root());
        });

        EXPECT_EQ("op=2 error=" + std::to_string(c.code), px_op_outcome(answer)) << answer.ShortDebugString();
        EXPECT_EQ(c.what, answer.error().what());
        EXPECT_EQ(before.st_ino, px_lstat_of(site.file).st_ino);
        EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(site.file));
        EXPECT_EQ(tree, tree_of(site.root())) << "nothing new, nothing gone";
        EXPECT_EQ(std::to_string(c.code) + "|" + c.text + "|0\n", quarantine_row(site.file));
        EXPECT_TRUE(daemon.has_line("Error: Quarantine failed: " + c.text + ": \"" + site.file + "\""))
            << daemon.stderr_text();
        EXPECT_TRUE(daemon.has_line_starting(c.warning)) << daemon.stderr_text();
    }
}

// Immutable F in an append-only directory: the flags are lifted for the
// move and come back on the data file and the directory.
TEST_F(QuarantineDisk, InodeFlagsAreLiftedForTheMoveAndKept)
{
    site_t site;
    if (!site.fs.valid())
        GTEST_SKIP() << site.fs.reason();
    std::string const sub = site.root() + "/sub";
    int const sub_flags = px_flags_of(sub);
    if (sub_flags < 0 || !px_set_flags_of(sub, sub_flags | FS_APPEND_FL))
        GTEST_SKIP() << "tmpfs keeps no settable inode flags on this kernel";
    struct stat const before = px_lstat_of(site.file);

    S const answer = quarantine(site, [&] {
        ASSERT_TRUE(px_set_flags_of(site.file, px_flags_of(site.file) | FS_IMMUTABLE_FL));
    });
    EXPECT_EQ("op=2", px_op_outcome(answer)) << answer.ShortDebugString() << daemon.stderr_text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(site.file)));
    std::string const id = entry_in(site.qdir(), before);
    ASSERT_FALSE(id.empty());
    std::string const data = site.qdir() + "/" + id + ".d2";
    // They come back on the mover's worker once the answer is out.
    EXPECT_TRUE(px_eventually([&] { return (px_flags_of(data) & FS_IMMUTABLE_FL) != 0; }));
    EXPECT_TRUE(px_eventually([&] { return (px_flags_of(sub) & FS_APPEND_FL) != 0; }));
    EXPECT_EQ(S_IFREG | 0600u, px_lstat_of(data).st_mode);
    EXPECT_TRUE(daemon.has_line("Notice: Quarantined: \"" + site.file + "\""));
}

namespace {

// What a crash left in the qdir at the mount point, one entry id each.
struct leftover_t
{
    char const* name;
    std::string id;
    bool data, info, temporary;
    bool entry_after;  // a complete entry after the start, else none of its names
    char const* line;  // the recovery's Info line about it, if any
} const leftovers[] = {
    {"data file and info temporary", "5eed0000-0000-4000-8000-0000000000e1", true, false, true, true,
     "completed \"%q/%i.i2\""},
    {"lone info temporary", "5eed0000-0000-4000-8000-0000000000e2", false, false, true, false,
     "removed \"%q/%i.i2~\""},
    {"stale temporary beside a complete entry", "5eed0000-0000-4000-8000-0000000000e3", true, true, true, true,
     "removed \"%q/%i.i2~\""},
    {"complete entry", "5eed0000-0000-4000-8000-0000000000e4", true, true, false, true, ""},
};

// The recovery's Info line about `l` in `qdir`.
std::string recovery_line(leftover_t const& l, std::string const& qdir)
{
    std::string line = std::string("Info: Quarantine recovery: ") + l.line;
    line.replace(line.find("%q"), 2, qdir);
    line.replace(line.find("%i"), 2, l.id);
    return line;
}

class QuarantineAtStart : public QuarantineDisk
{
protected:
    // Plants the leftovers before the daemon gets its first configuration.
    void SetUp() override
    {
        if (!site.fs.valid())
            GTEST_SKIP() << site.fs.reason();
        make_dir(site.qdir(), 0, 0700);
        for (auto const& l : leftovers)
            plant(l);
        QuarantineDisk::SetUp();
    }

    // A data file without its info file is still the user's file with its
    // mode, as right after the move; the temporary differs from the info
    // file in its creation time.
    void plant(leftover_t const& l)
    {
        std::string const data = site.qdir() + "/" + l.id + ".d2";
        make_file(data, "bytes of " + l.id, user, l.info ? 0600 : 0644);
        struct stat const st = px_lstat_of(data);
        qm::QEntry e = px_sample_qentry(l.id);
        e.set_restore_path("../" + l.id + ".exe");
        e.mutable_report()->set_object(site.root() + "/" + l.id + ".exe");
        e.mutable_stat()->set_dev(st.st_dev);
        e.mutable_stat()->set_ino(st.st_ino);
        e.mutable_stat()->set_uid(user);
        e.mutable_stat()->set_gid(user);
        e.mutable_stat()->set_mode(S_IFREG | 0644);
        e.mutable_stat()->set_size(st.st_size);
        if (l.info)
            make_file(info_of(l), e.SerializeAsString(), 0, 0600);
        e.set_creation_time(e.creation_time() + 1);
        if (l.temporary)
            make_file(info_of(l) + "~", e.SerializeAsString(), 0, 0600);
        record[l.id] = read_file_or_empty(info_of(l) + (l.info ? "" : "~"));
        if (!l.data)
            ::unlink(data.c_str());
    }

    std::string info_of(leftover_t const& l) const { return site.qdir() + "/" + l.id + ".i2"; }

    std::string quarantine_db() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }

    site_t site;
    // The record each complete entry should have: its info file, else its
    // temporary.
    std::map<std::string, std::string> record;
};

} // namespace

TEST_F(QuarantineAtStart, WhatACrashLeftIsCompletedOrRemovedAtStartAndTheEntriesServe)
{
    for (auto const& l : leftovers) {
        if (*l.line) {
            ASSERT_TRUE(daemon.wait_line(recovery_line(l, site.qdir()))) << l.name << "\n" << daemon.stderr_text();
        }
    }

    std::string indexed;
    for (auto const& l : leftovers) {
        SCOPED_TRACE(l.name);
        auto const names = px_names_in(site.qdir());
        EXPECT_EQ(0u, names.count(l.id + ".i2~"));
        EXPECT_EQ(l.entry_after, names.count(l.id + ".d2") == 1 && names.count(l.id + ".i2") == 1);
        EXPECT_EQ(l.entry_after || l.data, names.count(l.id + ".d2") == 1);
        if (!l.entry_after)
            continue;
        indexed += l.id + "\n";
        EXPECT_EQ(record[l.id], read_file_or_empty(info_of(l))) << "the entry's own record";
        struct stat const info = px_lstat_of(info_of(l));
        EXPECT_EQ(S_IFREG | 0600u, info.st_mode);
        EXPECT_EQ(0u, info.st_uid);
        struct stat const data = px_lstat_of(site.qdir() + "/" + l.id + ".d2");
        EXPECT_EQ(user, data.st_uid);
        EXPECT_EQ(S_IFREG | 0600u, data.st_mode);
    }
    EXPECT_EQ("", open_to_others(site.root()));

    // Over the wire: the entries are indexed, and the completed one restores.
    client_peer_t client(socket_path);
    M m;
    m.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
    ASSERT_EQ(S::QUARANTINE_SUBSCRIBED, ask(client, m, S::QUARANTINE_SUBSCRIBED).tag());
    m.set_tag(M::DISCOVERY_QUARANTINE_REQUEST);
    m.add_qpath(site.root());
    S const discovered = ask(client, m, S::DISCOVERY_QUARANTINE_RESPONSE);
    EXPECT_FALSE(discovered.has_error()) << discovered.ShortDebugString();
    EXPECT_EQ(indexed, px_sqlite_shell(quarantine_db(), "SELECT CAST(uuid AS TEXT) FROM file WHERE CAST(uuid AS "
                                                        "TEXT) LIKE '5eed0000-%' ORDER BY uuid;"));
    std::string const file_id = px_sqlite_shell(
        quarantine_db(), "SELECT file_id FROM file WHERE CAST(uuid AS TEXT) = '" + leftovers[0].id + "';");
    ASSERT_FALSE(file_id.empty());

    M restore;
    restore.set_tag(M::QUARANTINE_OP_REQUEST);
    restore.set_serial(++serial_);
    restore.set_q_op(qm::QENTRY_ACTION_RESTORE);
    restore.set_file_id(std::stoll(file_id));
    S const restored = ask(client, restore, S::QUARANTINE_OP_RESPONSE);
    EXPECT_FALSE(restored.has_error()) << restored.ShortDebugString() << daemon.stderr_text();
    EXPECT_EQ(qm::QENTRY_ACTION_RESTORE, restored.q_op());
    std::string const back = site.root() + "/" + leftovers[0].id + ".exe";
    EXPECT_EQ("bytes of " + leftovers[0].id, read_file_or_empty(back));
    EXPECT_EQ(S_IFREG | 0644u, px_lstat_of(back).st_mode);
    EXPECT_EQ(user, px_lstat_of(back).st_uid);
}
