#include "core/px_var_lib_mark.h"

#include <sys/inotify.h>
#include <sys/stat.h>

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

px_var_lib_mark_t::px_var_lib_mark_t(std::shared_ptr<px_fd_t const> dir, std::string shown_dir)
    : dir_(std::move(dir)), shown_dir_(std::move(shown_dir))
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
            NB_LOG(NB_LOG_WARNING, "var_lib_dir " + nb_log_quoted(shown_dir_) + ": the lock file "
                                       + px_var_lib_lock_t::file_name
                                       + " was changed (removed, renamed, replaced, widened or given another name): "
                                         "this daemon's own is there again");
            return result;
        case result_t::held_elsewhere:
            lost_ = true;
            lost_what_ = what;
            if (on_lost_)
                on_lost_(what);
            return result;
        default:
            // What this daemon holds stays held: no other daemon takes the
            // writers' locks of its databases meanwhile.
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
        if (!px_var_lib_writers_held(*dir_))
            open_handed();
        break;
    }
    default:
        break;
    }
    return result;
}

bool px_var_lib_mark_t::may_write()
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (!lock_.held() && !lost_)
        return true;
    std::string what;
    return ensure_held(what) == px_var_lib_lock_t::result_t::taken;
}

void px_var_lib_mark_t::keep_writers_lock(px_fd_t fd)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    writers_.push_back(std::move(fd));
    if (lock_.held())
        open_handed();
}

bool px_var_lib_mark_t::keeps_writers_lock_of(dev_t dev, ino_t ino)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    for (auto const& fd : writers_) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            return true;
    }
    return false;
}

void px_var_lib_mark_t::on_lost(std::function<void(std::string const& what)> lost)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    on_lost_ = std::move(lost);
}

void px_var_lib_mark_t::watch_lock_file(int inotify)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (lock_.held())
        ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(lock_.fd())).c_str(), IN_ATTRIB);
}
