/*
 * Keeps this process's claim on a var_lib_dir and answers, before a write, whether the claim still
 * stands. ensure() takes the lock file and publishes the object through a process-wide weak
 * pointer, by which the free functions reach it; hold_writers() adds the marks of the databases.
 * may_write() then looks at both again, mends what was changed, and declares the claim lost when
 * another daemon has it, which is final. mutex_ is taken before writer_mutex, so the free
 * functions let writer_mutex go before they call into the mark.
 */
#include "core/px_var_lib_mark.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utility>

#include <boost/filesystem/path.hpp>

#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

namespace {

std::mutex writer_mutex;
// Weak, so that this pointer never keeps a mark and its locks alive; set at the first successful
// take.
std::weak_ptr<px_var_lib_mark_t> writer;

}  // namespace

// True as well when no mark has been published or the published one is gone: there is no claim to
// lose then.
bool px_var_lib_may_write()
{
    // Outlives the block below: should this become the last reference, the destructor, which locks
    // mutex_, runs after writer_mutex is let go.
    std::shared_ptr<px_var_lib_mark_t> mark;
    {
        std::lock_guard<std::mutex> const hold(writer_mutex);
        mark = writer.lock();
    }
    return !mark || mark->may_write();
}

std::string px_var_lib_lost_text()
{
    std::shared_ptr<px_var_lib_mark_t> mark;
    {
        std::lock_guard<std::mutex> const hold(writer_mutex);
        mark = writer.lock();
    }
    return mark ? mark->lost_text() : std::string();
}

void px_var_lib_give_up(std::string const& why)
{
    std::shared_ptr<px_var_lib_mark_t> mark;
    {
        std::lock_guard<std::mutex> const hold(writer_mutex);
        mark = writer.lock();
    }
    if (mark)
        mark->give_up(why);
}

// Empty while nothing is lost, the bare reason after give_up(), and otherwise a whole sentence
// naming the directory.
std::string px_var_lib_mark_t::lost_text()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (!lost_ || given_up_)
        return lost_ ? lost_what_ : std::string();
    return "another daemon holds var_lib_dir " + nb_log_quoted(shown_dir_) + " now (" + lost_what_
           + "): this daemon writes nothing more there and ends";
}

std::string px_var_lib_mark_t::lost_what()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    return lost_ ? lost_what_ : std::string();
}

// marks_ is built from the member dir_, the parameter being moved from by then, so dir_ has to be
// declared before marks_ in the class.
px_var_lib_mark_t::px_var_lib_mark_t(std::shared_ptr<px_fd_t const> dir, std::string shown_dir, std::string guard_dir)
    : dir_(std::move(dir)), shown_dir_(std::move(shown_dir)), marks_(std::move(guard_dir), dir_)
{
}

px_var_lib_mark_t::~px_var_lib_mark_t() { close_handed(); }

void px_var_lib_mark_t::close_handed()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (!handed_)
        return;
    handed_->close();
    // The process-wide pointer is cleared only while it is still this object's; one set by another
    // mark stays.
    if (px_handed_places() == handed_)
        px_set_handed_places(nullptr);
    handed_.reset();
}

// Called with mutex_ held. A failure costs only the cures, not the claim, and leaves handed_
// empty, so the next call tries again.
void px_var_lib_mark_t::open_handed()
{
    if (handed_ || lost_)
        return;
    std::string why;
    handed_ = px_handed_dir_t::open(*dir_, shown_dir_, why);
    if (handed_)
        px_set_handed_places(handed_);
    else
        NB_LOG(NB_LOG_WARNING, "Cure: no private place to hand files to the engine in var_lib_dir "
                                   + nb_log_quoted(shown_dir_) + ": " + why + "; cures are refused");
}

px_var_lib_lock_t::result_t px_var_lib_mark_t::ensure(std::string& what)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    return ensure_held(what);
}

