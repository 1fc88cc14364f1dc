// One user cannot stall or exhaust the others on the quarantine side: each
// row has uid 1000 do what once held the quarantine thread or made the root
// daemon hold much memory, and meanwhile measures how long root's delete of
// its own entry takes and how far the daemon's resident memory grows.
// Entries are planted on a tmpfs of the test's own, as the quarantine
// writes them, and found by a discovery.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/lorvik_process.h"
#include "common/proc_status.h"
#include "common/read_file.h"
#include "common/sanitizer.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "morvad_pellax_ipc.pb.h"
#include "pellax_client_ipc.pb.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;
using clock_type = std::chrono::steady_clock;

std::uint32_t const user = 1000;
// The daemon's wait limit here, and how late an answer may come past it.
int const wait_limit_ms = 2000;
auto const margin = std::chrono::seconds(5);
// The wait limit of the flood: the relay closes a subscriber that takes
// nothing for the wait limit while it is full, and a reader on a loaded
// machine may pause for seconds; only one that truly does not read must go.
int const flood_wait_limit_ms = 20000;

// Whether `done` holds within `limit`, asked every 100 ms.
template <class F>
bool eventually(F done, std::chrono::seconds limit)
{
    auto const end = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

pellax_options_t options(int limit_ms)
{
    pellax_options_t o;
    o.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(limit_ms);
    return o;
}

class QuarantineBounds : public daemon_fixture_t
{
protected:
    explicit QuarantineBounds(int limit_ms = wait_limit_ms)
        : daemon_fixture_t(options(limit_ms))
        , limit_ms_(limit_ms)
    {
    }

    void SetUp() override
    {
        if (!fs_.valid())
            GTEST_SKIP() << fs_.reason();
        area = fs_.path() + "/d";
        ::mkdir(area.c_str(), 0755);
        q = area + "/" + px_qdir_name;
        ::mkdir(q.c_str(), 0700);
    }

    std::string db() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }

    qm::PellaxConfig config() const
    {
        qm::PellaxConfig c = client_config(qm::LOG_LEVEL_NOTICE);
        c.set_var_lib_dir(lib.path());
        return c;
    }

    // The entry `id` of "<area>/<name>", the file of `uid` holding `bytes`.
    void plant(std::string const& id, std::string const& name, std::uint32_t uid, std::string const& bytes)
    {
        std::string const data = q + "/" + id + ".d2";
        std::ofstream(data) << bytes;
        ASSERT_EQ(0, ::chown(data.c_str(), uid, uid));
        ::chmod(data.c_str(), 0600);
        qm::QEntry e;
        e.set_entry_id(id);
        e.set_restore_path("../" + name);
        e.set_creation_time(1);
        e.mutable_report()->set_object(area + "/" + name);
        struct stat st {};
        ::lstat(data.c_str(), &st);
        e.mutable_stat()->set_dev(st.st_dev);
        e.mutable_stat()->set_ino(st.st_ino);
        e.mutable_stat()->set_uid(uid);
        e.mutable_stat()->set_gid(uid);
        e.mutable_stat()->set_mode(S_IFREG | 0644);
        e.mutable_stat()->set_size(bytes.size());
        std::string const info = q + "/" + id + ".i2";
        std::ofstream(info, std::ios::binary) << e.SerializeAsString();
        ::chmod(info.c_str(), 0600);
    }

    // Discovers the area on `client`; the file id of "<area>/<name>".
    std::int64_t find(client_peer_t& client, std::string const& name)
    {
        M m;
        m.set_tag(M::DISCOVERY_QUARANTINE_REQUEST);
        m.add_qpath(area);
        client.send(m);
        S answer;
        while (client.receive(answer, 20000) && answer.tag() != S::DISCOVERY_QUARANTINE_RESPONSE)
            answer.Clear();
        EXPECT_EQ(S::DISCOVERY_QUARANTINE_RESPONSE, answer.tag());
        std::string const id = px_sqlite_shell(
            db(), "SELECT file_id FROM file WHERE CAST(original_path AS TEXT)='" + area + "/" + name + "';");
        return id.empty() ? -1 : std::stoll(id);
    }

    static M op(std::uint32_t serial, qm::QEntryAction action, std::int64_t file_id, std::string const& to = "")
    {
        return px_quarantine_op_message(serial, action, file_id, to);
    }

    // The answer of `tag` and `serial`, others passed over.
    static S wait_for(client_peer_t& client, S::ServerMessageTag tag, std::uint32_t serial, int ms = 60000)
    {
        S answer;
        auto const end = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < end) {
            answer.Clear();
            if (!client.receive(answer, ms))
                break;
            if (answer.tag() == tag && (!answer.has_serial() || answer.serial() == serial))
                return answer;
        }
        ADD_FAILURE() << "no answer " << tag << " of serial " << serial;
        return S();
    }

    // Root deletes a fresh entry of its own: how long the answer took.
    clock_type::duration root_delete(client_peer_t& root)
    {
        std::string const id = "0123abcd-0000-4000-8000-0000000001" + std::to_string(10 + ++root_entries_);
        std::string const name = "root" + std::to_string(root_entries_);
        plant(id, name, 0, "root's threat");
        std::int64_t const file_id = find(root, name);
        EXPECT_GT(file_id, 0);
        auto const start = clock_type::now();
        root.send(op(1000 + root_entries_, qm::QENTRY_ACTION_DELETE, file_id));
        S const answer = wait_for(root, S::QUARANTINE_OP_RESPONSE, 1000 + root_entries_, 120000);
        EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
        EXPECT_FALSE(boost::filesystem::exists(q + "/" + id + ".d2"));
        return clock_type::now() - start;
    }

    std::size_t rss_kib() { return px_status_kib(daemon.pid(), "VmRSS:"); }

    // A root client registered as `handlers` over the area, which never
    // answers what it is handed.
    std::unique_ptr<client_peer_t> silent_handler(px::Handlers const& handlers)
    {
        auto handler = std::make_unique<client_peer_t>(socket_path);
        M m = px_client_message(M::REGISTER_HANDLERS_REQUEST);
        *m.mutable_handlers() = handlers;
        m.add_hpath(area);
        handler->send(m);
        S const answer = wait_for(*handler, S::REGISTER_HANDLERS_RESPONSE, 0);
        EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
        return handler;
    }

    // `count` answers on `client`: how many carried each error code (0 for
    // none).
    static std::map<int, int> answer_codes(client_peer_t& client, int count, S::ServerMessageTag tag)
    {
        std::map<int, int> codes;
        for (int i = 0; i < count; ++i) {
            S answer;
            if (!client.receive(answer, 30000)) {
                ADD_FAILURE() << "answer " << i << " of " << count << " missing";
                break;
            }
            EXPECT_EQ(tag, answer.tag()) << answer.ShortDebugString();
            ++codes[answer.has_error() ? answer.error().code() : 0];
        }
        return codes;
    }

    // The "lorvik" socket, as the configuration daemon asks for it.
    std::string lorvik_socket()
    {
        using Out = qm::Pellax2MorvadMessage;
        daemon.monitor().send(px_morvad_message(qm::Morvad2PellaxMessage::CREATE_LORVIK_SOCKET_REQUEST));
        Out answer;
        EXPECT_TRUE(daemon.monitor().expect(Out::CREATE_LORVIK_SOCKET_RESPONSE, &answer)) << daemon.stderr_text();
        return answer.client_socket();
    }

    // Root's delete after what the user did: answered within the wait limit
    // plus the margin.
    void expect_root_delete_in_time(client_peer_t& root)
    {
        auto const took = root_delete(root);
        EXPECT_LT(took, std::chrono::milliseconds(limit_ms_) + margin)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }

    int const limit_ms_;
    tmpfs_mount_t fs_;
    scratch_dir_t lib{"quarantine-bounds-lib"};
    std::string area, q;
    int root_entries_ = 0;
};

