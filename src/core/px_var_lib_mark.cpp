#include "core/px_var_lib_mark.h"

#include <utility>

#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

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

px_var_lib_lock_t::result_t px_var_lib_mark_t::ensure(std::string& what)
{
    std::lock_guard<std::mutex> const hold(mutex_);
    if (lock_.held())
        return px_var_lib_lock_t::result_t::taken;
    auto const result = lock_.take(*dir_, shown_dir_, what);
    switch (result) {
    case px_var_lib_lock_t::result_t::not_own:
        what += ": remove it, and the daemon makes its own";
        break;
    case px_var_lib_lock_t::result_t::failed:
        what = "the lock file cannot be made or taken: " + what;
        break;
    case px_var_lib_lock_t::result_t::taken: {
        std::string why;
        handed_ = px_handed_dir_t::open(*dir_, shown_dir_, why);
        if (handed_)
            px_set_handed_places(handed_);
        else
            NB_LOG(NB_LOG_WARNING, "Cure: no private place to hand files to the engine in var_lib_dir "
                                       + nb_log_quoted(shown_dir_) + ": " + why + "; cures are refused");
        break;
    }
    default:
        break;
    }
    return result;
}
