// Digests with the cloud on, end to end: root's scans of a user's files are
// digested in that user's turn, so root's own detections are not held behind
// them; a file over 4 GiB is looked up with the low 32 bits of its size; and
// a read that never returns ends its job at the wait limit and frees the
// user's turn. Sparse files: no disk is used, only the reads' time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/aurven_process.h"
#include "common/client_peer.h"
#include "common/fault_shim.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/sanitizer.h"
#include "common/scan_inbox.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "morvad_pellax_ipc.pb.h"

using S = px::ServerMessage;
using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

namespace {

class DigestTurns : public threats_fixture_t
{
protected:
    explicit DigestTurns(pellax_options_t options = {})
        : threats_fixture_t(std::move(options))
    {
    }

    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root to give files to another uid";
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        config.set_use_cloud(true);
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
        ASSERT_TRUE(daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000))
            << daemon.stderr_text();
        ::chmod(tree.path().c_str(), 0755);
        engine = std::make_unique<kelpra_process_t>();
    }

    // A directory of `owner` under the tree.
    std::string home(std::string const& name, uid_t owner)
    {
        std::string const dir = tree.path() + "/" + name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), owner, owner));
        return dir;
    }

    // A file of `owner`: `content`, then a hole up to `size` when larger.
    static std::string file(std::string const& dir, std::string const& name, uid_t owner,
                            std::string const& content, off_t size = 0)
    {
        std::string const path = dir + "/" + name;
        std::ofstream(path) << content;
        if (size > 0) {
            EXPECT_EQ(0, ::truncate(path.c_str(), size));
        }
        EXPECT_EQ(0, ::chown(path.c_str(), owner, owner));
        EXPECT_EQ(0, ::chmod(path.c_str(), 0644));
        return path;
    }

    // Starts a scan of `dir` on `client` (subscribed to threats first,
    // unless it is already) and returns its task id.
    std::uint32_t start(client_peer_t& client, scan_inbox_t& box, std::string const& dir, bool subscribe = true)
    {
        if (subscribe) {
            EXPECT_TRUE(box.subscribe(client, px_subscribe_message(false, true))) << daemon.stderr_text();
        }
        std::uint32_t const serial = ++serial_;
        client.send(px_start_message(serial, dir));
        std::uint32_t id = 0;
        EXPECT_TRUE(box.receive_until(client, [&] {
            for (auto const& m : box.messages)
                if (m.tag() == S::START_SCAN_RESPONSE && m.serial() == serial)
                    id = m.task_id();
            return id != 0;
        })) << daemon.stderr_text();
        return id;
    }

    // Answers the daemon's lookups of the engine and of the cloud, in the
    // order they come, until `engines` engine lookups were answered and the
    // cloud's, if `cloud`.
    testing::AssertionResult answer_lookups(unsigned engines, bool cloud, int timeout_ms = 20000)
    {
        while (engines > 0 || cloud) {
            Out request;
            if (auto r = daemon.monitor().receive(request, timeout_ms); !r)
                return r << "\n" << daemon.stderr_text();
            if (request.tag() == Out::GET_KP_REQUEST && engines > 0) {
                In answer = px_morvad_message(In::GET_KP_RESPONSE);
                answer.set_socket_path(engine->socket_path());
                daemon.monitor().send(answer);
                --engines;
            } else if (request.tag() == Out::GET_AURVEN_REQUEST && cloud) {
                In answer = px_morvad_message(In::GET_AURVEN_RESPONSE);
                answer.set_socket_path(this->cloud.socket_path());
                daemon.monitor().send(answer);
                cloud = false;
            } else {
                return testing::AssertionFailure() << "unexpected " << request.ShortDebugString();
            }
        }
        return testing::AssertionSuccess();
    }

    // The bytes the daemon has read so far (rchar).
    std::uint64_t bytes_read() const
    {
        std::ifstream io("/proc/" + std::to_string(daemon.pid()) + "/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:")
                return value;
        return 0;
    }

    // Every file unknown to the cloud.
    aurven_process_t cloud;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// While root's scan digests a user's eight files of nearly 4 GiB, root's scan
// of a small fresh file registers its threat and root's QUARANTINE of it is
// answered at once: the user's files are digested in the user's turn, not in
// root's.
TEST_F(DigestTurns, RootsScanOfAUsersHugeFilesHoldsUpNoneOfRootsOwnWork)
{
    tmpfs_mount_t fs;  // the quarantine goes to the directory at its mount point
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    ASSERT_EQ(0, ::chmod(fs.path().c_str(), 0755));
    std::string const user = home("user", 1000);
    for (int i = 0; i < 8; ++i)
        file(user, "huge-" + std::to_string(i), 1000, "x", (off_t(4) << 30) - 4096);
    std::string const fresh = file(fs.path(), "fresh.com", 0, kelpra_process_t::test_string());

    client_peer_t scanner(socket_path);
    scan_inbox_t scanner_box;
    start(scanner, scanner_box, user);
    ASSERT_TRUE(answer_lookups(1, false));
    std::uint64_t const before = bytes_read();
    ASSERT_TRUE(px_eventually([&] { return bytes_read() > before + (64u << 20); }))
        << "the huge files are being digested";

    client_peer_t root(socket_path);
    scan_inbox_t box;
    auto const begin = std::chrono::steady_clock::now();
    std::uint32_t const task = start(root, box, fs.path());
    ASSERT_TRUE(answer_lookups(1, true));
    ASSERT_TRUE(box.receive_until(root, [&] { return box.has_state(task, px::SCAN_STATE_FINISHING); }))
        << daemon.stderr_text();
    std::int64_t id = 0;
    for (auto const& r : box.reports(task))
        if (r.has_threat_id() && r.scanreport().object() == fresh)
            id = r.threat_id();
    ASSERT_NE(0, id) << daemon.stderr_text();
    EXPECT_EQ("op=2", op_outcome(root, 1, id, qm::THREAT_OP_QUARANTINE)) << daemon.stderr_text();
    double const seconds = seconds_since(begin);
    EXPECT_LT(seconds, 3.0) << "root's work waited behind the user's digests";
    EXPECT_NE(0, ::access(fresh.c_str(), F_OK)) << "quarantined";
}

