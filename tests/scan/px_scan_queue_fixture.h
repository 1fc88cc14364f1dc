// Fixture of the scan-queue tests: a queue on the registry fixture, an owner
// that records what the queue tells it, and cloud answers given by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/run_until.h"
#include "common/scan_queue_driver.h"
#include "common/scratch_dir.h"
#include "common/sha1sum_hex.h"
#include "scan/px_cloud_lookup.h"
#include "scan/px_scan_queue.h"

namespace scan_queue_test {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records what the queue tells its owner, by path (holding no file).
class owner_t : public px_scan_queue_t<test_file_t>::delegate
{
public:
    using file_ptr = std::shared_ptr<test_file_t>;

    void on_cloud_clean(file_ptr const& f) override { note(f, "clean"); }
    void on_cloud_virus(file_ptr const& f, qm::Virus const& v) override { note(f, "virus " + v.name()); }
    void on_cloud_unknown(file_ptr const& f) override
    {
        note(f, "unknown");
        if (on_unknown)
            on_unknown(f);
    }
    void on_cloud_error(file_ptr const& f) override { note(f, "error"); }
    void on_enqueue_failed(file_ptr const& f) override { note(f, "enqueue-failed"); }
    void on_sha1_error(file_ptr const& f, std::exception_ptr const& e) override
    {
        note(f, "sha1-error " + nb_exception_ptr_text(e));
    }
    void on_sha1_computed(file_ptr const& f) override { note(f, "sha1"); }
    bool on_file_opened(file_ptr const&, bool) override { return false; }
    void on_open_error(file_ptr const& f, boost::system::error_code const& ec, char const*) override
    {
        note(f, "open-error " + ec.message());
    }

    std::size_t count(std::string const& kind) const
    {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(),
            [&](std::pair<std::string, std::string> const& c) { return c.second == kind; }));
    }

    std::vector<std::pair<std::string, std::string>> calls;  // (path, kind)
    std::function<void(file_ptr const&)> on_unknown;

private:
    void note(file_ptr const& f, std::string const& kind) { calls.emplace_back(f->path, kind); }
};

class ScanQueue : public testing::Test
{
protected:
    // Logs through the capturing sink (AUTO keeps the installed one).
    void configure(bool use_cloud)
    {
        qm::PellaxConfig config = px_captured_config();
        config.set_use_cloud(use_cloud);
        config.set_max_cache_size(1000000);
        f.configure(config);
    }
    std::shared_ptr<px_scan_queue_t<test_file_t>> make_queue()
    {
        return px_scan_queue_t<test_file_t>::create(*f.inventory, &owner);
    }
    px_cloud_lookup_t& cloud() { return f.inventory->cloud_lookup(); }
    // Runs the loop's handlers one at a time until every file enqueued is
    // back from the open worker, and no further.
    void opened(std::shared_ptr<px_scan_queue_t<test_file_t>> const& queue)
    {
        ASSERT_TRUE(px_run_until(f.inventory->io, [&] { return queue->opening_count() == 0; }));
    }
    void answer_lookup(std::string const& path)
    {
        qm::Morvad2PellaxMessage m = px_morvad_message(qm::Morvad2PellaxMessage::GET_AURVEN_RESPONSE);
        m.set_socket_path(path);
        f.deliver(m);
    }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    scratch_dir_t dir{"scan-queue"};
    owner_t owner;
};

inline std::string raw_sha1_of_file(std::string const& path)
{
    return px_sha1_from_hex(sha1sum_hex(path));
}

}  // namespace scan_queue_test
