// What root refuses a user as the kernel would refuse that user: a file or
// directory with the immutable or append-only flag (no flag is ever lifted
// for such a request, which a poller checks all along), and another user's
// file reached through a hard link. Root's own requests still lift the
// flags of the checked file for the move and set them again.
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/infected_file.h"
#include "common/inode_flags.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "common/tmpfs_threats_fixture.h"

using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;
int const both = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Reads the flags of its paths over and over until destroyed; `lost`
// tells whether any of them was ever seen without its flag.
class flag_poller_t
{
public:
    explicit flag_poller_t(std::vector<std::pair<std::string, int>> watched)
        : watched_(std::move(watched)), thread_([this] { run(); })
    {
    }
    ~flag_poller_t()
    {
        stop_ = true;
        thread_.join();
    }
    std::string lost() const
    {
        std::string const* p = lost_.load();
        return p ? *p : std::string();
    }

private:
    void run()
    {
        while (!stop_) {
            for (auto const& w : watched_)
                if ((px_flags_of(w.first) & w.second) != w.second && !lost_.load())
                    lost_ = &w.first;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::vector<std::pair<std::string, int>> const watched_;
    std::atomic<std::string const*> lost_{nullptr};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Everything on a tmpfs of the test's own: root's quarantine goes to a qdir
// at its mount point, never to one of the host's.
class UserRefusals : public tmpfs_threats_fixture_t
{
protected:
    // A file holding the test string, of `owner`, 0644.
    std::string infected(std::string const& path, uid_t owner) const
    {
        write_infected_file(path);
        ::chown(path.c_str(), owner, owner);
        return path;
    }

    std::string user_dir(std::string const& name) const
    {
        std::string const dir = fs.path() + "/" + name;
        ::mkdir(dir.c_str(), 0755);
        ::chown(dir.c_str(), user, user);
        return dir;
    }

    // Scans `dir` on a client of `socket`, stores the threat at `path`
    // (REPORT) and returns its stored id.
    std::int64_t stored_threat(std::string const& socket, std::string const& dir, std::string const& path)
    {
        client_peer_t client(socket);
        scan_inbox_t box;
        auto ids = scan(client, box, dir);
        EXPECT_EQ(1u, ids.count(path)) << daemon.stderr_text();
        EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids[path], qm::THREAT_OP_REPORT));
        std::string const like = "CAST(path AS TEXT)='" + path + "'";
        EXPECT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat WHERE " + like + ";") == 1; }));
        return count("SELECT threat_id FROM threat WHERE " + like + ";");
    }
};

// Puts a sysctl back whatever the test does.
class sysctl_guard_t
{
public:
    sysctl_guard_t(std::string path, std::string const& value) : path_(std::move(path)), old_(read_file_or_empty(path_))
    {
        std::ofstream(path_) << value;
    }
    ~sysctl_guard_t() { std::ofstream(path_) << old_; }
    bool set_to(std::string const& value) const { return read_file_or_empty(path_) == value + "\n"; }
    bool readable() const { return !old_.empty(); }

private:
    std::string const path_;
    std::string const old_;
};

} // namespace

