/*
 * Runs one client's link: takes in framed messages, dispatches them, and releases all the client
 * holds when the link ends. Ordinary frames are parsed on the event loop; a large one goes to the
 * frame checker's thread, which reads and parses it in turns and posts the steps that touch link
 * state back to the loop. The memory the link holds is summed by holding() and reported to a quota
 * shared by the links, while a timer closes a link whose frame stalls. Failures end in
 * disconnect(), which does its work once.
 */
#include "client/px_client_tie.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include "client/px_link_quota.h"
#include "client/px_server.h"
#include "core/px_inventory.h"
#include "core/px_stat_collector.h"
#include "core/px_task_queue.h"
#include "core/px_wait_limit.h"
#include "flow/px_flow_cmds.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "quarantine/px_quarantine_engine.h"
#include "scan/px_file.h"
#include "tasks/px_disk.h"
#include "tasks/px_disk_worker.h"
#include "tasks/px_scan.h"
#include "threats/px_threats_engine.h"

namespace {

// The number of the last link started in this process.
std::uint32_t link_counter = 0;

// Digits come out lowest first and are put in front: 26 gives "a", then "1a". The loop body runs
// at least once, so 0 gives "0" and not an empty string.
std::string hex(std::uint32_t n)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[n % 16]);
        n /= 16;
    } while (n != 0);
    return text;
}

} // namespace

// Two steps, because start() calls shared_from_this(), which works only once a shared_ptr owns the
// object and so not in the constructor.
std::shared_ptr<px_client_tie_t> px_client_tie_t::create(px_inventory_t& registry, std::uint32_t uid,
                                                         std::shared_ptr<socket_t> const& socket)
{
    std::shared_ptr<px_client_tie_t> link(new px_client_tie_t(registry, uid));
    link->start(socket);
    return link;
}

px_client_tie_t::px_client_tie_t(px_inventory_t& registry, std::uint32_t uid)
    : nb_ipc_link_t(nb_ipc_max_message_size), registry_(registry), uid_(uid)
    , list_dir_(new px_list_dir_t(registry.io, max_message_size))
    // The disk list reads the tables the scan registry's disk steps read.
    , disk_lister_(new px_disk_lister_t(registry.io, [roots = registry.scan->disk_worker().roots()] {
        return px_enumerate_disks(false, roots);
    }))
    , client_scan_(registry)
{
    release_read_room = true;
    large_frame_size = large_body;
    large_frame_begun = true;
}

px_client_tie_t::~px_client_tie_t() = default;

void px_client_tie_t::start(std::shared_ptr<socket_t> const& socket)
{
    prefix_ = "Client 0x" + hex(++link_counter);
    debug("Created");
    threats_ = registry_.threats_engine->create_connection(
        std::weak_ptr<px_threats_connection_t::delegate_t>(shared_from_this()));
    quarantine_ = registry_.quarantine_engine->create_connection(
        std::weak_ptr<px_quarantine_connection_t::delegate_t>(shared_from_this()));
    flows_.reset(new px_flow_cmds_t(*this));
    this->socket = socket;
    async_read_message();
    // At shutdown every link still up is torn down before the registry's
    // components go.
    stop_connection_ = registry_.connect_stop([this] { disconnect(); });
    // Tells disconnect() that there is a client count and a quota membership to give back. A link
    // that goes down before this point must not lower the count.
    counted_ = true;
    // Held weakly, so the quota's callback does not keep a dead link alive.
    std::weak_ptr<px_client_tie_t> weak = shared_from_this();
    member_ = px_link_quota_t::instance().join(uid_, [weak](px_link_quota_t::over_t why, std::uint64_t held) {
        if (auto self = weak.lock())
            self->evicted(why, held);
    });
    px_client_count_signal(1);
    stall_timer_.reset(new boost::asio::steady_timer(registry_.io));
    check_stall_later();
}

bool px_client_tie_t::debug_ipc() const
{
    return registry_.config.debug_client_ipc();
}