std::string const cured_id = "0123abcd-0000-4000-8000-0000000000c1";
std::string const held_id = "0123abcd-0000-4000-8000-0000000000c2";

// A subscriber that reads every notification of a storage monitor's flood
// on a thread of its own: which file ids it got, and whether its link
// stayed.
struct flood_reader_t
{
    flood_reader_t(std::string const& socket, std::size_t ids) : client(socket), seen(ids + 1) {}

    void start()
    {
        reading = std::thread([this] {
            S m;
            while (got < seen.size() - 1) {
                m.Clear();
                if (!client.receive(m, 60000))
                    break;
                if (m.tag() != S::QUARANTINE_NOTIFICATION)
                    continue;
                for (auto const& id : m.qentry_ids())
                    if (id.file_id() > 0 && static_cast<std::size_t>(id.file_id()) < seen.size()
                        && !seen[static_cast<std::size_t>(id.file_id())]) {
                        seen[static_cast<std::size_t>(id.file_id())] = true;
                        ++got;
                    }
            }
            ended = true;
        });
    }

    client_peer_t client;
    std::vector<bool> seen;
    std::atomic<std::size_t> got{0};
    std::atomic<bool> ended{false};
    std::thread reading;
};

class QuarantineHungCure : public QuarantineBounds
{
protected:
    QuarantineHungCure() : QuarantineBounds(3000) {}
};

