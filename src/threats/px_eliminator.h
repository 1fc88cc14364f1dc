// Kills the processes that run a threat file or map it into memory.
//
// Requests are collected on the event loop and handled in batches on the
// eliminator's own worker. Each request names the file by its path and by
// the (dev, ino) recorded for the threat: root's path is opened without
// following a link at its end; another requester's as that user, through no
// link of any kind. Only when that gives the recorded inode does the inode
// take part in the batch; a file that changed kills nothing (the step that
// follows finds the change itself). One walk of /proc then finds every
// process whose executable or a mapping is one of those inodes (never by
// name). Root's request kills every one of them; another user's only those
// the user could signal itself (whose real or saved set-user-ID is the
// user's). Each one, the daemon itself excepted, is sent SIGKILL once, in
// ascending pid order
// (Info "Malicious process <pid> is forced to be terminated"), and the batch
// waits a short while for them to be gone, so that the next step and the
// next walk no longer meet them. Then every request of the batch is answered
// on the event loop with the batch's result. A failed kill does not fail the
// batch; an exception of the search does (Error line, its error code for
// all).
//
// Thread safety: async_eliminate() and the callbacks run on the event loop;
// do_elimination() runs on the worker and touches only its own vector.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

class px_task_queue_t;

// The file whose processes are to go, as recorded for the threat.
struct px_elimination_target_t
{
    boost::filesystem::path path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // The requester: the path is opened as this user (0: as root).
    std::uint32_t uid = 0;
};

class px_eliminator_t
{
public:
    using callback_t = std::function<void(boost::system::error_code const&)>;

    explicit px_eliminator_t(boost::asio::io_context& io);
    // Stops the worker first; callbacks still waiting are dropped uncalled.
    ~px_eliminator_t();

    px_eliminator_t(px_eliminator_t const&) = delete;
    px_eliminator_t& operator=(px_eliminator_t const&) = delete;

    // Event loop: kills every process using the target's inode; `callback`
    // gets the batch's result later, on the event loop, never inside this
    // call.
    void async_eliminate(px_elimination_target_t const& target, callback_t callback);

    // Worker: the body of one batch; returns its result. `proc` stands for
    // /proc.
    static boost::system::error_code do_elimination(std::vector<px_elimination_target_t> const& targets,
                                                    boost::filesystem::path const& proc = "/proc");

private:
    void start_batch();
    // Event loop: answers the `count` oldest callbacks with `result`.
    void complete(std::size_t count, boost::system::error_code const& result);

    // Event loop only: targets asked for since the last batch started.
    std::vector<px_elimination_target_t> targets_;
    // Event loop only: the running batch's callbacks first, then the others.
    std::deque<callback_t> callbacks_;
    std::shared_ptr<px_task_queue_t> task_queue_;
};
