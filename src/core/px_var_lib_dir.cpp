#include "core/px_var_lib_dir.h"

#include <sys/stat.h>

#include <utility>

#include <boost/filesystem/exception.hpp>

#include "core/px_config.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_owned_dir.h"

namespace fs = boost::filesystem;

namespace {

bool same_inode(px_fd_t const& a, px_fd_t const& b)
{
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

px_var_lib_dir_t::px_var_lib_dir_t() = default;

px_var_lib_dir_t::~px_var_lib_dir_t() = default;

void px_var_lib_dir_t::configure(px_config_t const& config)
{
    fs::path const dir = config.var_lib_dir();
    std::shared_ptr<px_fd_t const> const before = dir == path_ ? held_ : nullptr;
    held_.reset();
    path_ = dir;
    if (dir.empty()) {
        refusal_ = nb_not_ready_code("no database: var_lib_dir is not set");
        return;
    }
    std::string problem;
    if (!dir.is_absolute()) {
        problem = "not an absolute path";
    } else {
        try {
            auto fd = std::make_shared<px_fd_t const>(px_open_owned_dir(dir, "var_lib_dir"));
            held_ = before && same_inode(*before, *fd) ? before : std::move(fd);
            refusal_.clear();
            return;
        } catch (fs::filesystem_error const& e) {
            problem = px_owned_dir_problem(e, dir);
        }
    }
    refusal_ = nb_not_ready_code("no database: " + dir.string() + ": " + problem);
    NB_LOG(NB_LOG_ERROR, "No database: var_lib_dir " + nb_log_quoted(dir) + ": " + problem
                             + "; no database is opened or made there, and without one open threat and "
                               "quarantine requests are answered Not ready");
}

fs::path px_var_lib_dir_t::through_path(px_fd_t const& dir, std::string const& name)
{
    return fs::path("/proc/self/fd") / std::to_string(dir.get()) / name;
}
