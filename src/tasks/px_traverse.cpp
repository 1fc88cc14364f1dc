#include "tasks/px_traverse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/thread/thread.hpp>

#include "client/px_user_access.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "tasks/px_path_mask.h"
#include "tasks/px_scan_log.h"

namespace {

// Closes a directory stream on every way out.
struct dir_stream_t
{
    explicit dir_stream_t(DIR* d) : dir(d) {}
    ~dir_stream_t()
    {
        if (dir)
            ::closedir(dir);
    }
    dir_stream_t(dir_stream_t const&) = delete;
    dir_stream_t& operator=(dir_stream_t const&) = delete;
    DIR* dir;
};

std::string join(std::string const& dir, char const* name)
{
    std::string p;
    p.reserve(dir.size() + std::strlen(name) + 1);
    p = dir;
    if (p.empty() || p.back() != '/')
        p += '/';
    p += name;
    return p;
}

bool out_of_descriptors(int err)
{
    return err == EMFILE || err == ENFILE;
}

} // namespace

px_traverse_t::px_traverse_t(px_path_mask_t const& mask, px_user_access_t const& access,
                             px_scan_log_t const& log, px_file_callback_t callback,
                             bool warn_skips)
    : mask_(mask)
    , access_(access)
    , log_(log)
    , callback_(std::move(callback))
    , check_patterns_(!mask.patterns().empty())
    , check_access_(access.uid() != 0)
    , warn_skips_(warn_skips)
{
}

void px_traverse_t::debug(char const* what, std::string const& path) const
{
    log_.write(NB_LOG_DEBUG, [&] { return std::string(what) + nb_log_quoted(path); });
}

void px_traverse_t::debug_errno(char const* what, int err, std::string const& path) const
{
    log_.write(NB_LOG_DEBUG,
        [&] { return std::string(what) + std::strerror(err) + ": " + nb_log_quoted(path); });
}

void px_traverse_t::run()
{
    for (auto const& root : mask_.roots()) {
        if (!access_.can_reach(root)) {
            boost::this_thread::interruption_point();
            debug("Traverse: not permitted: ", root);
            continue;
        }
        process_path(root);
    }
}

void px_traverse_t::process_path(std::string const& path)
{
    boost::this_thread::interruption_point();
    if (check_patterns_ && mask_.is_excluded(path)) {
        debug("Traverse: excluded: ", path);
        return;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        debug_errno("Traverse: lstat: ", errno, path);
        return;
    }
    if (S_ISDIR(st.st_mode))
        enter(path, -1, path.c_str());
    else if (S_ISREG(st.st_mode))
        callback_(path);
    else
        debug("Traverse: not regular: ", path);
}

void px_traverse_t::process_entry(std::string const& path, int dir_fd, char const* name,
                                  unsigned char type)
{
    boost::this_thread::interruption_point();
    if (check_patterns_ && mask_.is_excluded(path)) {
        debug("Traverse: excluded: ", path);
        return;
    }
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            debug_errno("Traverse: lstat: ", errno, path);
            return;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR)
        enter(path, dir_fd, name);
    else if (type == DT_REG)
        callback_(path);
    else
        debug("Traverse: not regular: ", path);
}

void px_traverse_t::enter(std::string const& path, int dir_fd, char const* name)
{
    // Opened without following a link, so the mode tested is the mode of
    // the directory that is read.
    int const fd = ::openat(dir_fd == -1 ? AT_FDCWD : dir_fd, name,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        int const err = errno;
        if (err == ENOTDIR || err == ELOOP) {
            debug("Traverse: not regular: ", path); // replaced meanwhile
        } else if (err == EACCES || err == EPERM) {
            debug("Traverse: not permitted: ", path); // the kernel's word for the user
        } else if (out_of_descriptors(err)) {
            log_.write(warn_skips_ ? NB_LOG_WARNING : NB_LOG_DEBUG, [&] {
                return std::string("Traverse dir: opendir: ") + std::strerror(err) + ": "
                    + nb_log_quoted(path);
            });
        } else {
            debug_errno("Traverse dir: opendir: ", err, path);
        }
        return;
    }
    if (check_access_) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !access_.can_list(st)) {
            ::close(fd);
            debug("Traverse: not permitted: ", path);
            return;
        }
    }
    process_dir(path, fd);
}

void px_traverse_t::process_dir(std::string const& path, int dir_fd)
{
    dir_stream_t stream(::fdopendir(dir_fd));
    if (!stream.dir) {
        int const err = errno;
        ::close(dir_fd);
        debug_errno("Traverse dir: opendir: ", err, path);
        return;
    }
    for (;;) {
        errno = 0;
        struct dirent64 const* entry = ::readdir64(stream.dir);
        if (!entry)
            break;
        char const* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        process_entry(join(path, name), dir_fd, name, entry->d_type);
    }
    if (errno != 0)
        debug_errno("Traverse dir: readdir: ", errno, path);
}

void px_traverse_roots(px_path_mask_t const& mask, px_user_access_t const& access,
                       px_scan_log_t const& log, px_file_callback_t const& callback,
                       bool warn_skips)
{
    px_traverse_t(mask, access, log, callback, warn_skips).run();
}
