// Whether a user may have a threat file changed for it: the daemon changes
// files as root, so before it cures, quarantines or deletes a file for a
// client of another uid it asks the kernel, as that uid, whether the user
// could have done it alone:
// - write_file: the user may open the file for writing (a cure rewrites it);
// - unlink_file: the user may remove the file's name from its directory
//   (write and search on the directory, and in a sticky directory the user
//   owns the file or the directory), as quarantine and delete do;
// - present: the file is still there for the user to look at.
// A user's path is resolved through no link of any kind, ordinary or of
// /proc, on the way or at its end, and the checks judge the file (and the
// directory) it reaches; a path through a link is refused
// (EC_PERMISSION_DENIED).
//
// The checks run on a worker of their own, each as the user (filesystem
// uid, gid and groups of that thread alone), on descriptors: the directory
// is opened once and every later test is made on it. Answers come back on
// the event loop.
//
// Threads: the constructor, async_check and stop on the event-loop thread;
// check on any thread that may take the user's identity (not the loop).
// `io` outlives the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "framework/nb_fs_identity.h"

class px_task_queue_t;

class px_threat_authorizer_t
{
public:
    enum class need_t
    {
        write_file,
        unlink_file,
        // Only that the name still leads to something (lstat); asked on the
        // worker for root too.
        present,
    };

    // Success: allowed. EC_PERMISSION_DENIED: the kernel refuses the user.
    // Any other code: the check itself failed (a missing file, ...).
    using done_t = std::function<void(boost::system::error_code const&)>;

    explicit px_threat_authorizer_t(boost::asio::io_context& io);
    // Stops first.
    ~px_threat_authorizer_t();
    px_threat_authorizer_t(px_threat_authorizer_t const&) = delete;
    px_threat_authorizer_t& operator=(px_threat_authorizer_t const&) = delete;

    // Checks `need` for `uid` on `path` on the worker; `done` runs later on
    // the event loop, unless stop() came first. Root is allowed at once
    // (still on a later turn of the loop), but for `present`.
    void async_check(std::uint32_t uid, std::string const& path, need_t need, done_t done);

    // Runs `check` on the same worker with the daemon's own identity (for
    // what only the daemon can tell, on files of any user); `done` gets its
    // answer (or the code of a boost::system::system_error it threw) as
    // async_check's.
    void async_check_as_daemon(std::function<boost::system::error_code()> check, done_t done);

    // Drops the queued checks; no answer runs afterwards. A check under way
    // is not waited for (it may hang on a dead mount): its worker ends on
    // its own.
    void stop();

    // The check itself, on the calling thread, as `who`.
    static boost::system::error_code check(nb_fs_identity_t const& who, std::string const& path, need_t need);

private:
    struct state_t;

    void run(std::function<boost::system::error_code()> check, done_t done);

    boost::asio::io_context& io_;
    std::shared_ptr<px_task_queue_t> queue_;
    // Event loop only; the answers on their way hold it weakly.
    std::shared_ptr<state_t> state_;
};
