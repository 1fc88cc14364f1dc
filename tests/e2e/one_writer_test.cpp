// Only the daemon writes its databases while it has them open. A user who
// toggles a shared lock on the wal-index's write byte lets no other writer
// (root's sqlite3) in while the daemon writes: every REPORT answered done and
// every statement the other writer saw succeed is in a whole database. A
// second daemon started on the same var_lib_dir is refused at once, touching
// nothing, and the first one serves on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/infected_file.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/user_lock.h"
#include "core/px_config.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

// Named: the unity build puts this file's names beside other tests' own.
namespace one_writer {

uid_t const user = 65534;

// A user (read-only descriptor, classic record locks) that takes a shared
// lock on byte 120 of a wal-index and lets it go, 1 ms held and 1 ms not,
// until the object goes.
class toggler_t
{
public:
    explicit toggler_t(std::string const& shm)
        : process_(
              [shm](int report) {
                  int const fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd < 0)
                      ::_exit(127);
                  bool told = false;
                  for (;;) {
                      struct flock lock{};
                      lock.l_type = F_RDLCK;
                      lock.l_whence = SEEK_SET;
                      lock.l_start = 120;
                      lock.l_len = 1;
                      if (::fcntl(fd, F_SETLK, &lock) == 0 && !told) {
                          user_process_t::tell(report, 'y');
                          told = true;
                      }
                      ::usleep(1000);
                      lock.l_type = F_UNLCK;
                      ::fcntl(fd, F_SETLK, &lock);
                      ::usleep(1000);
                  }
              },
              user),
          toggling_(process_.told('y'))
    {
    }

    bool toggling() const { return toggling_; }

private:
    user_process_t process_;
    bool toggling_;
};

// Root's sqlite3 shell writing the database: each statement given is an
// insert of a number, followed by a query that prints the number once it is
// in; what it printed is what it saw succeed.
class root_writer_t
{
public:
    root_writer_t(std::string const& db, std::string const& out)
        : out_(out),
          shell_(::popen(("/usr/bin/sqlite3 -batch '" + db + "' > '" + out + "' 2>/dev/null").c_str(), "w"))
    {
        if (shell_)
            std::fputs(".timeout 20000\nCREATE TABLE IF NOT EXISTS root_note (n INTEGER);\n", shell_);
    }
    ~root_writer_t() { end(); }
    root_writer_t(root_writer_t const&) = delete;
    root_writer_t& operator=(root_writer_t const&) = delete;

    bool valid() const { return shell_ != nullptr; }

    void insert(int n)
    {
        std::string const s = std::to_string(n);
        std::fputs(("INSERT INTO root_note VALUES (" + s + "); SELECT n FROM root_note WHERE n=" + s + ";\n").c_str(),
                   shell_);
        std::fflush(shell_);
    }

    // Ends the shell; the numbers it saw written.
    std::set<std::string> end()
    {
        if (shell_) {
            std::fputs(".quit\n", shell_);
            ::pclose(shell_);
            shell_ = nullptr;
        }
        std::set<std::string> seen;
        for (auto const& line : px_split_lines(read_file_or_empty(out_)))
            if (!line.empty())
                seen.insert(line);
        return seen;
    }

private:
    std::string out_;
    FILE* shell_;
};

class OneWriter : public threats_fixture_t
{
protected:
    void SetUp() override
    {
        // Readable by every user, as the README has it.
        ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        threats_fixture_t::SetUp();
    }
};

TEST_F(OneWriter, AUsersToggledLockOnTheWriteByteLetsNoOtherWriterInWhileTheDaemonWrites)
{
    int const rounds = 12;
    int const burst = 10;
    std::vector<std::string> paths;
    for (int i = 0; i < rounds * burst; ++i)
        paths.push_back(write_infected_file(tree.path() + "/t" + std::to_string(i) + ".com"));
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();

    toggler_t toggler(db() + "-shm");
    ASSERT_TRUE(toggler.toggling());
    root_writer_t writer(db(), daemon.dir() + "/root-writer.out");
    ASSERT_TRUE(writer.valid());
    int n = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < burst; ++i)
            client.send(px_threat_op_message(++serial_, ids.at(paths[round * burst + i]), qm::THREAT_OP_REPORT));
        for (int i = 0; i < 4 * burst; ++i)
            writer.insert(++n);
        for (int i = 0; i < burst; ++i) {
            S const answer = expect(client, S::THREATS_OP_RESPONSE, 30000);
            ASSERT_EQ(S::THREATS_OP_RESPONSE, answer.tag()) << "the daemon " << daemon.end_text();
            EXPECT_EQ("op=6", px_op_outcome(answer)) << answer.ShortDebugString();
        }
    }
    std::set<std::string> const seen = writer.end();
    EXPECT_FALSE(seen.empty()) << "root's writer wrote meanwhile";

    EXPECT_TRUE(daemon.running()) << daemon.end_text();
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    EXPECT_EQ(static_cast<int>(paths.size()), count("SELECT COUNT(*) FROM threat;"));
    std::set<std::string> in_db;
    for (auto const& line : px_split_lines(sql("SELECT n FROM root_note;")))
        if (!line.empty())
            in_db.insert(line);
    EXPECT_EQ(seen, in_db);
}

// The names in var_lib_dir.
std::set<std::string> names_of(std::string const& dir)
{
    std::set<std::string> names;
    for (auto const& e : boost::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST_F(OneWriter, ASecondDaemonOnTheSameVarLibDirIsRefusedAtOnceTouchingNothing)
{
    std::string const a = write_infected_file(tree.path() + "/a.com");
    std::string const b = write_infected_file(tree.path() + "/b.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(2u, ids.size()) << daemon.stderr_text();
    EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids.at(a), qm::THREAT_OP_REPORT));
    ASSERT_TRUE(daemon.wait_line("Debug: Quarantine database: Database opened successfully: \"" + lib.path() + "/" +
                                     px_config_t::quarantine_db_name + ".db\"",
                                 15000))
        << daemon.stderr_text();
    auto const before = names_of(lib.path());

    pellax_process_t second;
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    second.configure(config);
    EXPECT_EQ(102, second.wait_exit()) << second.stderr_text();
    EXPECT_TRUE(second.has_line_starting("Error: var_lib_dir \"" + lib.path() +
                                         "\" is in use by another daemon: process " + std::to_string(daemon.pid()) +
                                         " holds " + lib.path() + "/"))
        << second.stderr_text();
    EXPECT_EQ(before, names_of(lib.path())) << "made nothing";
    EXPECT_EQ(std::to_string(daemon.pid()) + "\n", read_file_or_empty(lib.path() + "/com.quelm.pellax.lock"));
    for (char const* opened : {"Database opened", "Cannot open"})
        EXPECT_EQ(std::string::npos, second.stderr_text().find(opened)) << "opened no database";

    EXPECT_TRUE(daemon.running()) << daemon.end_text();
    EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids.at(b), qm::THREAT_OP_REPORT));
    EXPECT_EQ(a + "\n" + b + "\n", sql("SELECT CAST(path AS TEXT) FROM threat ORDER BY 1;"));
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
}

}  // namespace one_writer
