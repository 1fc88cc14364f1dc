#include "core/px_var_lib_mark.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <utility>

#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

namespace {

std::mutex writer_mutex;
std::weak_ptr<px_var_lib_mark_t> writer;

}  // namespace

bool px_var_lib_may_write()
{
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
    std::string const what = mark ? mark->lost_what() : std::string();
    if (what.empty())
        return what;
    return "another daemon holds var_lib_dir " + nb_log_quoted(mark->shown_dir()) + " now (" + what
           + "): this daemon writes nothing more there and ends";
}

std::string px_var_lib_mark_t::lost_what()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    return lost_ ? lost_what_ : std::string();
}

px_var_lib_mark_t::px_var_lib_mark_t(std::shared_ptr<px_fd_t const> dir, std::string shown_dir, std::string guard_dir)
    : dir_(std::move(dir)), shown_dir_(std::move(shown_dir)), guard_dir_(std::move(guard_dir))
{
}

px_var_lib_mark_t::~px_var_lib_mark_t() { close_handed(); }

void px_var_lib_mark_t::close_handed()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (!handed_)
        return;
    handed_->close();
    if (px_handed_places() == handed_)
        px_set_handed_places(nullptr);
    handed_.reset();
}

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

px_var_lib_lock_t::result_t px_var_lib_mark_t::ensure_held(std::string& what)
{
    using result_t = px_var_lib_lock_t::result_t;
    if (lost_) {
        what = lost_what_;
        return result_t::held_elsewhere;
    }
    bool const was_held = lock_.held();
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
            writer = shared_from_this();
        }
        // A daemon whose lock file lost its name may still write here: its
        // handed places are not this one's to detach.
        if (!px_var_lib_writers_held(*dir_, guard_dir_))
            open_handed();
        break;
    }
    default:
        break;
    }
    return result;
}

void px_var_lib_mark_t::lose(std::string const& what)
{
    lost_ = true;
    lost_what_ = what;
    if (on_lost_)
        on_lost_(what);
}

void px_var_lib_mark_t::say_mended()
{
    // Changes closer together than this are one burst.
    constexpr std::chrono::seconds quiet{10};
    auto const now = std::chrono::steady_clock::now();
    bool const burst_goes_on = mended_ && now - last_mend_ < quiet;
    mended_ = true;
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

bool px_var_lib_mark_t::marks_at_names()
{
    for (auto& w : writers_) {
        if (!w.mark.held() || w.mark.at_name(guard_))
            continue;
        std::string what;
        if (w.mark.take(guard_, guard_dir_, what) == px_var_lib_lock_t::result_t::held_elsewhere) {
            lose(what);
            return false;
        }
    }
    return true;
}

bool px_var_lib_mark_t::may_write()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (!lock_.held() && !lost_)
        return true;
    std::string what;
    return ensure_held(what) == px_var_lib_lock_t::result_t::taken && marks_at_names();
}

px_var_lib_lock_t::result_t px_var_lib_mark_t::hold_writers(px_fd_t db, pid_t& holder, std::string& what)
{
    using result_t = px_var_lib_lock_t::result_t;
    std::lock_guard<std::mutex> const hold(mutex_);
    holder = 0;
    struct stat st;
    if (::fstat(db, &st) != 0) {
        what = std::string("the database file cannot be looked at: ") + std::strerror(errno);
        return result_t::failed;
    }
    for (auto const& w : writers_)
        if (w.dev == st.st_dev && w.ino == st.st_ino)
            return result_t::taken;
    if (!guard_.valid()) {
        guard_ = px_open_writers_guard(guard_dir_, true, what);
        if (!guard_.valid())
            return result_t::failed;
    }
    px_var_lib_lock_t mark(px_writers_mark_name(st.st_dev, st.st_ino));
    switch (mark.take(guard_, guard_dir_, what)) {
    case result_t::taken:
        break;
    case result_t::held_elsewhere:
        holder = mark.holder();
        return result_t::held_elsewhere;
    default:
        what = "the writers' mark of the database file cannot be taken: " + what;
        return result_t::failed;
    }
    // A daemon of an earlier version marks the file by its writers' lock
    // alone; a reader's shared lock on that byte is no daemon.
    pid_t byte_holder = 0;
    if (px_take_writers_lock(db, byte_holder) == px_writers_lock_t::daemon) {
        holder = byte_holder;
        return result_t::held_elsewhere;
    }
    writers_.push_back(writer_t{std::move(db), st.st_dev, st.st_ino, std::move(mark)});
    if (lock_.held())
        open_handed();
    return result_t::taken;
}

void px_var_lib_mark_t::on_lost(std::function<void(std::string const& what)> lost)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    on_lost_ = std::move(lost);
}

int px_var_lib_mark_t::watch_lock_file(int inotify)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    int const wd = lock_.held()
                       ? ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(lock_.fd())).c_str(), IN_ATTRIB)
                       : -1;
    // The same file keeps its watch; one let go loses it.
    if (watch_ >= 0 && watch_inotify_ == inotify && watch_ != wd)
        ::inotify_rm_watch(inotify, watch_);
    watch_ = wd;
    watch_inotify_ = inotify;
    return wd;
}
