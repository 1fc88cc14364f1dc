#include "core/px_var_lib_mark.h"

#include <utility>

px_var_lib_mark_t::px_var_lib_mark_t(std::shared_ptr<px_fd_t const> dir, std::string shown_dir)
    : dir_(std::move(dir)), shown_dir_(std::move(shown_dir))
{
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
    default:
        break;
    }
    return result;
}
