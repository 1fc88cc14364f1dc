#include "threats/px_sqlite_shortage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool px_shortage_errno(int err) noexcept
{
    return err == ENOSPC || err == EDQUOT || err == EMFILE || err == ENFILE;
}

namespace {

// The errno of making a file in the directory of `file_name` and giving it
// the blocks of a wal-index region, 0 when both could be done. The inode
// alone is not enough: btrfs and XFS make an empty one while their data
// blocks are full.
int make_file_errno(std::string const& file_name) noexcept
{
    std::string::size_type const slash = file_name.rfind('/');
    std::string const dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file_name.substr(0, slash);
    int const fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    off_t const region = 32 * 1024;
    int const error = ::fallocate(fd, 0, 0, region) == 0 ? 0 : errno;
    ::close(fd);
    return px_shortage_errno(error) ? error : 0;
}

}  // namespace

int px_sqlite_shortage(sqlite3* db, int rc, std::string const& file_name) noexcept
{
    int const primary = rc & 0xff;
    // SQLite keeps the errno of the failed call only for these two codes;
    // for any other the value is a stale one.
    if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR)
        return 0;
    int const kept = db ? sqlite3_system_errno(db) : 0;
    if (px_shortage_errno(kept))
        return kept;
    // Its read-only retry of a file that could not be made leaves ENOENT;
    // any other errno (a directory in the way, a link) is the failure's own.
    if (primary != SQLITE_CANTOPEN || file_name.empty() || (kept != ENOENT && kept != 0))
        return 0;
    try {
        int const probed = make_file_errno(file_name);
        return px_shortage_errno(probed) ? probed : 0;
    } catch (...) {
        return 0;  // no memory for the directory's name: no shortage proven
    }
}