// Called with mutex_ held. The first take may fail and is reported as it is; once the lock is
// held, a call is a repair, and only held_elsewhere ends the claim.
px_var_lib_lock_t::result_t px_var_lib_mark_t::ensure_held(std::string& what)
{
    using result_t = px_var_lib_lock_t::result_t;
    if (lost_) {
        what = lost_what_;
        // Given up: no other daemon to name, and none to make this one end
        // at once; it ends by the road it is on.
        return given_up_ ? result_t::failed : result_t::held_elsewhere;
    }
    bool const was_held = lock_.held();
    // The usual case costs one look at the name; take() runs only when the name no longer leads to
    // the held file alone.
    if (was_held && lock_.at_name(*dir_))
        return result_t::taken;
    auto const result = lock_.take(*dir_, shown_dir_, what);
    if (was_held) {
        switch (result) {
        case result_t::taken:
            said_unmended_ = false;
            say_mended();
            return result;
        case result_t::held_elsewhere:
            lose(what);
            return result;
        default:
            // What this daemon holds stays held: no other daemon takes the
            // writers' marks of its databases meanwhile.
            if (!said_unmended_)
                NB_LOG(NB_LOG_WARNING, "var_lib_dir " + nb_log_quoted(shown_dir_)
                                           + ": the lock file was changed and cannot be made again: " + what
                                           + "; this daemon keeps the locks it holds");
            // One warning until a repair succeeds, since each may_write() comes through here.
            said_unmended_ = true;
            return result_t::taken;
        }
    }
    switch (result) {
    case result_t::not_own:
        what += ": remove it, and the daemon makes its own";
        break;
    case result_t::failed:
        what = "the lock file cannot be made or taken: " + what;
        break;
    case result_t::taken: {
        {
            std::lock_guard<std::mutex> const hold(writer_mutex);
            // Needs the mark to be owned by a shared_ptr already, so it cannot be done in the
            // constructor.
            writer = shared_from_this();
        }
        // The daemon that held it before has ended (a pid that runs still
        // may be another process's now, or a daemon that only moved to a
        // lock file of its own: nothing is said then).
        pid_t const before = lock_.previous();
        // Signal 0 sends nothing and only asks whether the pid exists; EPERM would mean that it
        // does, so ESRCH alone counts as ended.
        if (before > 0 && before != ::getpid() && ::kill(before, 0) != 0 && errno == ESRCH)
            NB_LOG(NB_LOG_NOTICE, "var_lib_dir " + nb_log_quoted(shown_dir_) + " taken over from process "
                                      + std::to_string(before) + ", which held it before and has ended");
        // A daemon whose lock file lost its name may still write here: its
        // handed places are not this one's to detach.
        if (!px_var_lib_writers_held(*dir_, marks_.guard_dir()))
            open_handed();
        break;
    }
    default:
        break;
    }
    return result;
}

// Reached only while lost_ is false, so on_lost_ is told once at most.
void px_var_lib_mark_t::lose(std::string const& what)
{
    lost_ = true;
    lost_what_ = what;
    tell_lost("var_lib_dir " + nb_log_quoted(shown_dir_) + " is in use by another daemon now: " + what
              + "; only one daemon writes the databases there, so this one writes nothing more and ends");
}

// The first reason stays: giving up after a loss changes nothing. The locks are not released here.
void px_var_lib_mark_t::give_up(std::string const& why)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (lost_)
        return;
    lost_ = true;
    given_up_ = true;
    lost_what_ = why;
    tell_lost(why);
}

// Runs on_lost_ with mutex_ held: a callback that calls a locking method of this mark would
// deadlock.
void px_var_lib_mark_t::tell_lost(std::string const& line)
{
    if (on_lost_)
        on_lost_(line);
}

void px_var_lib_mark_t::say_mended()
{
    // Changes closer together than this are one burst.
    constexpr std::chrono::seconds quiet{10};
    auto const now = std::chrono::steady_clock::now();
    // mended_ covers the first mend, when last_mend_ holds no time yet.
    bool const burst_goes_on = mended_ && now - last_mend_ < quiet;
    mended_ = true;
    // Moved on by unsaid mends too, so a burst lasts as long as its gaps stay under 10 s: of mends
    // at 0, 8, 16 and 30 s, the first and last are logged, the last with "2 more".
    last_mend_ = now;
    if (burst_goes_on) {
        ++unsaid_mends_;
        return;
    }
    std::string const unsaid =
        unsaid_mends_ > 0 ? " (and " + std::to_string(unsaid_mends_) + " more time(s) in the burst before this line)"
                          : std::string();
    unsaid_mends_ = 0;
    NB_LOG(NB_LOG_WARNING, "var_lib_dir " + nb_log_quoted(shown_dir_) + ": the lock file "
                               + px_var_lib_lock_t::file_name
                               + " was changed (removed, renamed, replaced, widened, given away or given another "
                                 "name): this daemon's own is there again"
                               + unsaid + "; changes that follow within 10 s of each other are not said one by one");
}