void px_client_tie_t::debug(std::string const& text) const
{
    if (nb_log_threshold <= NB_LOG_DEBUG && debug_ipc())
        nb_log(NB_LOG_DEBUG, prefix_ + " " + text);
}

void px_client_tie_t::warning(std::string const& text) const
{
    NB_LOG(NB_LOG_WARNING, prefix_ + ": " + text);
}

std::shared_ptr<nb_ipc_link_t> px_client_tie_t::shared_link()
{
    return shared_from_this();
}

void px_client_tie_t::send(px::ServerMessage const& message)
{
    if (torn_down_ || !is_open())
        return;
    async_send_message(message);
    // Both limits are tested after queueing, so the queue can pass max_queued_bytes by one message
    // before the link is closed. The slow reader test comes first and names the cause when both
    // limits are broken.
    if (queued_bytes() > max_queued_bytes)
        close_as_too_slow();
    else if (!hold(holding(read_buffer.capacity)))
        close_over_quota(holding(read_buffer.capacity));
}

void px_client_tie_t::send_frames(nb_ipc_buffer_t& frames)
{
    if (torn_down_ || !is_open())
        return;
    async_send_frames(frames);
    if (queued_bytes() > max_queued_bytes)
        close_as_too_slow();
    else if (!hold(holding(read_buffer.capacity)))
        close_over_quota(holding(read_buffer.capacity));
}

std::uint64_t px_client_tie_t::holding(std::uint64_t read_capacity) const
{
    // The first nb_ipc_read_chunk bytes of the read buffer are free of charge: a capacity of the
    // chunk plus 1000 counts as 1000, a smaller one as 0 rather than wrapping below zero.
    std::uint64_t const read = read_capacity > nb_ipc_read_chunk ? read_capacity - nb_ipc_read_chunk : 0;
    // Relayed bytes are part of queued_bytes() and are taken out again. threats_ is null before
    // start() has made it and after disconnect().
    return read + parsing_ + queued_bytes() - relayed_ + quarantine_requests_.bytes() + threat_requests_.bytes()
           + (threats_ ? threats_->held_bytes() : 0);
}

bool px_client_tie_t::admit_engine_request(px_engine_requests_t& requests, px_engine_requests_t::kind_t kind,
                                           std::uint32_t serial, std::uint64_t bytes)
{
    // Admitted first, so that holding() already includes the request when the quota is asked; a
    // refusal by the quota takes it back. Unlike in send(), the link stays open and the caller
    // gets false.
    if (!requests.admit(kind, serial, bytes))
        return false;
    if (hold(holding(read_buffer.capacity)))
        return true;
    requests.withdraw(kind, serial);
    return false;
}

bool px_client_tie_t::hold(std::uint64_t bytes)
{
    auto const refused = px_link_quota_t::instance().hold(member_, bytes);
    if (!refused)
        return true;
    // Kept for the text of close_over_quota(), which therefore belongs only after a hold() that
    // returned false.
    refused_ = *refused;
    return false;
}

void px_client_tie_t::on_read_reserve(std::uint64_t capacity)
{
    if (torn_down_)
        return;
    // Asks with the capacity passed in, not the buffer's present one, so the quota can refuse room
    // before it is counted.
    if (!hold(holding(capacity)))
        close_over_quota(holding(capacity));
}

void px_client_tie_t::on_write_begin()
{
    // Marks the relayed bytes as part of the write now starting. Without the mark, the end of a
    // write that was already under way would count them as sent.
    if (relayed_ != 0)
        relayed_in_flight_ = true;
}

void px_client_tie_t::on_write_end()
{
    if (torn_down_)
        return;
    bool const taken = relayed_in_flight_;
    // Cleared before relayed_taken() is called, so that bytes relayed from within that call are
    // counted afresh and not wiped afterwards.
    if (taken) {
        relayed_ = 0;
        relayed_in_flight_ = false;
    }
    hold(holding(read_buffer.capacity));
    if (taken)
        quarantine_->relayed_taken();
}

