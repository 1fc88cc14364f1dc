#include "core/px_handed_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>

#include "core/px_handed_dir.h"
#include "core/px_task_queue.h"
#include "framework/nb_log.h"
#include "framework/px_fd.h"

namespace fs = boost::filesystem;

namespace {

// A directory on the way: renamed or moved (itself, or over it: a rename
// onto a directory removes it), removed, or its owner or mode changed.
constexpr std::uint32_t on_the_way = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR;
// var_lib_dir, also for the places' name in it.
constexpr std::uint32_t at_var_lib = on_the_way | IN_DELETE | IN_MOVED_FROM;

// How often one check looks again when the way changed while its watches
// were being added; a change after that is seen by them.
constexpr int max_looks = 3;

// Watches each directory from "/" down to `var_lib`, as far as it leads,
// by the inode reached (never by a name looked up again); the watches made,
// and in `failed` the error of one that could not be made (0: none).
std::vector<int> watch_way(int inotify, fs::path const& var_lib, int& failed)
{
    std::vector<int> made;
    failed = 0;
    if (var_lib.empty() || !var_lib.is_absolute())
        return made;
    px_fd_t dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto const add = [&](std::uint32_t mask) {
        int const wd = ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(dir.get())).c_str(), mask);
        if (wd >= 0)
            made.push_back(wd);
        else
            failed = errno;
    };
    std::vector<std::string> names;
    for (auto const& part : var_lib.relative_path())
        if (!part.empty() && part != ".")
            names.push_back(part.string());
    for (std::size_t i = 0; dir.valid(); ++i) {
        add(i == names.size() ? at_var_lib : on_the_way);
        if (i == names.size())
            break;
        dir.reset(::openat(dir, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return made;
}

} // namespace

struct px_handed_watch_t::state_t : std::enable_shared_from_this<state_t>
{
    explicit state_t(boost::asio::io_context& io)
        : io(io), events(io), mounts(io), queue(px_task_queue_t::create(io))
    {
    }

    boost::asio::io_context& io;
    boost::asio::posix::stream_descriptor events;
    // The mount table of this namespace: a mount over a directory on the
    // way replaces it without a rename.
    boost::asio::posix::stream_descriptor mounts;
    std::shared_ptr<px_task_queue_t> queue;
    std::shared_ptr<px_handed_dir_t> places;
    alignas(struct inotify_event) std::array<char, 4096> buffer{};
    bool checking = false;
    bool again = false;
    // The watches made; the worker's alone.
    std::shared_ptr<std::vector<int>> watched = std::make_shared<std::vector<int>>();
    // Whether a watch that could not be made was said.
    std::shared_ptr<std::atomic<bool>> told_unwatched = std::make_shared<std::atomic<bool>>(false);

    void read()
    {
        auto const self = shared_from_this();
        events.async_read_some(boost::asio::buffer(buffer),
                               [this, self](boost::system::error_code const& ec, std::size_t n) {
                                   if (ec == boost::asio::error::operation_aborted)
                                       return;
                                   if (!ec && changed(n) && places) {
                                       places->unsure();
                                       check();
                                   }
                                   if (!ec || ec == boost::asio::error::would_block ||
                                       ec == boost::asio::error::interrupted)
                                       read();
                               });
    }

    // Each change of the mount table has the places look again (the
    // daemon's own bindings change it too: no scan waits for that look).
    void wait_mounts()
    {
        auto const self = shared_from_this();
        mounts.async_wait(boost::asio::posix::stream_descriptor::wait_error,
                          [this, self](boost::system::error_code const& ec) {
                              if (ec)
                                  return;
                              if (places)
                                  check();
                              wait_mounts();
                          });
    }

    // Whether the events read say that a directory on the way changed, or
    // the places' name; an overflow may have lost one. A watch taken off
    // (IN_IGNORED) follows a change already seen, or the worker's own.
    bool changed(std::size_t n) const
    {
        bool seen = false;
        for (std::size_t at = 0; at + sizeof(struct inotify_event) <= n;) {
            struct inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            char const* const name = buffer.data() + at + sizeof event;
            if (event.mask & IN_Q_OVERFLOW)
                seen = true;
            else if (!(event.mask & IN_IGNORED))
                seen = seen || event.len == 0 || std::strcmp(name, px_handed_dir_t::name) == 0;
            at += sizeof event + event.len;
        }
        return seen;
    }

    void watch(std::shared_ptr<px_handed_dir_t> const& now)
    {
        if (now == places)
            return;
        places = now;
        check();
    }

    // The places look where they are on the worker, which then watches the
    // way found; changes seen meanwhile have them look once more afterwards.
    void check()
    {
        if (checking) {
            again = true;
            return;
        }
        if (!events.is_open())
            return;
        checking = true;
        std::weak_ptr<state_t> const weak = shared_from_this();
        auto const looked = places;
        auto const old = watched;
        int const inotify = events.native_handle();
        auto* const q = queue.get();
        auto const told = told_unwatched;
        queue->enqueue([weak, looked, old, inotify, q, told] {
            std::vector<int> now;
            bool steady = !looked;
            int failed = 0;
            for (int i = 0; looked && i < max_looks && !steady; ++i) {
                std::string why;
                looked->follow(why);
                fs::path const way = looked->var_lib_path();
                now = watch_way(inotify, way, failed);
                // A change after the watches were made is seen by them.
                looked->follow(why);
                steady = looked->var_lib_path() == way;
            }
            if (failed != 0 && !told->exchange(true))
                NB_LOG(NB_LOG_WARNING, std::string("Cure: cannot watch the way to the engine's mounts: ")
                                           + std::strerror(failed)
                                           + "; a cure looks for them before its binding, and scans go by the last "
                                             "look");
            for (int wd : *old)
                if (std::find(now.begin(), now.end(), wd) == now.end())
                    ::inotify_rm_watch(inotify, wd);
            *old = now;
            q->hand_over([weak, steady] {
                if (auto const self = weak.lock()) {
                    self->checking = false;
                    if (self->again || !steady) {
                        self->again = false;
                        self->check();
                    }
                }
            });
        });
    }
};

px_handed_watch_t::px_handed_watch_t(boost::asio::io_context& io) : state_(std::make_shared<state_t>(io))
{
    int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        NB_LOG(NB_LOG_WARNING, std::string("Cure: no watch of the way to the engine's mounts: ") + std::strerror(errno)
                                   + "; a cure looks for them before each binding, and scans go by the last look");
    } else {
        state_->events.assign(fd);
        state_->read();
    }
    int const table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (table >= 0) {
        state_->mounts.assign(table);
        state_->wait_mounts();
    }
    std::weak_ptr<state_t> const weak = state_;
    px_on_handed_places_set([weak, &io] {
        boost::asio::post(io, [weak] {
            if (auto const self = weak.lock())
                self->watch(px_handed_places());
        });
    });
    state_->watch(px_handed_places());
}

px_handed_watch_t::~px_handed_watch_t()
{
    px_on_handed_places_set(nullptr);
    state_->queue->stop();
    boost::system::error_code ignored;
    state_->events.close(ignored);
    state_->mounts.close(ignored);
}
