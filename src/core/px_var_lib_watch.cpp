#include "core/px_var_lib_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

#include "core/px_handed_dir.h"
#include "core/px_task_queue.h"
#include "core/px_var_lib_mark.h"
#include "core/px_writers_guard.h"
#include "error.pb.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_fd.h"

namespace fs = boost::filesystem;

namespace {

// How long a daemon that lost var_lib_dir goes on answering, writing
// nothing, before it ends.
constexpr std::chrono::seconds answer_time{1};

// A directory on the way itself renamed, moved, removed (a rename over it
// removes it too) or unmounted.
constexpr std::uint32_t self_gone = IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT;
// A name in a directory made, removed or renamed.
constexpr std::uint32_t name_changed = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The watch of a directory on the way; added to whatever the inode's watch
// has already, since var_lib_dir's serves both readers.
constexpr std::uint32_t on_the_way = self_gone | IN_ATTRIB | IN_ONLYDIR | IN_MASK_ADD;
// var_lib_dir: the names in it too (the lock file's, the places').
constexpr std::uint32_t at_var_lib = on_the_way | name_changed;

// How often one look follows the way again when it changed while its
// watches were being added; a change after that is seen by them.
constexpr int max_looks = 3;

// What decides a directory met on the way: which one it is, and whether
// only root or the daemon's uid may change what comes next (its owner and
// mode, px_owned_dir.h).
struct met_t
{
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    mode_t mode = 0;

    explicit met_t(struct stat const& st) : dev(st.st_dev), ino(st.st_ino), uid(st.st_uid), mode(st.st_mode) {}
    bool operator==(met_t const& o) const
    {
        return dev == o.dev && ino == o.ino && uid == o.uid && mode == o.mode;
    }
};

// The way to var_lib_dir as last looked at for the places: each directory
// met from "/" down by its names, as far as they led, and what the places'
// name led to in the last one.
struct way_t
{
    std::shared_ptr<px_handed_dir_t> places;
    fs::path path;
    std::vector<met_t> dirs;
    std::vector<met_t> at_places_name;
    // The places were reached there at the look, and the way stood still.
    bool reached = false;