class QuarantineFlood : public QuarantineBounds
{
protected:
    QuarantineFlood() : QuarantineBounds(flood_wait_limit_ms) {}
};

} // namespace

TEST_F(QuarantineBounds, OneUsersRequestsNeitherStallRootsDeleteNorGrowTheDaemon)
{
    // The engine answers the cure of the user's entry only long after the
    // wait limit.
    kelpra_options_t engine_options;
    engine_options.rules = "delay *" + cured_id + "* " + std::to_string(3 * wait_limit_ms + 2000) + "\n";
    kelpra_process_t engine(engine_options);
    plant(cured_id, "cured.exe", user, "kelpra: cure\n");
    plant(held_id, "held.exe", user, "user's threat");
    // A directory the user may restore into.
    std::string const own = fs_.path() + "/ann";
    ::mkdir(own.c_str(), 0755);
    ASSERT_EQ(0, ::chown(own.c_str(), user, user));
    start_serving(config(), 0);
    client_peer_t root(socket_path);
    client_peer_t ann(client_socket(user));
    M subscribe;
    subscribe.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
    root.send(subscribe);
    wait_for(root, S::QUARANTINE_SUBSCRIBED, 0);
    std::int64_t const cured = find(root, "cured.exe");
    ASSERT_GT(cured, 0);
    std::int64_t const held = find(root, "held.exe");
    ASSERT_GT(held, 0);
    // Root's client that takes restores or discoveries over and stays silent.
    std::unique_ptr<client_peer_t> handler;
    [[maybe_unused]] std::size_t const rss_start = rss_kib();
    std::uint32_t serial = 0;

    struct row_t
    {
        char const* name;
        // Sends what the user asks; returns the serial to wait for.
        std::function<void()> ask;
        // Checks the user's answers after root's delete.
        std::function<void()> check;
    };
    row_t const rows[] = {
        {"an entry cure the engine answers only long after the wait limit",
         [&] {
             ann.send(op(++serial, qm::QENTRY_ACTION_CURE, cured));
             EXPECT_TRUE(answer_kp(engine.socket_path()));
         },
         [&] {
             // Answered once the engine has answered and the cure is recorded.
             S const answer = wait_for(ann, S::QUARANTINE_OP_RESPONSE, serial, 3 * wait_limit_ms + 2000 + 20000);
             EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
             EXPECT_EQ(qm::QENTRY_ACTION_CURE, answer.q_op()) << answer.ShortDebugString();
             EXPECT_TRUE(eventually(
                 [&] {
                     qm::QEntry e;
                     return e.ParseFromString(read_file_or_empty(q + "/" + cured_id + ".i2")) && e.history_size() == 1
                            && e.history(0).action() == qm::QENTRY_ACTION_CURE;
                 },
                 std::chrono::seconds(30)))
                 << daemon.stderr_text();
         }},
        {"a discovery inside root's 0700 directory",
         [&] {
             std::string const closed = fs_.path() + "/closed";
             ::mkdir(closed.c_str(), 0700);
             ::mkdir((closed + "/open").c_str(), 0755);
             ::mkdir((closed + "/open/" + px_qdir_name).c_str(), 0700);
             M m;
             m.set_tag(M::DISCOVERY_QUARANTINE_REQUEST);
             m.add_qpath(closed + "/open");
             ann.send(m);
         },
         [&] {
             S const answer = wait_for(ann, S::DISCOVERY_QUARANTINE_RESPONSE, 0);
             EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
             EXPECT_EQ(0, answer.qpath_size()) << answer.ShortDebugString();
         }},
        {"1 000 000 discovery roots",
         [&] {
             M m;
             m.set_tag(M::DISCOVERY_QUARANTINE_REQUEST);
             for (int i = 0; i < 1000000; ++i)
                 m.add_qpath("/a");
             ann.send(m);
         },
         [&] {
             S const answer = wait_for(ann, S::DISCOVERY_QUARANTINE_RESPONSE, 0);
             EXPECT_EQ(qm::EC_INVALID_ARGUMENT, answer.error().code());
             EXPECT_EQ(0, answer.qpath_size());
         }},
        // Scaled from 64 to 16 restores of 16 MiB paths to stay quick on two
        // cores under the sanitizers.
        {"restores with 16 MiB paths",
         [&] {
             std::string path(16 << 20, 'a');
             for (std::size_t i = 0; i < path.size(); i += 2)
                 path[i] = '/';
             for (int i = 0; i < 16; ++i)
                 ann.send(op(++serial, qm::QENTRY_ACTION_RESTORE, cured, path));
         },
         [&] {
             for (std::uint32_t s = serial - 15; s <= serial; ++s) {
                 S const answer = wait_for(ann, S::QUARANTINE_OP_RESPONSE, s);
                 EXPECT_EQ(qm::EC_INVALID_ARGUMENT, answer.error().code()) << answer.ShortDebugString();
             }
         }},
        {"64 restores waiting on a silent restore handler",
         [&] {
             px::Handlers handlers;
             handlers.set_restore_qentry(true);
             handler = silent_handler(handlers);
             for (int i = 0; i < 64; ++i)
                 ann.send(op(++serial, qm::QENTRY_ACTION_RESTORE, held, own + "/held.exe"));
         },
         [&] {
             // Past the link's 16 at once; the 16 once the handler is given
             // up, while the entry stays where it is.
             auto const codes = answer_codes(ann, 64, S::QUARANTINE_OP_RESPONSE);
             EXPECT_EQ((std::map<int, int>{{qm::EC_LIMIT_REACHED, 48}, {125, 16}}), codes);
             EXPECT_TRUE(ann.quiet(500));
             EXPECT_TRUE(boost::filesystem::exists(q + "/" + held_id + ".d2"));
             EXPECT_FALSE(boost::filesystem::exists(own + "/held.exe"));
             handler.reset();
         }},
        {"64 discoveries waiting on a silent discovery handler",
         [&] {
             px::Handlers handlers;
             handlers.set_discovery(true);
             handler = silent_handler(handlers);
             M m;
             m.set_tag(M::DISCOVERY_QUARANTINE_REQUEST);
             m.add_qpath(area);
             for (int i = 0; i < 64; ++i)
                 ann.send(m);
         },
         [&] {
             auto const codes = answer_codes(ann, 64, S::DISCOVERY_QUARANTINE_RESPONSE);
             EXPECT_EQ((std::map<int, int>{{0, 16}, {qm::EC_LIMIT_REACHED, 48}}), codes);
             EXPECT_TRUE(ann.quiet(500));
             handler.reset();
         }},
        {"64 pipelined cures of a locked entry",
         [&] {
             // Root holds the entry: every cure waits for it; past the
             // user's 4 cures under way, and past the link's 16, the rest
             // are refused at once.
             M lock;
             lock.set_tag(M::QUARANTINE_LOCK_REQUEST);
             lock.set_serial(1);
             lock.set_file_id(cured);
             root.send(lock);
             S const locked = wait_for(root, S::QUARANTINE_LOCK_RESPONSE, 1);
             EXPECT_FALSE(locked.has_error()) << locked.ShortDebugString();
             for (int i = 0; i < 64; ++i)
                 ann.send(op(++serial, qm::QENTRY_ACTION_CURE, cured));
         },
         [&] {
             int refused = 0;
             for (int i = 0; i < 60; ++i) {
                 S answer;
                 ASSERT_TRUE(ann.receive(answer, 20000));
                 if (answer.tag() == S::QUARANTINE_OP_RESPONSE && answer.error().code() == qm::EC_LIMIT_REACHED)
                     ++refused;
             }
             EXPECT_EQ(60, refused);
             S none;
             EXPECT_FALSE(ann.receive(none, 500)) << "the 4 admitted wait: " << none.ShortDebugString();
         }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        row.ask();
        expect_root_delete_in_time(root);
        row.check();
#if !defined(PX_UNDER_ASAN)
        // The sanitizer's allocator keeps freed blocks: its resident size
        // says nothing of what the daemon holds.
        EXPECT_LT(rss_kib(), rss_start + 256 * 1024) << "KiB resident";
#endif
    }
}

// uid 1000 asks on one link for the cure of 16 entries, the first of which
// the engine never answers: the cures do not hold the quarantine thread, so
// root's delete of its own entry is answered within twice the wait limit;
// 4 of the user's cures wait for the healer, the other 12 are refused with
// 36 at once.
TEST_F(QuarantineHungCure, CuresBehindOneTheEngineNeverAnswersHoldNoOtherRequest)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i)
        ids.push_back("0123abcd-0000-4000-8000-0000000002" + std::to_string(10 + i));
    kelpra_options_t engine_options;
    engine_options.rules = "delay *" + ids[0] + "* 3600000\n";
    kelpra_process_t engine(engine_options);
    for (int i = 0; i < 16; ++i)
        plant(ids[i], "c" + std::to_string(i) + ".exe", user, "kelpra: cure\n");
    start_serving(config(), 0);
    client_peer_t root(socket_path);
    client_peer_t ann(client_socket(user));
    M subscribe;
    subscribe.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
    root.send(subscribe);
    wait_for(root, S::QUARANTINE_SUBSCRIBED, 0);
    std::vector<std::int64_t> files;
    for (int i = 0; i < 16; ++i) {
        files.push_back(find(root, "c" + std::to_string(i) + ".exe"));
        ASSERT_GT(files.back(), 0);
    }
    ann.send(op(1, qm::QENTRY_ACTION_CURE, files[0]));
    ASSERT_TRUE(answer_kp(engine.socket_path())) << daemon.stderr_text();
    ASSERT_EQ(1u, engine.wait_journal(1).size()) << "the first cure is at the engine";
    for (std::uint32_t i = 1; i < 16; ++i)
        ann.send(op(1 + i, qm::QENTRY_ACTION_CURE, files[i]));
    EXPECT_EQ((std::map<int, int>{{qm::EC_LIMIT_REACHED, 12}}), answer_codes(ann, 12, S::QUARANTINE_OP_RESPONSE));

    auto const took = root_delete(root);
    EXPECT_LT(took, std::chrono::milliseconds(2 * limit_ms_))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(ann.quiet(500)) << "the 4 admitted wait for the healer";
    EXPECT_EQ(1u, engine.journal().size()) << "one cure at a time goes to the engine";
}

