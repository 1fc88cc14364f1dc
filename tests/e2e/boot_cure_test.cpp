// Boot record cures end to end: a scan of loop devices of the test's own
// registers their boot records as threats, and THREAT_OP_REQUEST CURE runs
// through the threats engine to the healer and the stand-in engine, which
// cures the boot code through the device.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/loop_device.h"
#include "common/threats_fixture.h"
#include "kelpra/kelpra_cure.h"

using S = px::ServerMessage;

namespace {

class BootCure : public threats_fixture_t
{
protected:
    // Asks for the cure of `id`, answers the engine lookup and returns the
    // operation's answer.
    S cure(client_peer_t& client, std::int64_t id)
    {
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        EXPECT_TRUE(answer_kp(engine->socket_path()));
        return expect(client, S::THREATS_OP_RESPONSE, 20000);
    }

    // "<event>|<neutralized>|<report stored>" of the latest history row once
    // `rows` rows are stored.
    std::string last_row(int rows)
    {
        EXPECT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == rows; }))
            << sql("SELECT * FROM history;");
        return sql("SELECT event, IFNULL(neutralized, 0), length(scanreport) > 0 FROM history "
                   "ORDER BY history_id DESC LIMIT 1;");
    }
};

} // namespace

// Boot records on loop devices of the test's own: the engine cures the boot
// code through the device, and only a cured disk has its partition tables
// read again (on the disk worker), which a device without partition scans
// refuses with EINVAL: the Warning shows the re-read was tried.
TEST_F(BootCure, ABootRecordIsCuredThroughTheEngineAndOnlyACuredDiskIsReadAgain)
{
    struct case_t
    {
        char const* name;
        char const* mark;
        bool partscan;
        std::string outcome;
        std::string line;
        bool cured;
        bool reread_refused;
    } const cases[] = {
        {"cured", "kelpra: cure\n", true, "op=1", "Notice: Boot cured: ", true, false},
        {"cured on a disk that refuses the re-read", "kelpra: cure\n", false, "op=1", "Notice: Boot cured: ", true,
         true},
        {"cannot be cured", "kelpra: cure fails\n", false, "op=1 error=43",
         "Error: Boot cure failed: Object cannot be cured: ", false, false},
    };
    std::vector<std::unique_ptr<loop_device_t>> devices;
    px::ClientMessage start = px_start_message(serial_ + 1, tree.path());
    for (auto const& c : cases) {
        devices.push_back(std::make_unique<loop_device_t>(c.partscan));
        if (!devices.back()->valid())
            GTEST_SKIP() << "no loop device: " << devices.back()->reason();
        ASSERT_TRUE(devices.back()->write(c.mark));
        start.mutable_scan_request()->add_boot_dev_path(devices.back()->path());
    }
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, start);
    ASSERT_EQ(std::size(cases), ids.size()) << daemon.stderr_text();

    int rows = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        std::string const& device = devices[i]->path();
        SCOPED_TRACE(std::string(c.name) + " on " + device);
        S const answer = cure(client, ids[device]);
        EXPECT_EQ(c.outcome, px_op_outcome(answer)) << answer.ShortDebugString();
        EXPECT_TRUE(daemon.has_line(c.line + "\"" + device + "\"")) << daemon.stderr_text();
        std::string code(kelpra_boot_code_size, '\0');
        std::string const text = c.cured ? kelpra_cured_text : c.mark;
        code.replace(0, text.size(), text);
        EXPECT_EQ(code, devices[i]->read(kelpra_boot_code_size));
        EXPECT_EQ(c.reread_refused,
                  daemon.has_line("Warning: Rereading partition tables: ioctl: Invalid argument [system:22]: \"" +
                                  device + "\""))
            << daemon.stderr_text();
        rows += 2;
        EXPECT_EQ(std::string("2|") + (c.cured ? "1" : "0") + "|1\n", last_row(rows));
    }

    // Each cure went to the engine as a boot request with cure on.
    std::vector<std::string> boot_cures;
    for (auto const& e : engine->journal())
        if (e.request.has_scan_boot_request() && e.request.scan_boot_request().cure())
            boot_cures.push_back(e.request.scan_boot_request().path());
    std::vector<std::string> expected;
    for (auto const& d : devices)
        expected.push_back(d->path());
    EXPECT_EQ(expected, boot_cures);
}