void px_client_tie_t::close_over_quota(std::uint64_t wanted)
{
    if (torn_down_ || !is_open())
        return;
    close_for(over_quota_text(refused_, wanted) + "; closing the link");
}

void px_client_tie_t::evicted(px_link_quota_t::over_t why, std::uint64_t held)
{
    if (torn_down_ || !is_open())
        return;
    if (why == px_link_quota_t::over_t::share) {
        close_for(over_quota_text(why, held) + "; closing the link, the one of them holding the most");
        return;
    }
    close_for(over_quota_text(why, held) + "; closing the link to make room for a uid that holds less");
}

std::string px_client_tie_t::over_quota_text(px_link_quota_t::over_t why, std::uint64_t bytes) const
{
    auto const& quota = px_link_quota_t::instance();
    if (why == px_link_quota_t::over_t::share)
        return "Client links of uid " + std::to_string(uid_) + " would hold more than their share, "
               + std::to_string(quota.share(uid_))
               + " bytes of unfinished frames, unread answers and registered threats, this one "
               + std::to_string(bytes);
    return "Client links would hold more than " + std::to_string(quota.max_bytes())
           + " bytes of unfinished frames and unread answers, this one " + std::to_string(bytes);
}

std::chrono::milliseconds px_client_tie_t::frame_deadline()
{
    return px_wait_limit() * frame_deadline_limits;
}

void px_client_tie_t::check_stall_later()
{
    // At the next wait limit, or at the unfinished frame's deadline when
    // that comes first.
    auto when = std::chrono::steady_clock::now() + px_wait_limit();
    auto const begun = unfinished_frame_begun();
    if (begun)
        when = std::min(when, *begun + frame_deadline());
    // Held weakly, so a waiting timer does not keep the link alive; a cancelled wait or a link
    // already gone ends the chain of checks.
    std::weak_ptr<px_client_tie_t> weak = shared_from_this();
    stall_timer_->expires_at(when);
    stall_timer_->async_wait([weak](boost::system::error_code const& ec) {
        auto self = weak.lock();
        if (!ec && self)
            self->check_stall();
    });
}

void px_client_tie_t::check_stall()
{
    if (torn_down_ || !is_open())
        return;
    auto const begun = unfinished_frame_begun();
    // Measured from the frame's first byte, whatever has arrived since. This catches a sender that
    // trickles a byte now and then, which would restart the stall clock below each time.
    if (begun && std::chrono::steady_clock::now() >= *begun + frame_deadline()) {
        close_for("Client sent part of a frame and did not finish it within "
                  + std::to_string(frame_deadline().count()) + " ms; closing the link");
        return;
    }
    // Sums what the event loop and the frame checker have read, so progress on either side changes
    // the mark. The checker adds from its own thread, hence the atomic; only the number matters,
    // so relaxed order is enough.
    std::uint64_t const mark = bytes_read + large_read_.load(std::memory_order_relaxed);
    bool const unfinished = frame_unfinished();
    // Bytes the client sent that the daemon has not read yet (a large
    // frame's reader waits its turn on a busy machine) are no stall of the
    // client's: the clock starts again.
    bool const unread = unfinished && unread_bytes_wait();
    // The frame must have been unfinished at the last change too, with no new byte for a whole
    // wait limit. The time is tested explicitly because the timer may fire early for a frame
    // deadline. With a limit of 10 s and the last change noted at 0 s, a check at 10 s closes the
    // link; one new byte seen at that check moves the earliest close to 20 s.
    if (unfinished && !unread && stall_unfinished_ && mark == stall_mark_
        && std::chrono::steady_clock::now() >= stall_checked_ + px_wait_limit()) {
        close_for("Client sent part of a frame and nothing of it for "
                  + std::to_string(px_wait_limit().count()) + " ms; closing the link");
        return;
    }
    // The time is renewed only on a change, so stall_checked_ marks the start of the quiet period
    // and not the last check.
    if (unread || mark != stall_mark_ || unfinished != stall_unfinished_) {
        stall_checked_ = std::chrono::steady_clock::now();
        stall_mark_ = mark;
        stall_unfinished_ = unfinished;
    }
    check_stall_later();
}

