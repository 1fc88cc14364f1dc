// A daemon that starts while a user holds every inode of var_lib_dir's file
// system: its databases cannot make their write-ahead logs, which is a
// shortage, not a broken file. Requests are refused with the reason, the
// same files are tried again, and once the inodes are free the databases it
// had serve on, their earlier records with them, after a restart too. On a
// small tmpfs, and on an ext4 whose root reserve covers blocks but not
// inodes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/loop_device.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

// Named: the unity build puts this file's names beside other tests' own.
namespace no_inodes {

uid_t const user = 65534;

std::string infected(std::string const& path)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(kelpra_process_t::test_string().c_str(), f);
    std::fclose(f);
    ::chmod(path.c_str(), 0644);
    return path;
}

struct inode_fs_t
{
    char const* type;
    char const* mkfs;  // for a loop device: the command, the device's path after it
};

void PrintTo(inode_fs_t const& fs, std::ostream* out) { *out << fs.type; }

class NoInodesAtStart : public threats_fixture_t, public testing::WithParamInterface<inode_fs_t>
{
protected:
    void SetUp() override
    {
        if (GetParam().mkfs == nullptr) {
            if (::mount("tmpfs", lib.path().c_str(), "tmpfs", 0, "size=8m,nr_inodes=128,mode=0755") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        } else {
            device_ = std::make_unique<loop_device_t>(false, 16 << 20);
            if (!device_->valid())
                GTEST_SKIP() << device_->reason();
            std::string const mkfs = std::string(GetParam().mkfs) + " " + device_->path() + " >/dev/null 2>&1";
            if (std::system(mkfs.c_str()) != 0)
                GTEST_SKIP() << "cannot make a " << GetParam().type << " file system";
            if (::mount(device_->path().c_str(), lib.path().c_str(), GetParam().type, 0, "") != 0)
                GTEST_SKIP() << "cannot mount a " << GetParam().type << " file system: " << std::strerror(errno);
            ::chmod(lib.path().c_str(), 0755);
        }
        mounted_ = true;
        threats_fixture_t::SetUp();
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(lib.path().c_str(), MNT_DETACH);
    }

    std::string user_dir() const { return lib.path() + "/user"; }

    // The user makes empty files in a directory of its own until the file
    // system has no inode left.
    testing::AssertionResult take_every_inode() const
    {
        std::string const dir = user_dir();
        if (::mkdir(dir.c_str(), 0700) != 0 || ::chown(dir.c_str(), user, user) != 0)
            return testing::AssertionFailure() << dir << ": " << std::strerror(errno);
        child_result_t const filled = run_in_child([&] {
            if (::setgid(user) != 0 || ::setuid(user) != 0)
                ::_exit(2);
            for (int i = 0;; ++i) {
                std::string const name = dir + "/" + std::to_string(i);
                int const fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0)
                    ::_exit(errno == ENOSPC ? 0 : 3);
                ::close(fd);
            }
        });
        if (filled.status != 0)
            return testing::AssertionFailure() << "the user's files ended with status " << filled.status;
        return testing::AssertionSuccess();
    }

    // The threat ids of a scan of the tree on `d` by `client`.
    std::map<std::string, std::int64_t> scan_on(pellax_process_t& d, client_peer_t& client)
    {
        scan_inbox_t box;
        std::map<std::string, std::int64_t> ids;
        EXPECT_TRUE(box.subscribe(client, px_subscribe_message(false, true))) << d.stderr_text();
        client.send(px_start_message(++serial_, tree.path()));
        std::uint32_t id = 0;
        EXPECT_TRUE(box.receive_until(client, [&] {
            for (auto const& m : box.messages)
                if (m.tag() == S::START_SCAN_RESPONSE && m.serial() == serial_)
                    id = m.task_id();
            return id != 0;
        })) << d.stderr_text();
        EXPECT_TRUE(px_answer_kp(d, engine->socket_path()));
        EXPECT_TRUE(box.receive_until(client, [&] { return box.has_state(id, px::SCAN_STATE_FINISHING); }))
            << d.stderr_text();
        for (auto const& r : box.reports(id))
            if (r.has_threat_id())
                ids[r.scanreport().object()] = r.threat_id();
        return ids;
    }

    qm::PellaxConfig config() const
    {
        qm::PellaxConfig c = client_config();
        c.set_var_lib_dir(lib.path());
        return c;
    }