// Called with mutex_ held and the claim not lost. False means another daemon has a mark; marks
// that merely cannot be made again are logged and still count as held.
bool px_var_lib_mark_t::marks_at_names()
{
    std::string what;
    if (!marks_.follow(what)) {
        lose(what);
        return false;
    }
    if (!what.empty() && what != said_marks_)
        NB_LOG(NB_LOG_WARNING, "var_lib_dir " + nb_log_quoted(shown_dir_) + ": " + what
                                   + "; the writers' marks this daemon holds stay where they are (other daemons "
                                     "find them among its open files), and are made there once they can be");
    // Kept even when empty, so the same trouble is logged again if it returns after being mended.
    said_marks_ = what;
    return true;
}

void px_var_lib_mark_t::follow_marks()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (lock_.held() && !lost_)
        marks_at_names();
}

// Returns the watch on the marks' directory, then the one on its parent, each -1 when not set. The
// parent shows the directory's name being made, moved or removed.
std::pair<int, int> px_var_lib_mark_t::watch_marks(int inotify)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    auto const& guard = marks_.guard();
    if (!guard)
        return {-1, -1};
    std::string const parent = boost::filesystem::path(marks_.guard_dir()).parent_path().string();
    // IN_MASK_ADD joins these events to a watch this inotify may already have on the same
    // directory, instead of replacing its mask.
    int const in_parent = ::inotify_add_watch(inotify, parent.c_str(),
                                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD);
    // Goes through the descriptor, so the held directory is watched even when its name leads
    // elsewhere.
    int const itself = ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(guard->get())).c_str(),
                                           IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF
                                               | IN_ONLYDIR | IN_MASK_ADD);
    return {itself, in_parent};
}

bool px_var_lib_mark_t::may_write()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    // Before the lock is first taken there is nothing to check; a lost claim goes on and is
    // refused by ensure_held().
    if (!lock_.held() && !lost_)
        return true;
    std::string what;
    return ensure_held(what) == px_var_lib_lock_t::result_t::taken && marks_at_names();
}

px_var_lib_lock_t::result_t px_var_lib_mark_t::hold_writers(px_fd_t db, pid_t& holder, std::string& what)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    auto const result = marks_.hold(std::move(db), holder, what);
    if (result == px_var_lib_lock_t::result_t::taken) {
        // Said by the opening already.
        if (!marks_.unmade().empty())
            said_marks_ = marks_.unmade();
        // Makes up for an ensure() that left the places unopened because a writer was still there.
        if (lock_.held())
            open_handed();
        // Runs with mutex_ held, as on_lost_ does.
        if (on_marked_)
            on_marked_();
    }
    return result;
}

void px_var_lib_mark_t::on_marked(std::function<void()> marked)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    on_marked_ = std::move(marked);
}

void px_var_lib_mark_t::on_lost(std::function<void(std::string const& line)> lost)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    on_lost_ = std::move(lost);
}

// Watches the held file itself, not its name, for changes of mode, owner or link count. Call it
// again after a repair, which may have put another file in its place.
int px_var_lib_mark_t::watch_lock_file(int inotify)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    int const wd = lock_.held()
                       ? ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(lock_.fd())).c_str(), IN_ATTRIB)
                       : -1;
    // The same file keeps its watch; one let go loses it.
    if (watch_ >= 0 && watch_inotify_ == inotify && watch_ != wd)
        ::inotify_rm_watch(inotify, watch_);
    // A watch number means something only within its own inotify, so both are remembered.
    watch_ = wd;
    watch_inotify_ = inotify;
    return wd;
}