bool px_client_tie_t::unread_bytes_wait() const
{
    int n = 0;
    // FIONREAD gives the number of bytes waiting in the socket's receive queue; a failed call
    // counts as none.
    return socket && ::ioctl(socket->native_handle(), FIONREAD, &n) == 0 && n > 0;
}

void px_client_tie_t::close_as_too_slow()
{
    close_for("Client does not read its answers, " + std::to_string(queued_bytes())
              + " bytes wait; closing the link");
}

void px_client_tie_t::close_for(std::string const& reason)
{
    warning(reason);
    // A failing close is only logged, so that the disconnect below is still posted.
    try {
        close();
    } catch (std::exception const& e) {
        warning(nb_exception_text(e));
    }
    // Runs as a job of its own because callers may be in the middle of a send, a read or the
    // quota's callback, and disconnect() leaves the quota and frees members they still use. The
    // captured pointer keeps the link alive until then.
    boost::asio::post(registry_.io, [self = shared_from_this()] { self->disconnect(); });
}

void px_client_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    try {
        px::ClientMessage message;
        // The complete parse: a required field missing anywhere (a tag outside
        // its enum included) fails it, and the library logs which one.
        if (!message.ParseFromZeroCopyStream(&input))
            throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT));
        // An exception from handling a message ends the link just as a malformed one does.
        dispatch(message);
    } catch (std::exception const& e) {
        fail(e);
    }
}

// A large frame costs the event loop too much, in its reads as in its
// parse: the frame checker reads the rest of it from a duplicate of the
// socket and parses it, and the frame's memory is freed there too.
struct px_client_tie_t::large_frame_t
{
    // Has no lock: the event loop fills it before the job is enqueued, and from then on the
    // checker's job uses it until it hands the frame back.
    nb_ipc_buffer_t bytes;
    // The frame's size, length field included.
    std::uint64_t end = 0;
    // A duplicate of its own, so the checker's reads stay on this connection even if the link
    // closes its socket and the number is reused. Left empty for a frame that arrived whole.
    px_fd_t socket;
    // Set on the frame checker once the frame is whole.
    std::atomic<bool> whole{false};
    // When its first byte arrived.
    std::chrono::steady_clock::time_point begun;
};

boost::optional<std::chrono::steady_clock::time_point> px_client_tie_t::unfinished_frame_begun() const
{
    if (!frame_unfinished())
        return boost::none;
    if (reading_ && !reading_->whole.load(std::memory_order_relaxed))
        return reading_->begun;
    // A default time point stands for no known start, and then no deadline applies.
    if (frame_begun == std::chrono::steady_clock::time_point())
        return boost::none;
    return frame_begun;
}

bool px_client_tie_t::frame_unfinished() const
{
    // Once the frame is whole the client has done its part: the wait for the parse must not count
    // as the client's stall.
    if (reading_ && !reading_->whole.load(std::memory_order_relaxed))
        return true;
    if (read_buffer.size == 0)
        return false;
    if (read_buffer.size < 4)
        return true;
    std::uint32_t length = 0;
    std::memcpy(&length, read_buffer.data, 4);
    // The length excludes its own 4 bytes: a length of 10 is complete at 14 bytes, and 13 are
    // unfinished. The sum is 64-bit, so a length near the 32-bit maximum does not wrap to a small
    // number.
    return read_buffer.size < 4 + static_cast<std::uint64_t>(length);
}