    // The databases' files in var_lib_dir: only the plain ones.
    void expect_no_numbered_file() const
    {
        for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name})
            EXPECT_FALSE(boost::filesystem::exists(lib.path() + "/" + name + "_1.db")) << name;
    }

    std::string opened(char const* prefix, char const* name) const
    {
        return std::string("Debug: ") + prefix + "Database opened successfully: \"" + lib.path() + "/" + name +
               ".db\"";
    }

    std::unique_ptr<loop_device_t> device_;
    bool mounted_ = false;
};

TEST_P(NoInodesAtStart, TheDatabasesItHadServeOnOnceTheInodesAreFree)
{
    std::string const a = infected(tree.path() + "/a.com");
    {
        client_peer_t client(socket_path);
        scan_inbox_t box;
        auto const ids = scan(client, box, tree.path());
        ASSERT_EQ(1u, ids.count(a)) << daemon.stderr_text();
        ASSERT_EQ("op=6", op_outcome(client, ++serial_, ids.at(a), qm::THREAT_OP_REPORT));
    }
    daemon.signal(SIGTERM);
    ASSERT_EQ(107, daemon.wait_exit());
    ASSERT_FALSE(boost::filesystem::exists(db() + "-wal")) << "a clean stop leaves no log to reuse";
    ASSERT_TRUE(take_every_inode());

    pellax_process_t again;
    ASSERT_TRUE(again.configure(config()));
    std::string const socket = px_client_socket(again, ::getuid());
    ASSERT_FALSE(socket.empty());
    // The shortage is said, and what asks for the database is told it.
    std::string const refused = "Error: Cannot open sqlite database: \"" + db() + "\", error: ";
    EXPECT_TRUE(px_eventually([&] {
        for (auto const& line : again.stderr_lines())
            if (line.rfind(refused, 0) == 0)
                return line.find("No space left on device") != std::string::npos;
        return false;
    })) << again.stderr_text();
    {
        client_peer_t client(socket);
        S const alarm = ask(client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_ALARM);
        EXPECT_EQ(qm::EC_NOT_READY, alarm.error().code()) << alarm.ShortDebugString();
        EXPECT_EQ(0u, alarm.error().what().find("database " + db() + " cannot be opened now: ")) << alarm.error().what();
        EXPECT_NE(std::string::npos, alarm.error().what().find("No space left on device")) << alarm.error().what();
    }
    // Tried again (every 5 s) on the same file.
    std::string const tried = "Debug: Cannot open sqlite database: \"" + db() + "\"";
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!again.has_line_starting(tried) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(again.has_line_starting(tried)) << again.stderr_text();
    expect_no_numbered_file();

    boost::filesystem::remove_all(user_dir());
    EXPECT_TRUE(again.wait_line(opened("Threats database: ", px_config_t::threats_db_name), 20000))
        << again.stderr_text();
    EXPECT_TRUE(again.wait_line(opened("Quarantine database: ", px_config_t::quarantine_db_name), 20000))
        << again.stderr_text();
    std::string const b = infected(tree.path() + "/b.com");
    {
        client_peer_t client(socket);
        auto const ids = scan_on(again, client);
        ASSERT_EQ(1u, ids.count(b)) << again.stderr_text();
        EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids.at(b), qm::THREAT_OP_REPORT));
    }
    EXPECT_EQ(a + "\n" + b + "\n", sql("SELECT CAST(path AS TEXT) FROM threat ORDER BY path;"));
    again.signal(SIGTERM);
    ASSERT_EQ(107, again.wait_exit());

    // The next start opens the same file, with every record answered done.
    pellax_process_t third;
    ASSERT_TRUE(third.configure(config()));
    EXPECT_TRUE(third.wait_line(opened("Threats database: ", px_config_t::threats_db_name), 20000))
        << third.stderr_text();
    EXPECT_EQ(a + "\n" + b + "\n", sql("SELECT CAST(path AS TEXT) FROM threat ORDER BY path;"));
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    expect_no_numbered_file();
}

INSTANTIATE_TEST_SUITE_P(FileSystems, NoInodesAtStart,
                         testing::Values(inode_fs_t{"tmpfs", nullptr},
                                         // A few inodes; the blocks for root's reserve.
                                         inode_fs_t{"ext4", "mkfs.ext4 -q -F -N 256 -m 5"}),
                         [](testing::TestParamInfo<inode_fs_t> const& info) { return std::string(info.param.type); });

}  // namespace no_inodes