TEST_F(UserRefusals, AUserNeverHasAnInodeFlagLiftedAndRootsOwnQuarantineSetsItAgain)
{
    std::string const root_dir = fs.path() + "/root-a";
    ASSERT_EQ(0, ::mkdir(root_dir.c_str(), 0755));
    std::string const roots = infected(root_dir + "/r.com", 0);
    std::string const roots_linked = infected(root_dir + "/h.com", 0);
    std::string const swapped_dir = user_dir("swapped");
    std::string const swapped = infected(swapped_dir + "/s.com", user);
    std::string const linked_dir = user_dir("linked");
    std::string const linked = linked_dir + "/h.com";
    ASSERT_EQ(0, ::link(roots_linked.c_str(), linked.c_str()));
    std::string const own_dir = user_dir("own");
    std::string const own = infected(own_dir + "/o.com", user);
    std::string const quarantined_dir = fs.path() + "/root-q";
    ASSERT_EQ(0, ::mkdir(quarantined_dir.c_str(), 0755));
    std::string const quarantined = infected(quarantined_dir + "/q.com", 0);

    int const plain = px_flags_of(roots);
    if (plain < 0 || !px_set_flags_of(roots, plain | FS_IMMUTABLE_FL))
        GTEST_SKIP() << "the file system of " << fs.path() << " keeps no settable inode flags";
    struct flagged_t
    {
        std::string path;
        int flag;
    };
    std::vector<flagged_t> const flagged{{roots_linked, FS_IMMUTABLE_FL},
                                         {root_dir, FS_APPEND_FL},
                                         {own, FS_IMMUTABLE_FL},
                                         {quarantined, FS_IMMUTABLE_FL}};

    // The threats are stored before the flags are set and the swap is made.
    std::string const user_socket = client_socket(user);
    std::int64_t const swapped_id = stored_threat(user_socket, swapped_dir, swapped);
    std::int64_t const linked_id = stored_threat(user_socket, linked_dir, linked);
    std::int64_t const own_id = stored_threat(user_socket, own_dir, own);
    std::int64_t const quarantined_id = stored_threat(socket_path, quarantined_dir, quarantined);
    client_peer_t client(user_socket);
    client_peer_t root(socket_path);
    ASSERT_FALSE(HasFailure());
    for (auto const& f : flagged)
        ASSERT_TRUE(px_set_flags_of(f.path, px_flags_of(f.path) | f.flag)) << f.path;
    // Whatever fails below, the scratch tree can be removed.
    struct unflag_t
    {
        std::vector<flagged_t> const& files;
        std::string roots;
        ~unflag_t()
        {
            for (auto const& f : files)
                px_set_flags_of(f.path, px_flags_of(f.path) & ~both);
            px_set_flags_of(roots, px_flags_of(roots) & ~both);
        }
    } const unflag{flagged, roots};
    ASSERT_EQ(0, ::unlink(swapped.c_str()));
    ASSERT_EQ(0, ::symlink(roots.c_str(), swapped.c_str()));

    struct case_t
    {
        char const* name;
        std::int64_t id;
        int error;
    } const cases[] = {
        {"a link swapped in for the user's file, to root's +i file in a +a directory", swapped_id,
         qm::EC_PERMISSION_DENIED},
        {"the user's hard link to root's +i file in a +a directory", linked_id, qm::EC_PERMISSION_DENIED},
        {"the user's own +i file", own_id, qm::EC_PERMISSION_DENIED},
    };
    {
        flag_poller_t const poller(
            {{roots, FS_IMMUTABLE_FL}, {roots_linked, FS_IMMUTABLE_FL}, {root_dir, FS_APPEND_FL}, {own, FS_IMMUTABLE_FL}});
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            for (qm::ThreatOp op : {qm::THREAT_OP_QUARANTINE, qm::THREAT_OP_DELETE}) {
                EXPECT_EQ("op=" + std::to_string(op) + " error=" + std::to_string(c.error),
                          op_outcome(client, ++serial_, c.id, op))
                    << daemon.stderr_text();
            }
        }
        EXPECT_EQ("", poller.lost()) << "a flag was lifted for the user";
    }
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(roots));
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(linked));
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(own));

    // Root's own +i file goes into quarantine; the flag is back on the data
    // file.
    struct stat before {};
    ASSERT_EQ(0, ::lstat(quarantined.c_str(), &before));
    EXPECT_EQ("op=" + std::to_string(qm::THREAT_OP_QUARANTINE),
              op_outcome(root, ++serial_, quarantined_id, qm::THREAT_OP_QUARANTINE))
        << daemon.stderr_text();
    EXPECT_NE(0, ::access(quarantined.c_str(), F_OK));
    std::string qdir;
    for (auto const& line : daemon.stderr_lines()) {
        std::string const head = "Debug: Using quarantine: \"";
        if (line.compare(0, head.size(), head) == 0)
            qdir = line.substr(head.size(), line.size() - head.size() - 1);
    }
    ASSERT_FALSE(qdir.empty()) << daemon.stderr_text();
    bool flagged_data = false;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(qdir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string const path = it->path().string();
        struct stat st {};
        if (it->path().extension() == ".d2" && ::lstat(path.c_str(), &st) == 0 && st.st_ino == before.st_ino) {
            int const flags = px_flags_of(path);
            flagged_data = flags >= 0 && (flags & FS_IMMUTABLE_FL) != 0;
            px_set_flags_of(path, flags & ~both);
        }
    }
    EXPECT_TRUE(flagged_data) << "the data file keeps its flag";
}

TEST_F(UserRefusals, AUsersHardLinkToRootsFileIsNotQuarantined)
{
    sysctl_guard_t const links("/proc/sys/fs/protected_hardlinks", "0");
    if (!links.readable() || !links.set_to("0"))
        GTEST_SKIP() << "fs.protected_hardlinks cannot be set here";
    std::string const roots = infected(fs.path() + "/r.com", 0);
    std::string const dir = user_dir("links");
    std::string const link = dir + "/r.com";
    // The user makes the link itself, as the kernel now lets it.
    child_result_t const made = run_in_child([&] {
        if (::setgid(user) != 0 || ::setuid(user) != 0 || ::link(roots.c_str(), link.c_str()) != 0)
            ::_exit(1);
    });
    ASSERT_EQ(0, made.status) << made.err;

    client_peer_t client(client_socket(user));
    scan_inbox_t box;
    auto ids = scan(client, box, dir);
    ASSERT_EQ(1u, ids.count(link)) << daemon.stderr_text();
    EXPECT_EQ("op=" + std::to_string(qm::THREAT_OP_QUARANTINE) + " error=" + std::to_string(qm::EC_PERMISSION_DENIED),
              op_outcome(client, ++serial_, ids[link], qm::THREAT_OP_QUARANTINE))
        << daemon.stderr_text();
    struct stat st {};
    ASSERT_EQ(0, ::lstat(roots.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(2u, st.st_nlink) << "root's file keeps its name, the link stays";
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(roots));
}
