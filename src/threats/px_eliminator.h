// Kills the processes that run a threat file or map it into memory.
//
// Requests are collected on the event loop and handled in batches on the
// eliminator's own worker: every path asked for since the previous batch
// started is looked for in one walk of /proc, each process found is sent
// SIGKILL (in ascending pid order, Info "Malicious process <pid> is forced
// to be terminated"), and then every request of the batch is answered on the
// event loop with the batch's result. A failed kill does not fail the batch;
// an exception of the search does (Error line, its error code for all).
//
// Thread safety: async_eliminate() and the callbacks run on the event loop;
// do_elimination() runs on the worker and touches only its own vector.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

class px_task_queue_t;

class px_eliminator_t
{
public:
    using callback_t = std::function<void(boost::system::error_code const&)>;

    explicit px_eliminator_t(boost::asio::io_context& io);
    // Stops the worker first; callbacks still waiting are dropped uncalled.
    ~px_eliminator_t();

    px_eliminator_t(px_eliminator_t const&) = delete;
    px_eliminator_t& operator=(px_eliminator_t const&) = delete;

    // Event loop: kills every process using `path`; `callback` gets the
    // batch's result later, on the event loop, never inside this call.
    void async_eliminate(boost::filesystem::path const& path, callback_t callback);

    // Worker: the body of one batch; returns its result.
    static boost::system::error_code do_elimination(std::vector<boost::filesystem::path> const& paths);

private:
    void start_batch();
    // Event loop: answers the `count` oldest callbacks with `result`.
    void complete(std::size_t count, boost::system::error_code const& result);

    // Event loop only: paths asked for since the last batch started.
    std::vector<boost::filesystem::path> paths_;
    // Event loop only: the running batch's callbacks first, then the others.
    std::deque<callback_t> callbacks_;
    std::shared_ptr<px_task_queue_t> task_queue_;
};
