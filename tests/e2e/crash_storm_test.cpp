// The crash storm: threat files on a tmpfs of the test's own, each with its
// SHA-256 recorded, are quarantined while the daemon is killed again and
// again, and every restart sends what is left. Whatever the moment of the
// kill, every file ends at its place or as one complete entry, never both
// and never neither, and both databases stay intact.
//
// A round: the daemon starts, a scan registers the files still at their
// place, a quarantine is asked for each of them, and the daemon is killed
// with SIGKILL, by the test at a random moment 50 ms to 2 s after the first
// request, or by the fault injector at a named step of a move. While it is
// dead: both databases pass PRAGMA integrity_check, and every history row of
// a quarantine marked neutralized names a file that is a complete entry.
// After the last round the daemon starts once more: its recovery pass
// leaves no temporary, a subscription and a discovery index every entry,
// and every recorded SHA-256 is found exactly once, at its original path or
// as a data file whose info file names that path.
//
// Run by ctest in a short form; PX_STORM_ROUNDS sets the rounds of the
// random storm (scripts/crash-storm runs 20), PX_STORM_SEED its random seed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/fault_shim.h"
#include "common/kelpra_process.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;
using clock_type = std::chrono::steady_clock;

namespace {

std::string sha256_hex(std::string const& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    boost::algorithm::hex(digest, digest + size, std::back_inserter(hex));
    return hex;
}

bool exists(std::string const& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned env_number(char const* name, unsigned fallback)
{
    char const* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

struct threat_file_t
{
    std::string path;
    std::string sha256;
};

// The figures of a storm, printed at its end.
struct figures_t
{
    unsigned rounds = 0;
    unsigned kills = 0;
    unsigned requests = 0;
    unsigned answers = 0;
    // Kills while quarantine requests were still unanswered.
    unsigned busy_kills = 0;
    // History rows of neutralised quarantines checked against the entries.
    unsigned neutralised_rows = 0;
};

class crash_storm_t
{
public:
    explicit crash_storm_t(unsigned files)
    {
        if (!fs_.valid())
            return;
        for (unsigned i = 0; i < files; ++i) {
            std::string const dir = fs_.path() + "/d" + std::to_string(i % 4);
            boost::filesystem::create_directories(dir);
            std::string const path = dir + "/f" + std::to_string(i) + ".exe";
            // One content per file: a SHA-256 names one file.
            std::string const content = kelpra_process_t::test_string() + "\nfile " + std::to_string(i) + "\n";
            std::ofstream(path, std::ios::binary) << content;
            files_.push_back({path, sha256_hex(content)});
        }
    }

    tmpfs_mount_t const& fs() const { return fs_; }

    // A line that begins so is expected from the recovery pass of the start
    // after each kill.
    void expect_recovery(std::string const& line_start) { recovery_ = line_start; }

    // One round: a daemon started with `options`, a scan and a quarantine
    // request for every file found; killed by the test `kill_after` after the
    // first request, or, when that is zero, by the fault injector's
    // `kill_rule`. Then the checks of a dead daemon.
    void round(pellax_options_t options, std::chrono::milliseconds kill_after, std::string const& kill_rule = "")
    {
        SCOPED_TRACE("round " + std::to_string(figures_.rounds + 1));
        pellax_process_t daemon(std::move(options));
        ASSERT_TRUE(daemon.configure(config(daemon))) << daemon.stderr_text();
        check_recovery(daemon);
        client_peer_t client(px_client_socket(daemon, 0));
        std::vector<std::int64_t> const ids = scan(daemon, client);
        ++figures_.rounds;

        auto const deadline = clock_type::now() + (kill_after.count() ? kill_after : std::chrono::minutes(2));
        std::uint32_t serial = 100;
        for (auto id : ids)
            client.send(px_threat_op_message(++serial, id, qm::THREAT_OP_QUARANTINE));
        figures_.requests += ids.size();
        std::size_t answered = 0;
        while (daemon.running() && clock_type::now() < deadline && (kill_after.count() || answered < ids.size())) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            S answer;
            if (client.receive(answer, static_cast<int>(std::max<long>(1, std::min<long>(left.count(), 100))))
                && answer.tag() == S::THREATS_OP_RESPONSE)
                ++answered;
        }
        figures_.answers += answered;
        if (answered < ids.size())
            ++figures_.busy_kills;
        bool const killed_itself = !daemon.running();
        EXPECT_TRUE(kill_after.count() || (killed_itself && px_fault_acted(daemon, kill_rule)))
            << "the fault injector never acted";
        if (!killed_itself)
            daemon.signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, daemon.wait_exit()) << daemon.end_text();
        ++figures_.kills;
        check_dead();
    }

    // The last start: recovery, subscription and discovery, then the file
    // count.
    void finish()
    {
        SCOPED_TRACE("after the last restart");
        pellax_process_t daemon;
        ASSERT_TRUE(daemon.configure(config(daemon))) << daemon.stderr_text();
        check_recovery(daemon);
        client_peer_t client(px_client_socket(daemon, 0));
        // The recovery pass is the mover's first task.
        EXPECT_TRUE(px_eventually([&] { return temporaries() == 0; })) << "a temporary is left";
        std::set<std::string> const indexed = subscribe_and_discover(client);

        std::map<std::string, std::string> data_files;  // entry id -> original path
        for (auto const& name : names_in_qdir()) {
            std::string const id = name.substr(0, name.find('.'));
            std::string const kind = name.substr(id.size());
            ASSERT_TRUE(kind == ".d2" || kind == ".i2") << "stray " << name;
            if (kind == ".d2")
                data_files[id] = original_path(id);
        }
        for (auto const& [id, original] : data_files)
            EXPECT_FALSE(original.empty()) << "data file without a readable info file: " << id;
        std::set<std::string> on_disk;
        for (auto const& entry : data_files)
            on_disk.insert(entry.first);
        EXPECT_EQ(on_disk, indexed) << "the index is what is on disk";

        std::map<std::string, unsigned> found;  // SHA-256 -> places
        std::map<std::string, std::string> place_of;
        for (auto const& f : files_)
            if (exists(f.path)) {
                std::string const sha = sha256_hex(read_file_or_empty(f.path));
                ++found[sha];
                place_of[sha] = f.path;
                ++in_place_;
            }
        for (auto const& [id, original] : data_files) {
            std::string const sha = sha256_hex(read_file_or_empty(qdir() + "/" + id + ".d2"));
            ++found[sha];
            place_of[sha] = original;
        }
        for (auto const& f : files_) {
            EXPECT_EQ(1u, found[f.sha256]) << f.path;
            EXPECT_EQ(f.path, place_of[f.sha256]) << "its info file names its path";
        }
        once_ = std::all_of(files_.begin(), files_.end(), [&](threat_file_t const& f) {
            return found[f.sha256] == 1 && place_of[f.sha256] == f.path;
        });
        entries_ = data_files.size();
        EXPECT_EQ(files_.size(), in_place_ + entries_);
        expect_databases_intact();
    }

    std::string report(std::string const& name) const
    {
        return name + ": rounds " + std::to_string(figures_.rounds) + ", kills " + std::to_string(figures_.kills)
               + " (" + std::to_string(figures_.busy_kills) + " with requests unanswered), files " + std::to_string(files_.size()) + ", quarantine requests "
               + std::to_string(figures_.requests) + " (" + std::to_string(figures_.answers) + " answered)"
               + ", quarantined " + std::to_string(entries_) + ", in place " + std::to_string(in_place_)
               + ", neutralised quarantine rows checked " + std::to_string(figures_.neutralised_rows)
               + (once_ ? ", every SHA-256 found exactly once" : ", SHA-256 NOT found exactly once");
    }

    std::size_t left() const
    {
        return std::count_if(files_.begin(), files_.end(), [](threat_file_t const& f) { return exists(f.path); });
    }

private:
    qm::PellaxConfig config(pellax_process_t const& daemon) const
    {
        qm::PellaxConfig c = px_stderr_config(qm::LOG_LEVEL_INFO);
        c.set_run_dir(daemon.dir());
        c.set_var_lib_dir(lib_.path());
        return c;
    }

    std::string qdir() const { return fs_.path() + "/" + px_qdir_name; }

    void check_recovery(pellax_process_t const& daemon) const
    {
        if (recovery_.empty() || figures_.kills == 0)
            return;
        EXPECT_TRUE(px_eventually([&] {
            for (auto const& line : daemon.stderr_lines())
                if (line.compare(0, recovery_.size(), recovery_) == 0)
                    return true;
            return false;
        })) << "no \"" << recovery_ << "\"\n" << daemon.stderr_text();
    }
    std::string db(char const* name) const { return lib_.path() + "/" + name + ".db"; }

    // The threat ids of the files a scan of the tmpfs found.
    std::vector<std::int64_t> scan(pellax_process_t& daemon, client_peer_t& client)
    {
        scan_inbox_t box;
        EXPECT_TRUE(box.subscribe(client, px_subscribe_message(false, true))) << daemon.stderr_text();
        client.send(px_start_message(1, fs_.path()));
        std::uint32_t task = 0;
        EXPECT_TRUE(box.receive_until(client, [&] {
            for (auto const& m : box.messages)
                if (m.tag() == S::START_SCAN_RESPONSE)
                    task = m.task_id();
            return task != 0;
        })) << daemon.stderr_text();
        EXPECT_TRUE(px_answer_kp(daemon, engine_.socket_path()));
        EXPECT_TRUE(box.receive_until(client, [&] { return box.has_state(task, px::SCAN_STATE_FINISHING); }, 60000))
            << daemon.stderr_text();
        std::vector<std::int64_t> ids;
        for (auto const& r : box.reports(task))
            if (r.has_threat_id())
                ids.push_back(r.threat_id());
        EXPECT_EQ(left(), ids.size()) << "every file at its place is found";
        return ids;
    }

    std::set<std::string> names_in_qdir() const
    {
        std::set<std::string> names;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(qdir(), ec), end; !ec && it != end; it.increment(ec))
            names.insert(it->path().filename().string());
        return names;
    }

