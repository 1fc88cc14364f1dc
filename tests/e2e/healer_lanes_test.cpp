// Cures of different uids in lanes of their own: a user's cures that the
// engine never answers hold that user's lane only, and root's cure of its
// own file goes through at once.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"
#include "kelpra/kelpra_cure.h"
#include "quarantine.pb.h"
#include "scan/px_cure_stage.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::uint32_t const lane_user = 1000;
unsigned const lanes_wait_limit_ms = 6000;

class HealerLanes : public threats_fixture_t
{
protected:
    HealerLanes() : threats_fixture_t(options()) {}
    static pellax_options_t options()
    {
        pellax_options_t o;
        o.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(lanes_wait_limit_ms);
        return o;
    }
};

} // namespace

TEST_F(HealerLanes, AUsersCuresTheEngineNeverAnswersHoldNoneOfRootsCure)
{
    // The engine never answers a cure of the lane_user's files (their private
    // links), and answers root's at once.
    kelpra_options_t slow;
    slow.rules = "delay */" + std::string(px_cure_stage_prefix) + "*/slow* 600000\n"
                 + "delay */" + std::string(px_cure_stage_prefix) + "*/*.d2 600000\n";
    engine = std::make_unique<kelpra_process_t>(slow);

    std::string const mine = tree.path() + "/mine";
    std::string const roots = tree.path() + "/root";
    ASSERT_EQ(0, ::mkdir(mine.c_str(), 0755));
    ASSERT_EQ(0, ::chown(mine.c_str(), lane_user, lane_user));
    ASSERT_EQ(0, ::mkdir(roots.c_str(), 0755));
    for (char const* name : {"slow1", "slow2"}) {
        std::string const path = tree.write(std::string("mine/") + name, "kelpra: cure\n");
        ASSERT_EQ(0, ::chown(path.c_str(), lane_user, lane_user));
    }
    std::string const fresh = tree.write("root/fresh.com", "kelpra: cure\n");
    std::string const q = tree.path() + "/" + px_qdir_name;
    ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    std::vector<std::string> const entries = {
        "0123abcd-0000-4000-8000-0000000000a1", "0123abcd-0000-4000-8000-0000000000a2",
        "0123abcd-0000-4000-8000-0000000000a3", "0123abcd-0000-4000-8000-0000000000a4"};
    for (std::size_t i = 0; i < entries.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(plant_user_entry(q, entries[i], "e" + std::to_string(i), lane_user));

    // The lane_user registers its two threats and finds its four entries.
    client_peer_t ann(client_socket(lane_user));
    scan_inbox_t box;
    auto ids = scan(ann, box, mine);
    ASSERT_EQ(2u, ids.size()) << daemon.stderr_text();
    M subscribe = px_client_message(M::SUBSCRIBE_TO_QUARANTINE);
    ann.send(subscribe);
    M discover = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
    discover.add_qpath(tree.path());
    ann.send(discover);
    expect(ann, S::DISCOVERY_QUARANTINE_RESPONSE, 20000);
    std::string const qdb = lib.path() + "/" + px_config_t::quarantine_db_name + ".db";
    std::vector<std::int64_t> file_ids;
    for (auto const& id : entries) {
        std::string const row = px_sqlite_shell(
            qdb, "SELECT file_id FROM file WHERE CAST(uuid AS TEXT) = '" + id + "';");
        ASSERT_FALSE(row.empty()) << id << daemon.stderr_text();
        file_ids.push_back(std::stoll(row));
    }

    // Four entry cures and two threat cures, all in the lane_user's lane.
    for (auto const file_id : file_ids) {
        ann.send(px_quarantine_op_message(++serial_, qm::QENTRY_ACTION_CURE, file_id));
    }
    for (auto const& id : ids)
        ann.send(px_threat_op_message(++serial_, id.second, qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    ASSERT_FALSE(engine->wait_journal(3).empty());

    // Root's own fresh threat: registered and cured while the lane_user's lane
    // is held.
    client_peer_t root(socket_path);
    scan_inbox_t root_box;
    auto const root_ids = scan(root, root_box, roots);
    ASSERT_EQ(1u, root_ids.count(fresh)) << daemon.stderr_text();
    auto const asked = std::chrono::steady_clock::now();
    root.send(px_threat_op_message(++serial_, root_ids.at(fresh), qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    S const answer = expect(root, S::THREATS_OP_RESPONSE, 20000);
    auto const took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ("op=1", px_op_outcome(answer)) << daemon.stderr_text();
    EXPECT_LT(took, std::chrono::milliseconds(lanes_wait_limit_ms / 3));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(fresh));
    // The user's lane has one of its cures in hand, the rest wait.
    auto const cures = engine->cure_paths();
    EXPECT_EQ(1, std::count_if(cures.begin(), cures.end(),
                               [](std::string const& p) { return p.find("/fresh.com") == std::string::npos; }));
}
