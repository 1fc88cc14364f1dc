// Opens the files the daemon checks for its clients, on a worker thread of
// its own and with each client's filesystem identity, so that the kernel
// resolves the path and decides the access as it would for that client, and
// the event loop never waits on a disk. The descriptor it hands back is the
// file that is checked: its fstat identity keys the verdict, the digests are
// read from it and the engine is handed a path naming it.
//
// Requests and results: main thread. Jobs run in arrival order; consecutive
// jobs of one identity share one change of identity, and the results of one
// pass go back to the event loop in one posted handler, in job order.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/px_lifetime.h"
#include "framework/nb_fs_identity.h"
#include "scan/px_file.h"

class px_open_worker_t
{
public:
    struct result_t
    {
        px_fd_t fd;          // valid on success
        struct stat st {};   // fstat of `fd`
        boost::system::error_code ec;
        // The failing call ("open", "fstat", "setfsuid"...).
        char const* what = "";
    };
    using done_t = std::function<void(result_t&)>;

    explicit px_open_worker_t(boost::asio::io_context& io);
    // Stops the worker after the job at hand; jobs not run and results not
    // delivered are dropped without their handlers.
    ~px_open_worker_t();

    px_open_worker_t(px_open_worker_t const&) = delete;
    px_open_worker_t& operator=(px_open_worker_t const&) = delete;

    // What an open accepts.
    enum class kind_t
    {
        // A regular file, no final symbolic link followed
        // (EC_NOT_A_REGULAR_FILE, ELOOP otherwise).
        regular_file,
        // Whatever the path names once every link is followed.
        any
    };

    // Opens `path` read-only as `who` (null or root: the daemon's own
    // identity), never waiting on a FIFO or a device. `done` runs on the
    // event loop.
    void open_file(nb_fs_identity_ptr who, std::string path, done_t done, kind_t kind = kind_t::regular_file);

    // Jobs queued and not yet run (tests).
    std::size_t backlog();

private:
    struct job_t
    {
        nb_fs_identity_ptr who;
        std::string path;
        done_t done;
        kind_t kind;
    };

    void run();
    static void open_one(job_t const& job, result_t& result);

    boost::asio::io_context& io_;
    // Results posted by the thread are dropped once the worker is gone.
    px_lifetime_t alive_;
    boost::mutex mutex_;
    boost::condition_variable wake_;
    std::deque<job_t> jobs_;  // guarded by mutex_
    bool stopping_ = false;   // guarded by mutex_
    boost::thread thread_;    // started at the first job
};