    std::size_t temporaries() const
    {
        auto const names = names_in_qdir();
        return std::count_if(names.begin(), names.end(),
                             [](std::string const& n) { return n.find(".i2~") != std::string::npos; });
    }

    // The original path the entry's info file names; empty when it has none
    // or it does not parse.
    std::string original_path(std::string const& id) const
    {
        std::string const info = qdir() + "/" + id + ".i2";
        qm::QEntry entry;
        if (!exists(info) || !entry.ParseFromString(read_file_or_empty(info)))
            return "";
        return entry.report().object();
    }

    void expect_databases_intact() const
    {
        for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name}) {
            if (exists(db(name))) {
                EXPECT_EQ("ok\n", px_sqlite_shell(db(name), "PRAGMA integrity_check;")) << name;
            }
        }
    }

    // The daemon is dead: what its databases say has happened has happened.
    void check_dead()
    {
        expect_databases_intact();
        if (!exists(db(px_config_t::threats_db_name)))
            return;
        // A daemon killed before its first commit leaves a file without tables.
        if (px_sqlite_shell(db(px_config_t::threats_db_name),
                            "SELECT COUNT(*) FROM sqlite_master WHERE name = 'history';")
            == "0\n")
            return;
        std::string const rows = px_sqlite_shell(
            db(px_config_t::threats_db_name),
            "SELECT CAST(t.path AS TEXT) || '|' || hex(t.sha256) FROM history h JOIN threat t USING (threat_id) "
            "WHERE h.event = 3 AND h.neutralized = 1;");
        std::map<std::string, std::string> entries;  // original path -> SHA-256 of its data file
        for (auto const& name : names_in_qdir())
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".i2") == 0) {
                std::string const id = name.substr(0, name.size() - 3);
                std::string const data = qdir() + "/" + id + ".d2";
                if (exists(data))
                    entries[original_path(id)] = sha256_hex(read_file_or_empty(data));
            }
        for (auto const& row : px_split_lines(rows)) {
            std::string const path = row.substr(0, row.find('|'));
            std::string const sha = row.substr(row.find('|') + 1);
            ASSERT_EQ(1u, entries.count(path)) << "a neutralised quarantine of " << path << " is no complete entry";
            EXPECT_EQ(sha, entries[path]) << path;
            ++figures_.neutralised_rows;
        }
    }

    // Subscribes and discovers the tmpfs; the entry ids the notifications
    // named on the way.
    std::set<std::string> subscribe_and_discover(client_peer_t& client)
    {
        std::set<std::string> ids;
        auto until = [&](S::ServerMessageTag tag) {
            S m;
            while (client.receive(m, 30000)) {
                if (m.tag() == S::QUARANTINE_NOTIFICATION)
                    for (auto const& q : m.qentry_ids())
                        ids.insert(q.entry_id());
                if (m.tag() == tag)
                    return m;
            }
            ADD_FAILURE() << "no " << S::ServerMessageTag_Name(tag);
            return S();
        };
        client.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
        until(S::QUARANTINE_SUBSCRIBED);
        M discovery = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
        discovery.add_qpath(fs_.path());
        client.send(discovery);
        S const answer = until(S::DISCOVERY_QUARANTINE_RESPONSE);
        EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
        return ids;
    }

    tmpfs_mount_t fs_{"size=16m"};
    scratch_dir_t lib_{"storm-lib"};
    kelpra_process_t engine_;
    std::vector<threat_file_t> files_;
    figures_t figures_;
    std::size_t in_place_ = 0;
    std::size_t entries_ = 0;
    bool once_ = false;
    std::string recovery_;
};

