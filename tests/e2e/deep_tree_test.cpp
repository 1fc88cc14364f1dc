// A scan of a tree far deeper than the daemon's descriptor limit: the walk
// keeps a bounded number of directories open, so every file is scanned. The
// daemon starts by taking all the descriptors its hard limit allows.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/scratch_dir.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

pellax_options_t with_descriptor_limit(unsigned limit)
{
    pellax_options_t options;
    options.nofile_soft = limit;
    options.nofile_hard = limit;
    return options;
}

class DeepTree : public daemon_fixture_t
{
protected:
    DeepTree()
        : daemon_fixture_t(with_descriptor_limit(256))
    {
    }

    void SetUp() override
    {
        qm::PellaxConfig config = client_config(qm::LOG_LEVEL_INFO);
        start_serving(config);
    }

    scratch_dir_t dir{ "deep-tree" };
};

} // namespace

TEST_F(DeepTree, ATreeDeeperThanTheDescriptorLimitIsScannedWhole)
{
    std::string rel;
    for (int i = 0; i < 300; ++i) {
        rel += rel.empty() ? "d" : "/d";
        ASSERT_EQ(0, ::mkdir((dir.path() + "/" + rel).c_str(), 0755));
        dir.write(rel + "/f", "file");
    }
    kelpra_process_t engine;
    client_peer_t client(socket_path);
    M start = px_client_message(M::START_SCAN_REQUEST);
    start.set_serial(1);
    start.mutable_scan_request()->add_included_path(dir.path());
    start.mutable_scan_request()->set_origin(qm::APP_MORVAD);
    start.mutable_scan_request()->set_origin_pid(static_cast<std::uint32_t>(::getpid()));
    client.send(start);
    S answer;
    ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
    ASSERT_EQ(1u, answer.task_id()) << answer.ShortDebugString();
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(daemon.wait_line("Info: Scan #1: Finished, files scanned 300", 60000)) << daemon.stderr_text();
    EXPECT_EQ(300u, engine.wait_journal(300).size());
    for (std::string const& line : daemon.stderr_lines())
        EXPECT_NE(line.rfind("Warning: Scan #1", 0), 0u) << line;
}

namespace {

// The soft descriptor limit of a running process, from /proc.
std::string soft_descriptor_limit(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::strlen("Max open files")));
            std::string soft;
            fields >> soft;
            return soft;
        }
    return {};
}

} // namespace

// Started with a soft limit below the hard one, the daemon takes the hard one.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimitAtStart)
{
    pellax_options_t options;
    options.nofile_soft = 256;
    options.nofile_hard = 4096;
    pellax_process_t daemon(options);
    ASSERT_TRUE(daemon.configure(px_stderr_config(), 1)) << daemon.stderr_text();
    EXPECT_EQ("4096", soft_descriptor_limit(daemon.pid()));
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
}
