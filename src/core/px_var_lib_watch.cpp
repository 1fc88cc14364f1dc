#include "core/px_var_lib_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

#include "core/px_task_queue.h"
#include "core/px_var_lib_mark.h"
#include "core/px_writers_guard.h"
#include "error.pb.h"
#include "framework/nb_log.h"

namespace {

// How long a daemon that lost var_lib_dir goes on answering, writing
// nothing, before it ends.
constexpr std::chrono::seconds answer_time{1};

}  // namespace

struct px_var_lib_watch_t::state_t : std::enable_shared_from_this<state_t>
{
    explicit state_t(boost::asio::io_context& io)
        : io(io), events(io), queue(px_task_queue_t::create(io)), end_timer(io)
    {
    }

    boost::asio::io_context& io;
    boost::asio::posix::stream_descriptor events;
    std::shared_ptr<px_task_queue_t> queue;
    boost::asio::steady_timer end_timer;
    std::shared_ptr<px_var_lib_mark_t> mark;
    alignas(struct inotify_event) std::array<char, 4096> buffer{};
    bool checking = false;
    bool again = false;
    bool ending = false;
    // The watches of the directory of writers' marks in use and of its
    // parent, whose entry of that name counts; -1 for none.
    int marks_wd = -1;
    int marks_parent_wd = -1;
    std::string marks_name = boost::filesystem::path(px_writers_guard_dir).filename().string();

    void read()
    {
        auto const self = shared_from_this();
        events.async_read_some(boost::asio::buffer(buffer),
                               [this, self](boost::system::error_code const& ec, std::size_t n) {
                                   if (ec == boost::asio::error::operation_aborted)
                                       return;
                                   if (!ec && changed(n))
                                       check();
                                   if (!ec || ec == boost::asio::error::would_block ||
                                       ec == boost::asio::error::interrupted)
                                       read();
                               });
    }

    // Whether the events read name the lock file (its name in the
    // directory, or the file itself: no name) or the directory of writers'
    // marks (anything in it, the directory itself, its name in its parent);
    // an overflow may have lost one.
    bool changed(std::size_t n) const
    {
        bool seen = false;
        for (std::size_t at = 0; at + sizeof(struct inotify_event) <= n;) {
            struct inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            char const* const name = buffer.data() + at + sizeof event;
            if (event.wd >= 0 && event.wd == marks_parent_wd)
                seen = seen || (event.len > 0 && marks_name == name);
            else
                seen = seen || (event.mask & IN_Q_OVERFLOW) || event.len == 0 || event.wd == marks_wd
                       || std::strcmp(name, px_var_lib_lock_t::file_name) == 0;
            at += sizeof event + event.len;
        }
        return seen;
    }

    // The mark looks at its name on the worker; changes seen meanwhile have
    // it look once more afterwards.
    void check()
    {
        if (checking) {
            again = true;
            return;
        }
        checking = true;
        std::weak_ptr<state_t> const weak = shared_from_this();
        auto const checked = mark;
        int const inotify = events.native_handle();
        auto* const q = queue.get();
        queue->enqueue([weak, checked, inotify, q] {
            std::string what;
            checked->ensure(what);
            checked->watch_lock_file(inotify);
            checked->follow_marks();
            auto const marks = checked->watch_marks(inotify);
            q->hand_over([weak, marks, inotify] {
                if (auto const self = weak.lock()) {
                    // A directory of marks let go keeps no watch.
                    if (self->marks_wd >= 0 && self->marks_wd != marks.first)
                        ::inotify_rm_watch(inotify, self->marks_wd);
                    self->marks_wd = marks.first;
                    self->marks_parent_wd = marks.second;
                    self->checking = false;
                    if (self->again) {
                        self->again = false;
                        self->check();
                    }
                }
            });
        });
    }

    void lost(std::string const& line)
    {
        if (ending)
            return;
        ending = true;
        NB_LOG(NB_LOG_ERROR, line);
        end_timer.expires_after(answer_time);
        end_timer.async_wait([](boost::system::error_code const& ec) {
            if (ec != boost::asio::error::operation_aborted)
                throw qm::EC_BAD_CONFIG;
        });
    }
};

px_var_lib_watch_t::px_var_lib_watch_t(boost::asio::io_context& io) : state_(std::make_shared<state_t>(io))
{
    int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        NB_LOG(NB_LOG_WARNING, std::string("var_lib_dir: no watch of the lock file: ") + std::strerror(errno)
                                   + "; its name is looked at before each write and at each configuration");
        return;
    }
    state_->events.assign(fd);
    state_->read();
}

px_var_lib_watch_t::~px_var_lib_watch_t()
{
    state_->queue->stop();
    if (state_->mark)
        state_->mark->on_lost(nullptr);
    if (state_->mark)
        state_->mark->on_marked(nullptr);
    boost::system::error_code ignored;
    state_->events.close(ignored);
    state_->end_timer.cancel();
}

void px_var_lib_watch_t::watch(std::shared_ptr<px_var_lib_mark_t> const& mark)
{
    if (!mark || mark == state_->mark)
        return;
    if (state_->mark) {
        state_->mark->on_lost(nullptr);
        state_->mark->on_marked(nullptr);
    }
    state_->mark = mark;
    std::weak_ptr<state_t> const weak = state_;
    auto& io = state_->io;
    mark->on_lost([weak, &io](std::string const& line) {
        boost::asio::post(io, [weak, line] {
            if (auto const self = weak.lock())
                self->lost(line);
        });
    });
    if (!state_->events.is_open())
        return;
    // A file marked: the directory of marks is watched from then on.
    mark->on_marked([weak, &io] {
        boost::asio::post(io, [weak] {
            if (auto const self = weak.lock())
                self->check();
        });
    });
    ::inotify_add_watch(state_->events.native_handle(), ("/proc/self/fd/" + std::to_string(mark->dir()->get())).c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
    state_->check();
}
