// The daemon killed (SIGKILL) at random moments of a mixed load: stand-in
// clients scan a tree of infected files on a tmpfs of the test's own and
// report or quarantine every threat found, subscribers follow the threats
// and the quarantine, and entries are restored by their file ids. After
// every kill both databases pass `PRAGMA integrity_check` and every threat
// file is whole exactly once: at its place, or as a quarantine entry that
// names it (an entry whose info file was still a temporary must be completed
// by the next start). No database is given up as broken.
//
// PX_KILL_STORM_KILLS sets the number of kills (5 by default, the form
// ctest runs; scripts/kill-storm runs 100) and PX_KILL_STORM_SEED the
// random seed (printed, so that a failing storm can be run again).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/pellax_process.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

extern char** environ;

namespace {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

int env_number(char const* name, int otherwise)
{
    char const* v = std::getenv(name);
    return v && *v ? std::atoi(v) : otherwise;
}

// The stand-in clients of the load, each a process of its own; whatever
// still runs at a kill is killed with the daemon.
class clients_t
{
public:
    ~clients_t() { kill_all(); }

    void spawn(std::vector<std::string> const& args)
    {
        std::vector<std::string> argv{"pellax-client"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(&a[0]);
        raw.push_back(nullptr);
        char env0[] = "PATH=/usr/bin:/bin";
        char* env[] = {env0, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, tool().c_str(), &actions, nullptr, raw.data(), env) == 0)
            running_.insert(pid);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Collects the clients that ended; how many still run.
    std::size_t reap()
    {
        for (auto it = running_.begin(); it != running_.end();) {
            int status;
            if (::waitpid(*it, &status, WNOHANG) == *it)
                it = running_.erase(it);
            else
                ++it;
        }
        return running_.size();
    }

    void kill_all()
    {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            int status;
            ::waitpid(pid, &status, 0);
        }
        running_.clear();
    }

