/*
 * Keeps descriptors open for a while after a cure's engine link is lost, within limits for each
 * uid. A caller first gets a slot from take(), which counts it against the uid, then hands slot,
 * descriptor and engine pidfd to keep(). The entry ends when the pidfd reports that the process
 * has gone or when its own timer runs out, whichever comes first, and the slot's count is then
 * given back. The counts sit behind a shared pointer, so a slot can outlive the object that issued
 * it. No lock guards this state.
 */
#include "threats/px_kept_numbers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"

struct px_kept_numbers_t::engine_t
{
    engine_t(boost::asio::io_context& io, pid_t p, int fd) : pid(p), pidfd(io, fd) {}
    pid_t pid;
    boost::asio::posix::stream_descriptor pidfd;
};

// Members are destroyed in reverse order, so the descriptor goes before the slot: the count drops
// once the number is gone.
struct px_kept_numbers_t::kept_t
{
    kept_t(boost::asio::io_context& io, slot_t s, px_fd_t n, std::shared_ptr<engine_t> e)
        : slot(std::move(s)), number(std::move(n)), engine(std::move(e)), timer(io)
    {
    }
    slot_t slot;
    px_fd_t number;
    std::shared_ptr<engine_t> engine;
    boost::asio::steady_timer timer;
};

namespace {

// The process of the pidfd `fd` has ended (or the pidfd says nothing).
bool kept_engine_ended(int fd)
{
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    // The zero timeout makes this a pure check. A pidfd turns readable when its process ends; a
    // poll error (-1) counts as ended too.
    return ::poll(&p, 1, 0) != 0;
}

} // namespace

px_kept_limits_t px_kept_limits_for(std::uint64_t descriptors)
{
    px_kept_limits_t limits;
    // A quarter of the descriptor limit, held within 16 and 65536: 1024 gives 256, while 0 (the
    // limit could not be read) gives 16.
    limits.shared = static_cast<unsigned>(std::clamp<std::uint64_t>(descriptors / 4, 16, 65536));
    return limits;
}

px_kept_limits_t px_kept_limits_of_process()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return px_kept_limits_for(0);
    return px_kept_limits_for(limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur);
}

boost::system::error_code px_kept_numbers_t::limit_code()
{
    return nb_text_code(qm::EC_LIMIT_REACHED,
                        "too many descriptors are kept for cures whose engine link was lost: they are freed when "
                        "that engine ends, or after a cure's time limit");
}

// The moved-from slot is left without counts_, so its reset() does nothing and the count is given
// back once.
px_kept_numbers_t::slot_t::slot_t(slot_t&& other) noexcept
    : counts_(std::move(other.counts_)), uid_(other.uid_)
{
}

px_kept_numbers_t::slot_t& px_kept_numbers_t::slot_t::operator=(slot_t&& other) noexcept
{
    if (this != &other) {
        reset();
        counts_ = std::move(other.counts_);
        uid_ = other.uid_;
    }
    return *this;
}

void px_kept_numbers_t::slot_t::reset()
{
    if (!counts_)
        return;
    auto const it = counts_->by_uid.find(uid_);
    // An entry is erased at zero, so the map lists just the uids that hold something.
    if (it != counts_->by_uid.end() && --it->second == 0)
        counts_->by_uid.erase(it);
    if (uid_ != 0)
        --counts_->shared;
    counts_.reset();
}

px_kept_numbers_t::px_kept_numbers_t(boost::asio::io_context& io, limits_t limits)
    : io_(io)
    , limits_(limits)
    , counts_(std::make_shared<counts_t>())
    , nothing_(::open("/dev/null", O_RDONLY | O_CLOEXEC))
    , alive_(std::make_shared<bool>(true))
{
}

px_kept_numbers_t::~px_kept_numbers_t()
{
    *alive_ = false;
    // An engine may still be at a request: its number stays taken for as
    // long as the process lives.
    for (auto& k : kept_)
        (void)k.second->number.release();
    kept_.clear();
    engines_.clear();
}