namespace {

// The most a turn of the frame checker reads of one frame, and the longest
// it lasts: the frames of several links take turns.
constexpr std::uint64_t large_frame_turn = 4 * 1048576;
constexpr auto large_frame_turn_time = std::chrono::milliseconds(50);
// How long a turn waits for more of the frame before it leaves the socket
// to the event loop: a worker that ends with each pause in a quick sender's
// stream would cost the event loop a thread start for each.
constexpr int large_frame_pause_ms = 20;
// The scheduling nice value of the frame checker's thread: a frame is
// background work, and gives way to the event loop's wake-ups.
constexpr int large_frame_nice = 10;

} // namespace

void px_client_tie_t::on_large_frame(nb_ipc_buffer_t& frame)
{
    auto large = std::make_shared<large_frame_t>();
    // Takes over the memory without a copy and leaves the link's read buffer empty. The frame must
    // already contain its 4-byte length field, which is read next.
    large->bytes.swap(frame);
    std::uint32_t length = 0;
    std::memcpy(&length, large->bytes.data, 4);
    large->end = 4 + static_cast<std::uint64_t>(length);
    // The bytes move from the read buffer: the holding does not grow.
    parsing_ = large->bytes.capacity;
    hold(holding(read_buffer.capacity));
    // A frame that is already whole needs no socket and is not set as reading_, so the stall
    // checks do not see it; the job's read loop ends at once and it goes on to the parse.
    if (large->bytes.size == large->end) {
        read_large_frame_later(large);
        return;
    }
    reading_ = large;
    large->begun = frame_begun;
    large->socket.reset(::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0));
    if (!large->socket.valid()) {
        parsing_ = 0;
        fail(boost::system::system_error(errno, boost::system::system_category(), "fcntl"));
        return;
    }
    wait_large_frame(large);
}

void px_client_tie_t::wait_large_frame(std::shared_ptr<large_frame_t> const& large)
{
    if (torn_down_ || !is_open())
        return;
    // A descriptor registered afresh for each wait: its registration reports
    // bytes that arrived before it. A wait on the link's own socket (Asio
    // registers it edge-triggered) would miss those, and a sender blocked on
    // a full socket would then never be read.
    auto waiter = std::make_shared<boost::asio::posix::stream_descriptor>(socket->get_executor());
    boost::system::error_code ec;
    int const fd = ::fcntl(large->socket.get(), F_DUPFD_CLOEXEC, 0);
    if (fd == -1) {
        ec = nb_errno_code(errno);
    } else {
        waiter->assign(fd, ec);
        if (ec)
            ::close(fd);
    }
    if (ec) {
        fail(boost::system::system_error(ec, "large frame wait"));
        return;
    }
    // Kept so that disconnect() can close the wait and thereby make its handler run.
    frame_waiter_ = waiter;
    waiter->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), frame = large, waiter](boost::system::error_code const& ec) mutable {
                           // Cleared only if it is still this wait's descriptor and not that of a
                           // newer one.
                           if (self->frame_waiter_ == waiter)
                               self->frame_waiter_.reset();
                           boost::system::error_code ignored;
                           waiter->close(ignored);
                           if (self->torn_down_ || !self->is_open() || ec) {
                               // An error on a link that is still up is reported; on a link
                               // already closed, only the frame is left to free.
                               if (!self->torn_down_ && self->is_open())
                                   self->handle_error(ec);
                               self->free_large_frame(std::move(frame));
                               return;
                           }
                           self->read_large_frame_later(frame);
                       });
}

void px_client_tie_t::free_large_frame(std::shared_ptr<large_frame_t>&& large)
{
    if (reading_ == large)
        reading_.reset();
    try {
        // The empty job exists for its capture: destroying it on the checker's thread frees the
        // frame there. The caller's reference is dropped below, so that the job's is normally the
        // last.
        registry_.server->frame_checker()->enqueue([large] {});
    } catch (std::exception const&) {
        // Freed here then.
    }
    large.reset();
}

