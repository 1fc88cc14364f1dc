// Statuses of the files a walk as root finds, taken on a few threads of
// their own so that the walking thread only reads directories: a status is
// one system call per file, a directory entry a few bytes of one large read.
//
// The walking thread hands over groups of files of one directory: a
// descriptor of its own for that directory (or none, when every file is
// named by its whole path) and each file's path with where its name starts.
// The pool's threads take each file's status relative to that descriptor,
// without following a link, so that it is the status of the file in the
// directory that was read, whatever its path names by now. The walking
// thread takes the groups back in the order it handed them over.
//
// The threads are never joined: a status may be stuck on a hung mount.
// Destroying the pool interrupts them and leaves them to end on their own;
// what they share lives until the last of them has ended. They count
// themselves in nb_thread_census_t meanwhile.
//
// Every public operation belongs to the one walking thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "scan/px_file.h"

class px_status_pool_t
{
public:
    struct file_t
    {
        std::string path;
        // Where the file's name starts in `path` (0 for a whole path).
        std::size_t name_at = 0;
        // Filled by the pool; none when the status could not be taken.
        boost::optional<struct stat> status;
    };

    struct group_t
    {
        // The directory the names are relative to; invalid for whole paths.
        px_fd_t dir;
        std::vector<file_t> files;
    };

    // Starts `threads` threads (at least one). Throws
    // boost::thread_resource_error; no thread is left running then.
    explicit px_status_pool_t(unsigned threads);
    // Interrupts the threads and leaves them to end on their own.
    ~px_status_pool_t();

    px_status_pool_t(px_status_pool_t const&) = delete;
    px_status_pool_t& operator=(px_status_pool_t const&) = delete;

    // Hands over a group; its statuses are taken as soon as a thread is free.
    void hand_over(group_t&& group);
    // Groups handed over and not taken back yet.
    std::size_t outstanding() const { return outstanding_; }
    // The oldest group handed over, once all its statuses are taken; waits
    // for them (a boost interruption point). False when none is
    // outstanding.
    bool take_back(group_t& out);

private:
    class shared_t;
    std::shared_ptr<shared_t> shared_;
    std::size_t outstanding_ = 0;
};
