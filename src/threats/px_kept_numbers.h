// The budget of descriptor numbers that the healer's lanes hand to the
// engine in a path: "/proc/<pid>/fd/<n>/<name>" for a stage directory the
// daemon holds (px_cure_stage.h), "/proc/<pid>/fd/<n>" for a file where no
// private link of it can be made; and keep taken afterwards.
//
// A number handed takes a slot of its lane's uid from the moment the
// request goes out. Answered, the slot goes (the number with the stage, or,
// for a file's descriptor, with the link that carried it). When the daemon
// stops waiting for the engine (its link lost, its time limit passed, the
// lane stopped), the engine may still be at the request: the number is
// kept taken here, with /dev/null on it, until the engine process that held
// the link has ended, which its pidfd tells, or until the cure's limit has
// passed, whichever comes first; its slot goes with it. Numbers still kept
// when the object goes stay taken until the process ends.
//
// Slots are bounded per uid and in all, so that files that bring the engine
// down again and again cost the daemon a share of its descriptors and no
// more: a uid other than root holds at most `per_uid`, and all of them
// together at most `shared`, of which the last quarter (newcomers()) go only
// to uids that hold none; root has `root` of its own, outside the shared
// ones, so that no user's cures leave root's without. The shared bound
// follows the process's descriptor limit (px_kept_limits_of_process), and
// uids take turns at the engine (px_healer.h) while a kept number lasts for
// at most a cure's limit: so uids that hold slots, however many, leave one
// for a uid that holds none. At the bound take() gives no slot, and the
// caller refuses the cure at once (limit_code()).
//
// Event-loop thread only; the object outlives every slot it gave or not
// (the counts are shared with the slots).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "framework/px_fd.h"

// The bounds on kept numbers (see above).
struct px_kept_limits_t
{
    unsigned per_uid = 4;
    unsigned shared = 16;
    unsigned root = 8;
    // The shared slots that only a uid holding none may take.
    unsigned newcomers() const { return shared / 4 > 0 ? shared / 4 : 1; }
};

// The bounds for a process that may hold `descriptors` open: a quarter of
// them shared by the users (at least 16, at most 65536); `per_uid` and
// `root` as they stand.
px_kept_limits_t px_kept_limits_for(std::uint64_t descriptors);
// The bounds for this process, by its soft RLIMIT_NOFILE.
px_kept_limits_t px_kept_limits_of_process();

class px_kept_numbers_t
{
public:
    using limits_t = px_kept_limits_t;

    // EC_LIMIT_REACHED 36, with a text that says why.
    static boost::system::error_code limit_code();

private:
    struct counts_t
    {
        std::map<std::uint32_t, unsigned> by_uid;
        // Slots of uids other than root.
        unsigned shared = 0;
    };

public:
    // One number of a uid, handed or kept; released on destruction.
    class slot_t
    {
    public:
        slot_t() = default;
        ~slot_t() { reset(); }
        slot_t(slot_t&& other) noexcept;
        slot_t& operator=(slot_t&& other) noexcept;
        slot_t(slot_t const&) = delete;
        slot_t& operator=(slot_t const&) = delete;

        bool valid() const { return counts_ != nullptr; }
        void reset();

    private:
        friend class px_kept_numbers_t;
        std::shared_ptr<counts_t> counts_;
        std::uint32_t uid_ = 0;
    };

    explicit px_kept_numbers_t(boost::asio::io_context& io, limits_t limits = limits_t());
    ~px_kept_numbers_t();
    px_kept_numbers_t(px_kept_numbers_t const&) = delete;
    px_kept_numbers_t& operator=(px_kept_numbers_t const&) = delete;

    // A slot for one more number of `uid`; an invalid one at the bound.
    slot_t take(std::uint32_t uid);

    // Keeps `number` taken, in `slot`, until the process of `engine` (a
    // pidfd of process `pid`; none when invalid) has ended or `limit` has
    // passed. Numbers kept for one live engine process share one pidfd:
    // `engine` is closed when one is watched already.
    void keep(slot_t slot, px_fd_t number, pid_t pid, px_fd_t engine, std::chrono::milliseconds limit);

    // An open /dev/null, to be put on a number that is kept.
    int nothing() const { return nothing_; }

    // Slots of `uid` (handed or kept), and of every uid.
    unsigned held(std::uint32_t uid) const;
    unsigned held() const;
    // Numbers kept now, and engine processes watched for them.
    unsigned kept() const { return static_cast<unsigned>(kept_.size()); }
    unsigned watched() const { return static_cast<unsigned>(engines_.size()); }

private:
    struct engine_t;
    struct kept_t;

    // Lets go of what was kept for the engine process `engine`.
    void engine_ended(std::shared_ptr<engine_t> const& engine);
    void drop(std::uint64_t id);

    boost::asio::io_context& io_;
    limits_t const limits_;
    std::shared_ptr<counts_t> counts_;
    std::map<std::uint64_t, std::unique_ptr<kept_t>> kept_;
    std::map<pid_t, std::shared_ptr<engine_t>> engines_;
    std::uint64_t next_id_ = 0;
    px_fd_t const nothing_;
    // Handlers that run after the object is gone find this false.
    std::shared_ptr<bool> alive_;
};

// A pidfd of the process at the other end of the connected local socket
// `socket` (SO_PEERCRED, then pidfd_open), and its pid; an invalid one
// (pid 0) when the kernel does not tell.
px_fd_t px_open_peer_process(int socket, pid_t& pid);