// The storage monitor's flood: 4 notifications of `flood_ids` ids, for 8
// subscribers of the user, 4 of which read, and root, which reads.
TEST_F(QuarantineFlood, AStorageMonitorsMillionsOfIdsReachEveryReaderWithoutStallingRootsDelete)
{
    // Each notification is still several megabytes for each of the nine
    // subscribers, far more than a link's frames; scaled to stay quick on
    // two cores, and more so under the sanitizers.
#if defined(PX_UNDER_ASAN)
    std::size_t const flood_ids = 150000;
#else
    std::size_t const flood_ids = 400000;
#endif
    start_serving(config(), 0);
    client_peer_t root(socket_path);
    M subscribe;
    subscribe.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
    auto subscribed = [&](client_peer_t& c) {
        c.send(subscribe);
        wait_for(c, S::QUARANTINE_SUBSCRIBED, 0);
    };
    subscribed(root);
    [[maybe_unused]] std::size_t const rss_start = rss_kib();
    [[maybe_unused]] std::size_t peak = 0;

    lorvik_process_t storage_monitor(lorvik_socket());
    ASSERT_FALSE(storage_monitor.wait_line("lorvik: <-- SYNC_THREAT_DB").empty()) << storage_monitor.output();
    std::vector<std::unique_ptr<flood_reader_t>> readers;
    std::vector<std::unique_ptr<client_peer_t>> idle;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<flood_reader_t>(client_socket(user), 4 * flood_ids));
        subscribed(readers.back()->client);
        idle.push_back(std::make_unique<client_peer_t>(client_socket(user)));
        subscribed(*idle.back());
    }
    for (auto& r : readers)
        r->start();
    for (std::size_t i = 0; i < 4; ++i)
        storage_monitor.command("quarantine-flood " + std::to_string(flood_ids) + " "
                                + std::to_string(1 + i * flood_ids));
    // Root reads too, while the others finish.
    auto const end = clock_type::now() + std::chrono::minutes(4);
    auto done = [&] {
        for (auto const& r : readers)
            if (!r->ended)
                return false;
        return true;
    };
    while (!done() && clock_type::now() < end) {
        S m;
        // A time-out inside a frame would lose its rest.
        root.receive(m, 5000);
        peak = std::max(peak, rss_kib());
    }

    expect_root_delete_in_time(root);
    for (auto& r : readers) {
        r->reading.join();
        EXPECT_EQ(4 * flood_ids, r->got);
        // Its link serves on.
        M unsubscribe;
        unsubscribe.set_tag(M::UNSUBSCRIBE_FROM_QUARANTINE);
        r->client.send(unsubscribe);
        S const alarm = wait_for(r->client, S::QUARANTINE_ALARM, 0);
        EXPECT_FALSE(alarm.has_error()) << alarm.ShortDebugString();
    }
    EXPECT_EQ(std::string::npos, daemon.stderr_text().find("Client links would hold more than"));