// On the tmpfs every step of a move is instant and 200 quarantines take a
// fraction of the kill window, so that nearly every kill would find the
// daemon idle. A slow disk instead: a pause of 25 ms before each named step
// of a move (the info temporary made, fsynced, the data rename, the info
// rename) gives a move about 100 ms, a round quarantines a few files, and
// nearly every kill lands inside a move, before one of those steps.
char const* const slow_disk =
    "openat:1+:delay=25:*.i2~;fsync:1+:delay=25:*.i2~;renameat2:1+:delay=25:*.d2;renameat2:1+:delay=25:*.i2";

TEST(CrashStorm, KilledAtRandomMomentsEveryFileEndsInPlaceOrAsOneEntry)
{
    unsigned const rounds = env_number("PX_STORM_ROUNDS", 5);
    unsigned const seed = env_number("PX_STORM_SEED", std::random_device()());
    crash_storm_t storm(200);
    if (!storm.fs().valid())
        GTEST_SKIP() << storm.fs().reason();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(50, 2000);
    for (unsigned r = 0; r < rounds && !testing::Test::HasFatalFailure(); ++r)
        storm.round(px_fault_options(slow_disk), std::chrono::milliseconds(moment(random)));
    ASSERT_NO_FATAL_FAILURE(storm.finish());
    std::cout << storm.report("crash storm (seed " + std::to_string(seed) + ")") << std::endl;
}