// An empty slot means refusal, with nothing counted. Uid 0 is measured against its own limit and
// stays out of the shared total. With shared 256 and newcomers() at 32, say, a uid that already
// holds one is refused once 224 are taken, a uid with none at 256.
px_kept_numbers_t::slot_t px_kept_numbers_t::take(std::uint32_t uid)
{
    slot_t slot;
    unsigned const mine = held(uid);
    // The last shared slots are for uids that hold none.
    unsigned const room = mine == 0 ? limits_.shared : limits_.shared - std::min(limits_.shared, limits_.newcomers());
    if (uid == 0 ? mine >= limits_.root : mine >= limits_.per_uid || counts_->shared >= room)
        return slot;
    ++counts_->by_uid[uid];
    if (uid != 0)
        ++counts_->shared;
    slot.counts_ = counts_;
    slot.uid_ = uid;
    return slot;
}

unsigned px_kept_numbers_t::held(std::uint32_t uid) const
{
    auto const it = counts_->by_uid.find(uid);
    return it == counts_->by_uid.end() ? 0 : it->second;
}

// Root's slots are included here, unlike in counts_->shared.
unsigned px_kept_numbers_t::held() const
{
    unsigned total = 0;
    for (auto const& c : counts_->by_uid)
        total += c.second;
    return total;
}

void px_kept_numbers_t::keep(slot_t slot, px_fd_t number, pid_t pid, px_fd_t engine, std::chrono::milliseconds limit)
{
    std::shared_ptr<engine_t> watched;
    if (engine.valid()) {
        auto const known = engines_.find(pid);
        // The same pid with its process alive is the same process.
        if (known != engines_.end() && !kept_engine_ended(known->second->pidfd.native_handle())) {
            watched = known->second;
        } else {
            // An ended process whose pid was reused is replaced in the map; entries kept for it
            // still hold the old engine_t and its wait.
            watched = std::make_shared<engine_t>(io_, pid, engine.release());
            engines_[pid] = watched;
            // Weak, so that the pending wait does not keep the engine_t alive or raise the use
            // count drop() relies on.
            std::weak_ptr<engine_t> const weak = watched;
            watched->pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                      [this, alive = alive_, weak](boost::system::error_code const& ec) {
                                          if (!*alive || ec == boost::asio::error::operation_aborted)
                                              return;
                                          if (auto e = weak.lock())
                                              engine_ended(e);
                                      });
        }
    }
    std::uint64_t const id = next_id_++;
    auto kept = std::make_unique<kept_t>(io_, std::move(slot), std::move(number), watched);
    kept->timer.expires_after(limit);
    kept->timer.async_wait([this, alive = alive_, id](boost::system::error_code const& ec) {
        if (*alive && ec != boost::asio::error::operation_aborted)
            drop(id);
    });
    kept_.emplace(id, std::move(kept));
}

void px_kept_numbers_t::engine_ended(std::shared_ptr<engine_t> const& engine)
{
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second->engine == engine)
            it = kept_.erase(it);
        else
            ++it;
    }
    // The pid may by now belong to a newer engine_t, which must stay.
    auto const it = engines_.find(engine->pid);
    if (it != engines_.end() && it->second == engine)
        engines_.erase(it);
}

void px_kept_numbers_t::drop(std::uint64_t id)
{
    // The entry may already have gone with its engine while this timer's completion was queued.
    auto const it = kept_.find(id);
    if (it == kept_.end())
        return;
    std::shared_ptr<engine_t> const engine = it->second->engine;
    kept_.erase(it);
    // Two references are this local one and the map's; a third means another entry still needs the
    // watch.
    if (!engine || engine.use_count() > 2)
        return;
    // No number is kept for that process any more: it is no longer watched.
    auto const e = engines_.find(engine->pid);
    if (e != engines_.end() && e->second == engine)
        engines_.erase(e);
}

// `pid` stays 0 unless a valid pidfd is returned. With an invalid one, keep() watches no process
// and the timer alone ends the entry.
px_fd_t px_open_peer_process(int socket, pid_t& pid)
{
    pid = 0;
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0)
        return px_fd_t();
    px_fd_t fd(static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0u)));
    if (fd.valid())
        pid = cred.pid;
    return fd;
}
