/*
 * Wires a registry to one end of a socketpair and drives its event loop from the calling thread,
 * so handlers run only inside run() and run_until(). Messages written to the peer's end pass
 * through deliver(), which configure() builds on. The handed places are process-wide state, set on
 * construction and withdrawn on destruction.
 */
#include "common/registry_fixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "tasks/px_disk_worker.h"
#include "tasks/px_scan.h"

registry_fixture_t::registry_fixture_t()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    peer.reset(fds[0]);
    // Only the number is kept, for deliver() to query unread bytes; the fixture never closes it.
    daemon_fd_ = fds[1];
    inventory.reset(new px_inventory_t(fds[1]));
    inventory->scan->disk_worker().set_roots(disks.roots());
    int const dir = ::open(handed_dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    handed_ = px_handed_dir_t::open(dir, handed_dir_.path(), why);
    ::close(dir);
    if (!handed_)
        throw std::runtime_error("no handed places: " + why);
    px_set_handed_places(handed_);
}

registry_fixture_t::~registry_fixture_t()
{
    inventory.reset();
    // A configuration may have installed other places since; those are left alone.
    if (px_handed_places() == handed_)
        px_set_handed_places(nullptr);
    handed_->close();
}

void registry_fixture_t::run()
{
    // An io_context that ran out of work stays stopped, and poll() would return at once without
    // this.
    inventory->io.restart();
    inventory->io.poll();
}

bool registry_fixture_t::run_until(std::function<bool()> const& done, int timeout_ms)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Tested before the deadline, so a condition that already holds succeeds even with a timeout
    // of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        inventory->io.restart();
        inventory->io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

void registry_fixture_t::configure(qm::PellaxConfig const& config, std::uint32_t revision)
{
    deliver(px_config_response(config, revision));
    run();
    ASSERT_TRUE(peer.expect(qm::Pellax2MorvadMessage::MY_INFO_NOTIFICATION));
}

void registry_fixture_t::deliver(qm::Morvad2PellaxMessage const& message)
{
    peer.send(message);
    // Handled once the daemon's end has nothing left to read and the loop
    // has run what became ready.
    run_until([&] {
        int unread = 0;
        ::ioctl(daemon_fd_, FIONREAD, &unread);
        return unread == 0;
    });
    run();
}
