// Chooses a database file among its numbered variants and opens it on a
// worker of its own.
//
// For a base path "<dir>/<stem>" the files are "<dir>/<stem>.db" and
// "<dir>/<stem>_<n>.db" (n from 1, no leading zero). The first connect opens
// the highest-numbered file present (or the plain one); every later connect
// with the same base path, in the same directory, opens the next number, a
// new file: owners connect again only when their file turned out to be
// broken. Only a file proven unusable (px_sqlite_unusable: corrupt, not a
// database, a newer version or a foreign schema, a name taken by a link or
// a directory) is passed over for the next number after 5 s; any other
// failure (full disk, no inode or descriptor left, I/O error, read-only
// file, lock, no memory, however SQLite names it: a journal that could not
// be made is its "unable to open database file") tries the same file again
// after 5 s. Each
// failure is an Error line once; the same failure of the same file met again
// is a Debug line, until say_again(). A
// directory that cannot be listed is an Error line and a new try every 5 s.
// The connector never deletes or moves a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/future.hpp>

#include "core/px_task_queue.h"

class px_sqlite_connector_t
{
public:
    // Runs on the connector's worker with the chosen file and the file it
    // replaces (the number before it, empty when the chosen file is the
    // highest one present or the first of a directory); builds the database
    // there and hands it to the event loop itself (queue.post). Throws a
    // std::exception when the file cannot be used.
    using open_t = std::function<void(boost::filesystem::path const& file,
                                      boost::filesystem::path const& replaced, px_task_queue_t& queue)>;
    using base_future_t = boost::shared_future<boost::filesystem::path>;

    // Event-loop thread; no thread starts yet.
    explicit px_sqlite_connector_t(boost::asio::io_context& io);
    // Event-loop thread: interrupts a job that waits for its base path, pauses
    // or waits on a busy file, joins it and drops queued jobs.
    ~px_sqlite_connector_t();
    px_sqlite_connector_t(px_sqlite_connector_t const&) = delete;
    px_sqlite_connector_t& operator=(px_sqlite_connector_t const&) = delete;

    // Event-loop thread: queues one opening job, which waits for the base
    // path (no ".db") and then tries files until one opens. Jobs run one after
    // another in call order.
    void connect(base_future_t const& base, open_t const& open);

    // Any thread: the next failure is an Error line even when it is the one
    // met last (a new configuration wants to hear it again).
    void say_again() noexcept { say_again_ = true; }

    // The largest number among the regular files (or symbolic links) of
    // `dir` named "<stem>_<n>.db", 0 when none; a number that does not fit
    // an int is ignored. Throws boost::filesystem::filesystem_error when the
    // directory cannot be listed.
    static int largest_number(boost::filesystem::path const& dir, std::string const& stem);
    // "<base>.db" for 0, else "<base>_<i>.db".
    static boost::filesystem::path file_name(boost::filesystem::path const& base, int i);

private:
    void run(base_future_t base, open_t const& open);
    std::pair<int, int> first_number(boost::filesystem::path const& base);

    std::shared_ptr<px_task_queue_t> queue_;
    // The base path of the previous job and the identity (dev, ino) of its
    // directory then: a path through a descriptor number, or a directory
    // replaced at the same path, names another directory. Worker only.
    boost::filesystem::path last_base_;
    std::pair<std::uint64_t, std::uint64_t> last_dir_{0, 0};
    std::atomic<bool> say_again_{false};
};