#if !defined(PX_UNDER_ASAN)
    // One notification of the monitor parsed, and the relay's budget.
    EXPECT_LT(peak, rss_start + 512 * 1024) << "KiB resident at the most";
    EXPECT_LT(rss_kib(), rss_start + 256 * 1024) << "KiB resident";
#endif
}

// A user's open proxy is answered with a threat `virus_answers` times and
// never asks an operation of any: the link keeps only the newest threats,
// indexed by id, and the oldest answer that they are gone.
TEST_F(QuarantineBounds, AProxysThreatsNeverAskedForKeepOnlyTheNewestAndLittleMemory)
{
    // Each answer costs the daemon about a millisecond and a half (an engine
    // scan and the threat's registration), so 500 000 would take the test
    // past its time limit; three times the link's bound of kept threats
    // shows the same.
    int const virus_answers = 12000;
    kelpra_process_t engine;
    std::string const virus = fs_.path() + "/virus.com";
    std::ofstream(virus) << kelpra_process_t::test_string();
    ASSERT_EQ(0, ::chown(virus.c_str(), user, user));
    ::chmod(virus.c_str(), 0644);
    start_serving(config(), 0);
    client_peer_t root(socket_path);
    M subscribe;
    subscribe.set_tag(M::SUBSCRIBE_TO_QUARANTINE);
    root.send(subscribe);
    wait_for(root, S::QUARANTINE_SUBSCRIBED, 0);
    client_peer_t ann(client_socket(user));
    [[maybe_unused]] std::size_t const rss_start = rss_kib();

    M opening = px_client_message(M::OPEN_PROXY);
    opening.set_origin(qm::APP_PELLAX);
    opening.set_pid(0);
    ann.send(opening);
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    S ready;
    ASSERT_TRUE(ann.receive(ready, 20000));
    ASSERT_EQ(S::PROXY_READY, ready.tag()) << ready.ShortDebugString();
    // Sent in rounds well below the proxy's own bound of waiting requests.
    int const round = 1000;
    std::vector<std::int64_t> ids;
    ids.reserve(virus_answers);
    M scan = px_client_message(M::PROXY_SCAN_REQUEST);
    scan.set_path(virus);
    while (ids.size() < static_cast<std::size_t>(virus_answers)) {
        for (int i = 0; i < round; ++i) {
            scan.set_serial(static_cast<std::uint32_t>(ids.size() + i + 1));
            ann.send(scan);
        }
        for (int i = 0; i < round; ++i) {
            S answer;
            ASSERT_TRUE(ann.receive(answer, 30000)) << ids.size() << " answered";
            ASSERT_EQ(S::PROXY_SCAN_RESPONSE, answer.tag()) << answer.ShortDebugString();
            ASSERT_EQ(1, answer.scan_report().virus_size()) << answer.ShortDebugString();
            ASSERT_TRUE(answer.has_threat_id()) << answer.ShortDebugString();
            ids.push_back(answer.threat_id());
        }
    }

    expect_root_delete_in_time(root);
#if !defined(PX_UNDER_ASAN)
    EXPECT_LT(rss_kib(), rss_start + 64 * 1024) << "KiB resident";
#endif
    // The error code of the answer to a report of `id` (0 for none).
    auto report = [&](std::uint32_t serial, std::int64_t id) {
        ann.send(px_threat_op_message(serial, id, qm::THREAT_OP_REPORT));
        S const answer = wait_for(ann, S::THREATS_OP_RESPONSE, serial);
        return answer.has_error() ? answer.error().code() : 0;
    };
    EXPECT_EQ(0, report(1, ids.back()));
    EXPECT_EQ(0, report(2, ids[ids.size() - 4000]));
    EXPECT_EQ(qm::EC_RECORD_NOT_FOUND, report(3, ids.front()));
    EXPECT_EQ(qm::EC_RECORD_NOT_FOUND, report(4, ids[ids.size() - 5000]));
}