    static std::string tool() { return PX_BINARY_DIR "/tools/pellax-client"; }

private:
    std::set<pid_t> running_;
};

class KillStorm : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        ::chmod(fs.path().c_str(), 0755);
        tree = fs.path() + "/tree";
        ::mkdir(tree.c_str(), 0755);
        // The quarantine directory below the mount point: daemons of other
        // tests look for quarantines at mount points.
        qdir = tree + "/" + px_qdir_name;
        ::mkdir(qdir.c_str(), 0700);
        for (int i = 0; i < 12; ++i) {
            std::string const path = tree + "/f" + std::to_string(i) + ".com";
            std::string const content = kelpra_process_t::test_string() + "\n#" + std::to_string(i) + "\n";
            std::ofstream(path) << content;
            ::chmod(path.c_str(), 0644);
            files[path] = content;
        }
        engine = std::make_unique<kelpra_process_t>();
    }

    qm::PellaxConfig config() const
    {
        qm::PellaxConfig c = px_stderr_config(qm::LOG_LEVEL_INFO);
        c.set_run_dir(daemon->dir());
        c.set_var_lib_dir(lib.path());
        return c;
    }

    // A new daemon, configured and serving root on its client socket.
    testing::AssertionResult start()
    {
        daemon = std::make_unique<pellax_process_t>();
        if (auto r = daemon->configure(config()); !r)
            return r << "\n" << daemon->stderr_text();
        auto request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
        request.set_uid(0);
        daemon->monitor().send(request);
        Out answer;
        if (auto r = daemon->monitor().expect(Out::CREATE_SOCKET_RESPONSE, &answer); !r)
            return r << "\n" << daemon->stderr_text();
        socket = answer.client_socket();
        return testing::AssertionSuccess();
    }

    // Answers the daemon's engine lookups for `ms`.
    void serve_monitor(int ms)
    {
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        Out message;
        while (std::chrono::steady_clock::now() < until) {
            if (!daemon->monitor().receive(message, 10))
                continue;
            if (message.tag() == Out::GET_KP_REQUEST) {
                In answer = px_morvad_message(In::GET_KP_RESPONSE);
                answer.set_socket_path(engine->socket_path());
                daemon->monitor().send(answer);
            }
        }
    }

    // The file of database `name` the daemon uses: the highest number.
    std::string current_db(char const* name) const
    {
        std::string best = lib.path() + "/" + name + ".db";
        int n = 0;
        for (auto const& e : boost::filesystem::directory_iterator(lib.path())) {
            std::string const file = e.path().filename().string();
            std::string const prefix = std::string(name) + "_";
            if (file.rfind(prefix, 0) == 0 && file.size() > prefix.size() + 3 &&
                file.compare(file.size() - 3, 3, ".db") == 0) {
                int const i = std::atoi(file.c_str() + prefix.size());
                if (i > n) {
                    n = i;
                    best = lib.path() + "/" + file;
                }
            }
        }
        return best;
    }

    // Runs the load for `ms` and kills the daemon.
    void storm(int ms, std::mt19937& random)
    {
        clients_t clients;
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        unsigned turn = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (clients.reap() < 4) {
                switch (turn++ % 8) {
                case 0:
                    clients.spawn({"--socket", socket, "scan", "--act", "quarantine", tree});
                    break;
                case 1:
                    clients.spawn({"--socket", socket, "threats"});
                    break;
                case 2:
                    clients.spawn({"--socket", socket, "discover", fs.path()});
                    break;
                case 3:
                    clients.spawn({"--socket", socket, "scan", "--act", "report", tree});
                    break;
                case 4:
                    clients.spawn({"--socket", socket, "quarantine"});
                    break;
                default:
                    restore_one(clients, random);
                    break;
                }
            }
            serve_monitor(20);
        }
        daemon->signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, daemon->wait_exit());
        clients.kill_all();
        for (auto const& line : daemon->stderr_lines()) {
            if (line.rfind("Notice: Quarantined: ", 0) == 0)
                ++quarantined;
            else if (line.rfind("Notice: Quarantine: restored to ", 0) == 0)
                ++restored;
            else if (line.rfind("Info: Quarantine recovery: removed ", 0) == 0)
                ++temporaries_removed;
        }
    }

    void restore_one(clients_t& clients, std::mt19937& random)
    {
        std::istringstream ids(px_sqlite_shell(current_db(px_config_t::quarantine_db_name),
                                               "SELECT file_id FROM file;"));
        std::vector<std::string> known;
        for (std::string id; std::getline(ids, id);)
            if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos)
                known.push_back(id);
        if (known.empty())
            return;
        std::string const id = known[random() % known.size()];
        clients.spawn({"--socket", socket, "quarantine", "restore", id});
    }

    // Both databases as another process sees them after the kill, without
    // writing them (read-only: no checkpoint at close).
    void expect_databases_intact()
    {
        for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name}) {
            std::string const db = current_db(name);
            if (!boost::filesystem::exists(db))
                continue;
            auto const r = run_program("/usr/bin/sqlite3", {"sqlite3", "-readonly", db, "PRAGMA integrity_check;"},
                                       {"PATH=/usr/bin:/bin"});
            EXPECT_EQ("ok\n", r.out + r.err) << db;
        }
    }

    // Every file is whole exactly once: at its place, or a data file whose
    // info file names its place. With `pending`, an info temporary beside
    // the data file counts too and is noted: the next start completes it.
    void expect_every_file_once(std::vector<std::string>* pending)
    {
        std::string const& q = qdir;
        std::map<std::string, int> found;
        std::map<std::string, std::string> entries;  // info file (or temporary) -> data file
        if (boost::filesystem::exists(q)) {
            for (auto const& e : boost::filesystem::directory_iterator(q)) {
                std::string const name = e.path().filename().string();
                std::string const id = name.substr(0, name.find('.'));
                std::string const data = q + "/" + id + ".d2";
                bool const info = name == id + ".i2";
                bool const temporary = name == id + ".i2~";
                if (!(info || (temporary && pending)) || !boost::filesystem::exists(data))
                    continue;
                if (temporary && boost::filesystem::exists(q + "/" + id + ".i2"))
                    continue;  // the complete info file counts
                qm::QEntry entry;
                if (!entry.ParseFromString(read_file_or_empty(e.path().string())))
                    continue;
                auto const file = files.find(entry.report().object());
                if (file != files.end() && read_file_or_empty(data) == file->second) {
                    ++found[file->first];
                    if (temporary)
                        pending->push_back(q + "/" + id + ".i2");
                }
            }
        }
        for (auto const& file : files) {
            struct stat st;
            if (::lstat(file.first.c_str(), &st) == 0 && read_file_or_empty(file.first) == file.second)
                ++found[file.first];
            EXPECT_EQ(1, found[file.first]) << file.first << " after kill " << kills;
        }
    }

    // The info files that the start must have completed.
    void expect_completed(std::vector<std::string> const& pending)
    {
        for (auto const& info : pending) {
            EXPECT_TRUE(daemon->wait_line("Info: Quarantine recovery: completed \"" + info + "\"", 20000))
                << daemon->stderr_text();
            ++completed;
        }
    }

    tmpfs_mount_t fs{"size=16m"};
    scratch_dir_t lib{"kill-storm-lib"};
    std::unique_ptr<kelpra_process_t> engine;
    std::unique_ptr<pellax_process_t> daemon;
    std::string tree, qdir, socket;
    std::map<std::string, std::string> files;  // path -> content
    int kills = 0;
    // Quarantines and restores the daemons logged, entries completed at a start.
    unsigned quarantined = 0, restored = 0, completed = 0, temporaries_removed = 0;
};

TEST_F(KillStorm, BothDatabasesStayIntactAndNoQuarantinedFileIsLost)
{
    int const wanted = env_number("PX_KILL_STORM_KILLS", 5);
    unsigned const seed = static_cast<unsigned>(env_number("PX_KILL_STORM_SEED", static_cast<int>(std::random_device()())));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(50, 2000);
    std::vector<std::string> pending;
    while (kills < wanted) {
        ASSERT_TRUE(start());
        expect_completed(pending);
        pending.clear();
        storm(moment(random), random);
        ++kills;
        expect_databases_intact();
        expect_every_file_once(&pending);
        if (HasFailure())
            break;
    }
    ASSERT_TRUE(start());
    expect_completed(pending);
    serve_monitor(300);
    daemon->signal(SIGTERM);
    EXPECT_EQ(107, daemon->wait_exit());
    expect_every_file_once(nullptr);
    expect_databases_intact();
    for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name})
        EXPECT_EQ(lib.path() + "/" + name + ".db", current_db(name)) << "no database was given up";
    std::cout << "kill storm: seed " << seed << ", " << kills << " kills, " << files.size() << " files, "
              << quarantined << " quarantines and " << restored << " restores done, " << completed
              << " entries completed and " << temporaries_removed
              << " info temporaries removed at a start; every file found exactly once after every kill" << std::endl;
}

}  // namespace
