/*
 * Scans the names in /proc and hands those that are process ids to the caller's test, stopping at
 * the first match.
 */
#include "core/px_proc_walk.h"

#include <fcntl.h>

#include <cstdlib>

#include "framework/px_fd.h"
#include "framework/px_path_util.h"

pid_t px_first_process(std::function<bool(pid_t pid, std::string const& dir)> const& found)
{
    px_fd_t const proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid())
        return 0;
    for (auto const& name : px_dir_names(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(name.c_str(), &end, 10);
        // A name such as "self" parses to 0 and is skipped; the end test rejects digits followed
        // by other text.
        if (pid > 0 && *end == '\0' && found(static_cast<pid_t>(pid), "/proc/" + name))
            return static_cast<pid_t>(pid);
    }
    return 0;
}