void px_client_tie_t::read_large_frame_later(std::shared_ptr<large_frame_t> const& large)
{
    std::shared_ptr<px_task_queue_t> const& checker = registry_.server->frame_checker();
    try {
        // The job shares ownership of the link, the queue and the frame, so a disconnect while it
        // waits or runs leaves it valid objects.
        checker->enqueue([self = shared_from_this(), checker, large] { self->read_large_frame(checker, large); });
    } catch (std::exception const& e) {
        parsing_ = 0;
        fail(e);
    }
}

// One turn on the checker's thread. It touches only the frame and atomics directly; link state
// goes through checker->post(). The turn ends in one of four ways: its share is used up and it is
// queued again, the sender pauses and the event loop waits for more, the link or the read fails,
// or the frame is whole and gets parsed.
void px_client_tie_t::read_large_frame(std::shared_ptr<px_task_queue_t> const& checker,
                                       std::shared_ptr<large_frame_t> const& large)
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), large_frame_nice);
    nb_ipc_buffer_t& bytes = large->bytes;
    std::uint64_t const start = bytes.size;
    auto const turn_end = std::chrono::steady_clock::now() + large_frame_turn_time;
    while (bytes.size < large->end) {
        if (bytes.size - start >= large_frame_turn || std::chrono::steady_clock::now() > turn_end) {
            checker->post([&] {
                if (!torn_down_ && is_open())
                    read_large_frame_later(large);
            });
            return;
        }
        if (bytes.size == bytes.capacity) {
            // Doubled, but never past the frame's end: the room follows the
            // bytes that arrived.
            std::uint64_t const target = std::min(large->end, std::max(2 * bytes.capacity, large_body));
            bool grown = false;
            // The quota is asked before the memory is taken, so a length field alone reserves
            // nothing. The closure captures by reference and grown is read straight after, which
            // relies on post() returning only when the closure is done.
            if (checker->post([&] { grown = grow_large_frame(target); }) || !grown)
                return;
            bytes.reserve(target);
        }
        std::size_t const room = static_cast<std::size_t>(std::min(bytes.capacity - bytes.size, nb_ipc_read_slice));
        // Never blocks, so the longest wait for data is the poll below, and the turn's time limit
        // keeps its meaning.
        ssize_t const n = ::recv(large->socket, bytes.data + bytes.size, room, MSG_DONTWAIT);
        if (n > 0) {
            bytes.size += static_cast<std::uint64_t>(n);
            large_read_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            continue;
        }
        // Saved at once: later calls may change errno, and it is per thread, so the closure on the
        // event loop could not read it.
        int const error = errno;
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            pollfd more{large->socket.get(), POLLIN, 0};
            int const ready = ::poll(&more, 1, large_frame_pause_ms);
            // Throws if this thread has been interrupted, so the job can be ended between polls.
            boost::this_thread::interruption_point();
            // Data, a hang-up or a poll error all go back to recv(), which tells them apart; only
            // a timeout falls through.
            if (ready != 0)
                continue;
        }
        // A pause hands the socket back to the event loop. Otherwise the link ends: 0 bytes here
        // means the client closed in the middle of the frame.
        checker->post([&] {
            if (torn_down_ || !is_open())
                return;
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))
                wait_large_frame(large);
            else
                handle_error(n == 0 ? boost::system::error_code(boost::asio::error::eof)
                                    : nb_errno_code(error));
        });
        return;
    }
    large->whole.store(true, std::memory_order_relaxed);
    check_large_frame(checker, bytes);
}

bool px_client_tie_t::grow_large_frame(std::uint64_t capacity)
{
    if (torn_down_ || !is_open())
        return false;
    std::uint64_t const was = parsing_;
    // Raised first because holding() counts parsing_. On refusal the wanted total is taken for the
    // message, then the old value returns, as the buffer has not grown.
    parsing_ = capacity;
    if (hold(holding(read_buffer.capacity)))
        return true;
    std::uint64_t const wanted = holding(read_buffer.capacity);
    parsing_ = was;
    close_over_quota(wanted);
    return false;
}