    bool same_as(way_t const& o) const { return dirs == o.dirs && at_places_name == o.at_places_name; }
};

// Walks `path` from "/" by its names, following no link and crossing
// mounts as a path does; `each` gets each directory met, held open, and
// whether it is the last one.
way_t walk(fs::path const& path, std::function<void(int dir, bool last)> const& each)
{
    way_t way;
    way.path = path;
    if (path.empty() || !path.is_absolute())
        return way;
    std::vector<std::string> names;
    for (auto const& part : path.relative_path())
        if (!part.empty() && part != ".")
            names.push_back(part.string());
    px_fd_t dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; dir.valid(); ++i) {
        bool const last = i == names.size();
        // Watched before it is looked at: a change after the look is seen.
        if (each)
            each(dir, last);
        struct stat st {};
        if (::fstat(dir, &st) != 0)
            break;
        way.dirs.emplace_back(st);
        if (last) {
            if (::fstatat(dir, px_handed_dir_t::name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                way.at_places_name.emplace_back(st);
            break;
        }
        dir.reset(::openat(dir, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return way;
}

// How much a change asks the places to look.
enum class look_t { none, compare, follow };

look_t more(look_t a, look_t b) { return a < b ? b : a; }

} // namespace

struct px_var_lib_watch_t::state_t : std::enable_shared_from_this<state_t>
{
    explicit state_t(boost::asio::io_context& io)
        : io(io), events(io), mounts(io), queue(px_task_queue_t::create(io)), end_timer(io)
    {
    }

    // Which reader each watch serves: set by the worker (the way's) and the
    // event loop (var_lib_dir's), read by the event loop. The lock is held
    // across each watch's adding, so that an event of a watch is never read
    // before its reader is known.
    struct watches_t
    {
        std::mutex mutex;
        std::set<int> way;
        // The last directory of the way, where the places' name is.
        int way_last = -1;
        // The mark's directory and its held lock file.
        int var_lib = -1;
        int lock = -1;
        // The directory of writers' marks in use and its parent, whose
        // entry of that name counts.
        int marks = -1;
        int marks_parent = -1;

        // Whether `wd` serves a reader other than the way.
        bool not_only_way(int wd) const { return wd == var_lib || wd == lock || wd == marks || wd == marks_parent; }
    };

    boost::asio::io_context& io;
    boost::asio::posix::stream_descriptor events;
    // The mount table of this namespace: a mount over a directory on the
    // way replaces it without a rename.
    boost::asio::posix::stream_descriptor mounts;
    std::shared_ptr<px_task_queue_t> queue;
    boost::asio::steady_timer end_timer;
    alignas(struct inotify_event) std::array<char, 4096> buffer{};
    std::shared_ptr<watches_t> watches = std::make_shared<watches_t>();

    // The lock file's reader, who also follows the writers' marks.
    std::shared_ptr<px_var_lib_mark_t> mark;
    std::string const marks_name = fs::path(px_writers_guard_dir).filename().string();
    bool mark_checking = false;
    bool mark_again = false;
    bool ending = false;

    // The handed places' reader.
    std::shared_ptr<px_handed_dir_t> places;
    bool way_checking = false;
    look_t way_again = look_t::none;
    // The way as last looked at; the worker's alone.
    std::shared_ptr<way_t> way = std::make_shared<way_t>();
    // Whether a watch that could not be made was said.
    std::shared_ptr<std::atomic<bool>> told_unwatched = std::make_shared<std::atomic<bool>>(false);

    void read()
    {
        auto const self = shared_from_this();
        events.async_read_some(boost::asio::buffer(buffer),
                               [this, self](boost::system::error_code const& ec, std::size_t n) {
                                   if (ec == boost::asio::error::operation_aborted)
                                       return;
                                   if (!ec)
                                       sort(n);
                                   if (!ec || ec == boost::asio::error::would_block
                                       || ec == boost::asio::error::interrupted)
                                       read();
                               });
    }

    // Each change of the mount table has the places look whether the way
    // changed (the daemon's own bindings change it too: no scan waits for
    // that look).
    void wait_mounts()
    {
        auto const self = shared_from_this();
        mounts.async_wait(boost::asio::posix::stream_descriptor::wait_error,
                          [this, self](boost::system::error_code const& ec) {
                              if (ec)
                                  return;
                              if (places)
                                  check_way(look_t::compare);
                              wait_mounts();
                          });
    }

    // Hands the events read to the readers whose rules they meet; an
    // overflow may have lost any of them. A watch taken off (IN_IGNORED)
    // follows a change already seen, or the worker's own.
    void sort(std::size_t n)
    {
        bool mark_seen = false;
        bool way_gone = false;
        look_t look = look_t::none;
        {
            std::lock_guard<std::mutex> const lock(watches->mutex);
            for (std::size_t at = 0; at + sizeof(struct inotify_event) <= n;) {
                struct inotify_event event;
                std::memcpy(&event, buffer.data() + at, sizeof event);
                char const* const name = buffer.data() + at + sizeof event;
                at += sizeof event + event.len;
                if (event.mask & IN_Q_OVERFLOW) {
                    mark_seen = true;
                    look = more(look, look_t::compare);
                    continue;
                }
                bool const named = event.len > 0 && name[0] != '\0';
                if (event.wd == watches->lock
                    || (event.wd == watches->var_lib
                        && (!named || std::strcmp(name, px_var_lib_lock_t::file_name) == 0))
                    || (event.wd == watches->marks && !(event.mask & IN_IGNORED))
                    || (event.wd == watches->marks_parent && named && marks_name == name))
                    mark_seen = true;
                if (event.mask & IN_IGNORED)
                    continue;
                if (!named && watches->way.count(event.wd) != 0) {
                    if (event.mask & self_gone)
                        way_gone = true;
                    else if (event.mask & IN_ATTRIB)
                        look = more(look, look_t::compare);
                } else if (named && event.wd == watches->way_last
                           && std::strcmp(name, px_handed_dir_t::name) == 0) {
                    if (event.mask & name_changed)
                        way_gone = true;
                    else
                        look = more(look, look_t::compare);
                }
            }
        }
        if (mark_seen && mark)
            check_mark();
        if (!places)
            return;
        if (way_gone) {
            places->unsure();
            look = look_t::follow;
        }
        if (look != look_t::none)
            check_way(look);
    }

    void watch_places(std::shared_ptr<px_handed_dir_t> const& now)
    {
        if (now == places)
            return;
        places = now;
        check_way(look_t::follow);
    }

    // The places look on the worker, which then watches the way found;
    // changes seen meanwhile have them look once more afterwards.
    void check_way(look_t level)
    {
        if (way_checking) {
            way_again = more(way_again, level);
            return;
        }
        if (!events.is_open())
            return;
        way_checking = true;
        std::weak_ptr<state_t> const weak = shared_from_this();
        auto const looked = places;
        auto const was = way;
        auto const w = watches;
        int const inotify = events.native_handle();
        auto* const q = queue.get();
        auto const told = told_unwatched;
        queue->enqueue([weak, level, looked, was, w, inotify, q, told] {
            bool const steady = look_at_way(level, looked, *was, *w, inotify, *told);
            q->hand_over([weak, steady] {
                if (auto const self = weak.lock()) {
                    self->way_checking = false;
                    look_t const again = steady ? self->way_again : look_t::follow;
                    self->way_again = look_t::none;
                    if (again != look_t::none)
                        self->check_way(again);
                }
            });
        });
    }

    // On the worker: looks whether the way changed (`level` compare) and,
    // when it did or when asked to, has the places follow it and watches the
    // way found. Whether the way stood still while it was watched.
    static bool look_at_way(look_t level, std::shared_ptr<px_handed_dir_t> const& looked, way_t& way,
                            watches_t& w, int inotify, std::atomic<bool>& told)
    {
        if (level == look_t::compare && looked && way.reached && way.places == looked
            && walk(way.path, nullptr).same_as(way))
            return true;
        std::vector<int> made;
        int failed = 0;
        int last = -1;
        way_t found;
        bool steady = !looked;
        for (int i = 0; looked && i < max_looks && !steady; ++i) {
            std::string why;
            looked->follow(why);
            fs::path const path = looked->var_lib_path();
            made.clear();
            last = -1;
            found = walk(path, [&](int dir, bool is_last) {
                std::lock_guard<std::mutex> const lock(w.mutex);
                int const wd = ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(dir)).c_str(),
                                                   is_last ? at_var_lib : on_the_way);
                if (wd < 0) {
                    failed = errno;
                    return;
                }
                made.push_back(wd);
                w.way.insert(wd);
                if (is_last)
                    w.way_last = last = wd;
            });
            // A change after the watches were made is seen by them.
            found.reached = looked->follow(why);
            steady = looked->var_lib_path() == path;
        }
        if (failed != 0 && !told.exchange(true))
            NB_LOG(NB_LOG_WARNING, std::string("Cure: cannot watch the way to the engine's mounts: ")
                                       + std::strerror(failed)
                                       + "; a cure looks for them before its binding, and scans go by the last "
                                         "look");
        {
            std::lock_guard<std::mutex> const lock(w.mutex);
            for (auto wd = w.way.begin(); wd != w.way.end();) {
                if (std::find(made.begin(), made.end(), *wd) != made.end()) {
                    ++wd;
                    continue;
                }
                if (!w.not_only_way(*wd))
                    ::inotify_rm_watch(inotify, *wd);
                wd = w.way.erase(wd);
            }
            w.way_last = last;
        }
        found.places = looked;
        found.reached = found.reached && steady;
        way = std::move(found);
        return steady;
    }

    // The mark looks at its name on the worker; changes seen meanwhile have
    // it look once more afterwards.
    void check_mark()
    {
        if (mark_checking) {
            mark_again = true;
            return;
        }
        mark_checking = true;
        std::weak_ptr<state_t> const weak = shared_from_this();
        auto const checked = mark;
        auto const w = watches;
        int const inotify = events.native_handle();
        auto* const q = queue.get();
        queue->enqueue([weak, checked, w, inotify, q] {
            std::string what;
            checked->ensure(what);
            checked->follow_marks();
            {
                std::lock_guard<std::mutex> const lock(w->mutex);
                w->lock = checked->watch_lock_file(inotify);
                auto const marks = checked->watch_marks(inotify);
                // A directory of marks let go keeps no watch, unless another
                // reader has it too.
                if (w->marks >= 0 && w->marks != marks.first && w->way.count(w->marks) == 0
                    && w->marks != w->var_lib && w->marks != w->lock)
                    ::inotify_rm_watch(inotify, w->marks);
                w->marks = marks.first;
                w->marks_parent = marks.second;
            }
            q->hand_over([weak] {
                if (auto const self = weak.lock()) {
                    self->mark_checking = false;
                    if (self->mark_again) {
                        self->mark_again = false;
                        self->check_mark();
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
        int const err = errno;
        NB_LOG(NB_LOG_WARNING, std::string("var_lib_dir: no watch of the lock file: ") + std::strerror(err)
                                   + "; its name is looked at before each write and at each configuration");
        NB_LOG(NB_LOG_WARNING, std::string("Cure: no watch of the way to the engine's mounts: ") + std::strerror(err)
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
                self->watch_places(px_handed_places());
        });
    });
    state_->watch_places(px_handed_places());
}

px_var_lib_watch_t::~px_var_lib_watch_t()
{
    px_on_handed_places_set(nullptr);
    state_->queue->stop();
    if (state_->mark) {
        state_->mark->on_lost(nullptr);
        state_->mark->on_marked(nullptr);
    }
    boost::system::error_code ignored;
    state_->events.close(ignored);
    state_->mounts.close(ignored);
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
                self->check_mark();
        });
    });
    {
        auto& w = *state_->watches;
        std::lock_guard<std::mutex> const lock(w.mutex);
        int const inotify = state_->events.native_handle();
        int const wd = ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(mark->dir()->get())).c_str(),
                                           at_var_lib);
        if (w.var_lib >= 0 && w.var_lib != wd && w.way.count(w.var_lib) == 0)
            ::inotify_rm_watch(inotify, w.var_lib);
        w.var_lib = wd;
    }
    state_->check_mark();
}