namespace {

// Digests of 4 GiB take half a minute or more on a busy machine: the wait
// limit is well beyond.
class DigestHuge : public DigestTurns
{
protected:
    static pellax_options_t options()
    {
        pellax_options_t o;
        o.env["PELLAX_WAIT_LIMIT_MS"] = "600000";
        return o;
    }

    DigestHuge()
        : DigestTurns(options())
    {
    }
};

} // namespace

// A file of 4 GiB and 10 bytes is digested and looked up in the cloud with
// the low 32 bits of its size.
TEST_F(DigestHuge, AFileOver4GiBIsLookedUpWithTheLowBitsOfItsSize)
{
#if defined(PX_UNDER_ASAN)
    // The digests are the library's, which the sanitizer does not see: the
    // run would show nothing the release run does not, in half a minute.
    GTEST_SKIP() << "shown by the release run";
#endif
    std::string const dir = home("big", 0);
    std::string const big = file(dir, "big", 0, "x", (off_t(4) << 30) + 10);
    client_peer_t root(socket_path);
    scan_inbox_t box;
    std::uint32_t const task = start(root, box, dir);
    ASSERT_TRUE(answer_lookups(1, false));
    ASSERT_TRUE(answer_lookups(0, true, 300000)) << "asked once the digests are known";
    auto const asked = cloud.wait_journal(1, std::chrono::seconds(60));
    ASSERT_EQ(1u, asked.size()) << daemon.stderr_text();
    EXPECT_EQ(au::ClientMessage::CHECK_FILE_REQUEST, asked[0].message.tag());
    EXPECT_EQ(big, asked[0].message.file().path());
    EXPECT_EQ(10u, asked[0].message.file().size());
    EXPECT_EQ(40u, asked[0].message.file().sha1().size());
    EXPECT_TRUE(box.receive_until(root, [&] { return box.has_state(task, px::SCAN_STATE_FINISHING); }))
        << daemon.stderr_text();
}

namespace {

// Reads of files named "stuck" never return; the wait limit is 1 s.
class DigestHang : public DigestTurns
{
protected:
    static pellax_options_t options()
    {
        pellax_options_t o = px_fault_options("pread64:1+:hang:*/stuck;pread:1+:hang:*/stuck");
        o.env["PELLAX_WAIT_LIMIT_MS"] = "1000";
        return o;
    }

    DigestHang()
        : DigestTurns(options())
    {
    }
};

} // namespace

// A digest whose read never returns ends at the wait limit: the scan goes on
// without the file's digests and finishes, and the user's next file is
// digested and looked up, in the turn the stuck job no longer holds. Root's
// REPORT of the stuck file's threat waits for its digests no longer than the
// wait limit and is recorded without them.
TEST_F(DigestHang, AReadThatNeverReturnsEndsItsJobAtTheWaitLimit)
{
    std::string const first = home("first", 1000);
    std::string const stuck = file(first, "stuck", 1000, kelpra_process_t::test_string());
    std::string const second = home("second", 1000);
    std::string const next = file(second, "next", 1000, "next content");

    client_peer_t root(socket_path);
    scan_inbox_t box;
    std::uint32_t const task = start(root, box, first);
    ASSERT_TRUE(answer_lookups(1, false));
    ASSERT_TRUE(box.receive_until(root, [&] { return box.has_state(task, px::SCAN_STATE_FINISHING); }))
        << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line("Debug: HashWorker: No digests of \"" + stuck + "\": not read within 1000 ms"))
        << daemon.stderr_text();
    EXPECT_TRUE(px_fault_acted(daemon, "pread64:1+:hang:*/stuck") || px_fault_acted(daemon, "pread:1+:hang:*/stuck"))
        << daemon.stderr_text();

    std::int64_t id = 0;
    for (auto const& r : box.reports(task))
        if (r.has_threat_id() && r.scanreport().object() == stuck)
            id = r.threat_id();
    ASSERT_NE(0, id) << daemon.stderr_text();

    std::uint32_t const again = start(root, box, second, false);
    ASSERT_TRUE(answer_lookups(1, true));
    auto const asked = cloud.wait_journal(1);
    ASSERT_EQ(1u, asked.size()) << daemon.stderr_text();
    EXPECT_EQ(next, asked[0].message.file().path());
    EXPECT_TRUE(box.receive_until(root, [&] { return box.has_state(again, px::SCAN_STATE_FINISHING); }))
        << daemon.stderr_text();

    EXPECT_EQ("op=6", op_outcome(root, 1, id, qm::THREAT_OP_REPORT)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line("Debug: No digests of \"" + stuck + "\" within 1000 ms; going on without"))
        << daemon.stderr_text();
    std::string const where = "CAST(path AS TEXT)='" + stuck + "'";
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat WHERE " + where + ";") == 1; }));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat WHERE " + where + " AND sha1 IS NULL AND sha256 IS NULL;"))
        << "recorded without digests";
}