void px_client_tie_t::check_large_frame(std::shared_ptr<px_task_queue_t> const& checker, nb_ipc_buffer_t& frame)
{
    auto message = std::make_shared<px::ClientMessage>();
    std::string missing;
    // The partial parse separates two failures: malformed bytes leave missing empty, absent
    // required fields name themselves in it. Both leave message null. The 4 skips the length
    // field.
    if (!message->ParsePartialFromArray(frame.data + 4, static_cast<int>(frame.size - 4)))
        message.reset();
    else if (!message->IsInitialized())
        missing = message->InitializationErrorString();
    if (!missing.empty())
        message.reset();
    {
        nb_ipc_buffer_t freed;
        // Frees the raw bytes on this thread, before the event loop is asked to handle the
        // message.
        freed.swap(frame);
    }
    // The bare this is valid because the running job holds a shared pointer to the link.
    checker->post([this, message, missing] { on_large_parsed(message, missing); });
}

void px_client_tie_t::on_large_parsed(std::shared_ptr<px::ClientMessage> const& message, std::string const& missing)
{
    parsing_ = 0;
    reading_.reset();
    if (torn_down_ || !is_open())
        return;
    hold(holding(read_buffer.capacity));
    try {
        // The complete parse's failure, as the library reports it for a
        // frame parsed on the event loop.
        if (!missing.empty())
            GOOGLE_LOG(ERROR) << "Can't parse message of type \"" << px::ClientMessage::descriptor()->full_name()
                              << "\" because it is missing required fields: " << missing;
        if (!message)
            throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT));
        dispatch(*message);
    } catch (std::exception const& e) {
        fail(e);
    }
    // Reading starts again only after the dispatch, so a later message cannot overtake this one,
    // and the loop and the checker do not both take bytes from one stream.
    resume_reading();
}

void px_client_tie_t::fail(std::exception const& e)
{
    // Errors that arise after the teardown are expected and are not logged.
    if (torn_down_)
        return;
    warning(nb_exception_text(e));
    on_error(nb_exception_to_error_code(e));
}

void px_client_tie_t::on_error(boost::system::error_code const& ec)
{
    if (ec == boost::asio::error::eof)
        debug("Disconnected");
    else if (ec == boost::system::errc::connection_reset || ec == boost::system::errc::broken_pipe)
        // A client that exits leaving answers or notifications unread ends
        // with a reset, not an end of file: it simply went away too.
        debug("Disconnected (" + ec.message() + ")");
    else
        warning(ec.message());
    disconnect();
}

void px_client_tie_t::disconnect()
{
    if (torn_down_)
        return;
    // Set before anything else is released: the steps below can call back into the link, where
    // send(), on_write_end() and others return at once when they see it.
    torn_down_ = true;
    stop_connection_.disconnect();
    // The client's tasks end with it (their engine links close with them).
    client_scan_.interrupt_all(qm::EC_LINK_DISCONNECTED);
    if (counted_) {
        px_client_count_signal(-1);
        px_link_quota_t::instance().leave(member_);
    }
    if (stall_timer_)
        stall_timer_->cancel();
    try {
        close();
    } catch (std::exception const& e) {
        warning(nb_exception_text(e));
    }
    if (nexus_) {
        nexus_->detach();
        nexus_.reset();
    }
    if (flows_)
        flows_->stop();
    proxy_.stop();
    unregister_op_handler();
    // on_write_end() uses quarantine_ without a null test and relies on its check of torn_down_.
    quarantine_.reset();
    threats_.reset();
    list_dir_->stop();
    disk_lister_->stop();
    if (frame_waiter_) {
        boost::system::error_code ignored;
        // Makes the pending wait end with an error; its handler sees torn_down_ and frees the
        // frame. A job running on the checker is not stopped here but finds out at its next
        // post().
        frame_waiter_->close(ignored);
        frame_waiter_.reset();
    }
    debug("Destroyed");
}