// Kills by the fault injector at a named step of a move: each round's daemon
// kills itself at that step of a random one of its quarantines.
struct step_case_t
{
    char const* name;
    char const* call;
    char const* action;
    char const* pattern;
    // What the recovery pass of the next start does with what the kill
    // left ("" for nothing to do).
    char const* recovery;
};

void PrintTo(step_case_t const& c, std::ostream* os) { *os << c.name; }

class CrashStormStep : public testing::TestWithParam<step_case_t>
{
};

TEST_P(CrashStormStep, KilledAtTheStepEveryFileEndsInPlaceOrAsOneEntry)
{
    auto const& c = GetParam();
    unsigned const seed = env_number("PX_STORM_SEED", std::random_device()());
    crash_storm_t storm(200);
    if (!storm.fs().valid())
        GTEST_SKIP() << storm.fs().reason();
    storm.expect_recovery(c.recovery);
    std::mt19937 random(seed);
    for (unsigned r = 0; r < 3 && storm.left() > 0 && !testing::Test::HasFatalFailure(); ++r) {
        // Early enough that the kill comes well within the round.
        std::uniform_int_distribution<std::size_t> nth(1, std::min<std::size_t>(storm.left(), 40));
        std::string const rule =
            std::string(c.call) + ":" + std::to_string(nth(random)) + ":" + c.action + ":" + c.pattern;
        storm.round(px_fault_options(rule), std::chrono::milliseconds(0), rule);
    }
    ASSERT_NO_FATAL_FAILURE(storm.finish());
    std::cout << storm.report(std::string("crash storm at ") + c.name + " (seed " + std::to_string(seed) + ")")
              << std::endl;
}

step_case_t const steps[] = {
    {"BeforeTheInfoTemporary", "openat", "kill", "*.i2~", ""},
    {"AfterTheTemporarysFsync", "fsync", "kill-after", "*.i2~", "Info: Quarantine recovery: removed "},
    {"AfterTheDataRename", "renameat2", "kill-after", "*.d2", "Info: Quarantine recovery: completed "},
    {"AfterTheInfoRename", "renameat2", "kill-after", "*.i2", ""},
};
INSTANTIATE_TEST_SUITE_P(Steps, CrashStormStep, testing::ValuesIn(steps),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
