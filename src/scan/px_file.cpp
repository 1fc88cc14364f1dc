/*
 * Fills in a scanned file's identity from a stat result and opens files so that the type check
 * applies to the object actually opened, not to whatever the path names later. The throwing and
 * error-code variants share one routine, open_checked, and differ only in the handler that
 * receives a failure. A descriptor opened this way can then be given to set_opened, which replaces
 * the identity recorded earlier with that of the open file.
 */
#include "scan/px_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include <boost/filesystem/exception.hpp>

#include "framework/nb_error.h"

px_file_t::px_file_t(std::string const& p, struct stat const& st)
    : path(p)
    , dev(st.st_dev)
    , ino(st.st_ino)
    , size(static_cast<std::uint64_t>(st.st_size))
    , ctime(st.st_ctim.tv_sec)
    , uid(st.st_uid)
    , mode(st.st_mode)
    , display_path(p)
{
}

// display_path copies the member `path`, not `p`, whose bytes have been moved out by then; this
// relies on `path` being declared first in the class.
px_file_t::px_file_t(std::string&& p, struct stat const& st)
    : path(std::move(p))
    , dev(st.st_dev)
    , ino(st.st_ino)
    , size(static_cast<std::uint64_t>(st.st_size))
    , ctime(st.st_ctim.tv_sec)
    , uid(st.st_uid)
    , mode(st.st_mode)
    , display_path(path)
{
}

px_file_t::px_file_t(std::string const& p, qm::FileStat const& st)
    : path(p)
    , dev(st.dev())
    , ino(st.ino())
    , size(st.size())
    , ctime(static_cast<std::int64_t>(st.ctime()))
    , uid(st.uid())
    , mode(st.mode())
    , display_path(p)
{
}

px_file_t::~px_file_t() = default;

bool px_file_t::set_opened(px_fd_t opened, struct stat const& st)
{
    // Compared before the assignments below overwrite the old values. Device, inode and ctime in
    // whole seconds decide the result; a different size, owner or mode is taken over without
    // counting by itself.
    bool const other = dev != static_cast<std::uint64_t>(st.st_dev) || ino != static_cast<std::uint64_t>(st.st_ino)
        || ctime != st.st_ctim.tv_sec;
    fd = std::move(opened);
    dev = st.st_dev;
    ino = st.st_ino;
    size = static_cast<std::uint64_t>(st.st_size);
    ctime = st.st_ctim.tv_sec;
    uid = st.st_uid;
    mode = st.st_mode;
    return other;
}

namespace {

// Receives a failure: the code and the failing call (null when no call failed).
using error_handler_t = std::function<void(boost::system::error_code const&, char const*)>;

int open_flags(int flags, bool exclusive) noexcept
{
    // For example, O_RDONLY gains O_NONBLOCK, so opening a FIFO without a writer returns at once
    // and the type check can reject it.
    return (exclusive || (flags & O_RDWR)) ? flags : (flags | O_NONBLOCK);
}

// Opens `path` and checks the opened descriptor with `type_ok`; reports any
// failure to `handler` after the descriptor has been closed.
px_fd_t open_checked(boost::filesystem::path const& path, int flags, unsigned int mode,
    bool exclusive, bool (*type_ok)(mode_t), qm::ErrorCode wrong_type,
    error_handler_t const& handler)
{
    int const used = open_flags(flags, exclusive);
    px_fd_t fd(::open(path.c_str(), used | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.valid()) {
        handler(nb_errno_code(errno), "open");
        return px_fd_t();
    }
    // O_CREAT with O_EXCL succeeds only by creating a new regular file, so there is no existing
    // object to check and no added flag to clear.
    if (exclusive)
        return fd;

    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // errno is saved before the reset, since closing the descriptor may change it.
        auto ec = nb_errno_code(errno);
        fd.reset();
        handler(ec, "fstat");
        return px_fd_t();
    }
    if (!type_ok(st.st_mode)) {
        fd.reset();
        handler(qm::make_error_code(wrong_type), nullptr);
        return px_fd_t();
    }
    // Equal flags mean that nothing was added: either O_RDWR was set or the caller passed
    // O_NONBLOCK itself and keeps it.
    if (used == flags)
        return fd;

    // The current flags are read first so that clearing O_NONBLOCK keeps others, such as O_APPEND.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        auto ec = nb_errno_code(errno);
        fd.reset();
        handler(ec, "fcntl");
        return px_fd_t();
    }
    return fd;
}

bool is_regular(mode_t m)
{
    return S_ISREG(m);
}
bool is_blkdev(mode_t m)
{
    return S_ISBLK(m);
}

// The handler keeps a reference to `path`, so it must not outlive it. Its throw leaves
// open_checked before the empty descriptor is returned.
error_handler_t throwing_handler(boost::filesystem::path const& path)
{
    return [&path](boost::system::error_code const& ec, char const* call) {
        // A wrong file type has no failing call; name the checking step.
        throw boost::filesystem::filesystem_error(call ? call : "operator()", path, ec);
    };
}

error_handler_t code_handler(boost::system::error_code& out)
{
    return [&out](boost::system::error_code const& ec, char const*) { out = ec; };
}

} // namespace

px_fd_t px_open_file(boost::filesystem::path const& path, int flags, unsigned int mode)
{
    // Both flags are needed: O_CREAT alone may open an existing object, which still has to be
    // checked.
    bool const exclusive = (flags & O_CREAT) && (flags & O_EXCL);
    return open_checked(path, flags, mode, exclusive, is_regular, qm::EC_NOT_A_REGULAR_FILE,
        throwing_handler(path));
}

px_fd_t px_open_file(boost::filesystem::path const& path, int flags, unsigned int mode,
    boost::system::error_code& ec)
{
    bool const exclusive = (flags & O_CREAT) && (flags & O_EXCL);
    return open_checked(
        path, flags, mode, exclusive, is_regular, qm::EC_NOT_A_REGULAR_FILE, code_handler(ec));
}

px_fd_t px_open_blkdev(boost::filesystem::path const& path, int flags)
{
    return open_checked(
        path, flags, 0, false, is_blkdev, qm::EC_NOT_A_DRIVE, throwing_handler(path));
}

px_fd_t px_open_blkdev(
    boost::filesystem::path const& path, int flags, boost::system::error_code& ec)
{
    return open_checked(path, flags, 0, false, is_blkdev, qm::EC_NOT_A_DRIVE, code_handler(ec));
}
