/*
 * Moves and deletes files by name relative to an opened parent directory, so a later change to the
 * path above it cannot redirect the operation. Where the caller recorded a device and inode,
 * px_open_guarded_source compares them with the opened file first. The steps are chained with &&,
 * so the first failure sets `ec` and stops the rest.
 */
#include "quarantine/px_file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"

namespace fs = boost::filesystem;

namespace {

// Returns false so that a step can record its error and report failure in one statement.
bool fail(boost::system::error_code& ec, int err)
{
    ec = nb_errno_code(err);
    return false;
}

bool fail(boost::system::error_code& ec, qm::ErrorCode code)
{
    ec = qm::make_error_code(code);
    return false;
}

// 27 when the target name is taken (a dangling link too).
bool target_free(int dir, std::string const& name, boost::system::error_code& ec)
{
    // An early answer before the source is opened; a name taken after this check is left to
    // px_rename_noreplace.
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(ec, qm::EC_FILE_EXISTS);
    if (errno != ENOENT)
        return fail(ec, errno);
    return true;
}

bool open_parent(fs::path const& path, px_fd_t& dir, boost::system::error_code& ec)
{
    // A path without a directory part has an empty parent, and this open then fails with ENOENT.
    dir.reset(nb_retry_eintr([&] { return ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    return dir.valid() || fail(ec, errno);
}

} // namespace

bool px_open_guarded_source(fs::path const& path, std::uint64_t dev, std::uint64_t ino,
                            px_guarded_source_t& source, boost::system::error_code& ec)
{
    if (!open_parent(path, source.dir, ec))
        return false;
    source.name = path.filename().string();
    source.file.reset(nb_retry_eintr([&] {
        return ::openat(source.dir, source.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!source.file.valid())
        return fail(ec, errno);
    if (::fstat(source.file, &source.st) != 0)
        return fail(ec, errno);
    // Both numbers are needed, as inode numbers repeat across devices. The open descriptor also
    // keeps the inode from being reused while the caller works on it.
    if (source.st.st_dev != dev || source.st.st_ino != ino || !S_ISREG(source.st.st_mode))
        return fail(ec, qm::EC_FILE_WAS_CHANGED);
    return true;
}

void px_delete_file(fs::path const& path, boost::system::error_code& ec)
{
    if (nb_retry_eintr([&] { return ::unlink(path.c_str()); }) != 0)
        fail(ec, errno);
}

void px_move_file(fs::path const& source, std::uint64_t dev, std::uint64_t ino, int target_dir,
                  std::string const& target_name, boost::system::error_code& ec)
{
    px_guarded_source_t src;
    if (target_free(target_dir, target_name, ec) && px_open_guarded_source(source, dev, ino, src, ec))
        px_rename_noreplace(src.dir, src.name, target_dir, target_name, ec);
}

void px_move_file(fs::path const& source, int target_dir, std::string const& target_name,
                  boost::system::error_code& ec)
{
    px_fd_t dir;
    if (target_free(target_dir, target_name, ec) && open_parent(source, dir, ec))
        px_rename_noreplace(dir, source.filename().string(), target_dir, target_name, ec);
}

void px_delete_threat_file(fs::path const& path, std::uint64_t dev, std::uint64_t ino,
                           boost::system::error_code& ec)
{
    px_guarded_source_t src;
    // When the open fails, its error is already in `ec` and the && skips both the unlink and
    // fail().
    if (px_open_guarded_source(path, dev, ino, src, ec)
        && nb_retry_eintr([&] { return ::unlinkat(src.dir, src.name.c_str(), 0); }) != 0)
        fail(ec, errno);
}
