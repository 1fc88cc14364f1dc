#include "threats/px_sqlite_names.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/path.hpp>

#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_path_util.h"
#include "threats/px_sqlite.h"

px_sqlite_identity_t px_sqlite_identify(std::string const& name, sqlite3_file* inner)
{
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    // SQLite's own look: the name leads to the inode it has open (compared
    // by inode number; the name's directory is the file's, so its device).
    int moved = 1;
    if (!inner || !inner->pMethods ||
        inner->pMethods->xFileControl(inner, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved)
        return {};
    px_sqlite_identity_t id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

bool px_sqlite_name_moved(std::string const& name, px_sqlite_identity_t id, nlink_t* links)
{
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (!id.is(st))
        return true;
    if (links)
        *links = st.st_nlink;
    return false;
}

bool px_sqlite_remove_if(std::string const& name, px_sqlite_identity_t id)
{
    if (!id.known())
        return false;
    struct stat st;
    // Without a name aside: the name looked at just before.
    auto const unlink_looked_at = [&] {
        return ::lstat(name.c_str(), &st) == 0 && id.is(st) && ::unlink(name.c_str()) == 0;
    };
    boost::filesystem::path const path(name);
    std::string const hex = px_random_hex(8);
    if (hex.empty())
        return unlink_looked_at();  // no name aside to be had
    std::string const aside = (path.parent_path() / ("." + path.filename().string() + ".gone." + hex)).string();
    if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL)
            return false;  // gone already, or nothing to take
        return unlink_looked_at();  // a file system without the flag
    }
    if (::lstat(aside.c_str(), &st) == 0 && id.is(st))
        return ::unlink(aside.c_str()) == 0 || errno == ENOENT;
    // Not the file it was: back where it was found.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0)
        NB_LOG(NB_LOG_WARNING, "Database: " + nb_log_quoted(px_sqlite_shown_name(name))
                                   + " was put there while the daemon took its own file away from that name: it is "
                                     "kept as " + nb_log_quoted(px_sqlite_shown_name(aside)));
    return false;
}

std::string px_sqlite_replaced_text(std::string const& name)
{
    return "database " + nb_log_quoted(px_sqlite_shown_name(name))
           + " was replaced at its name while the daemon ran (moved over or removed): nothing more is recorded in "
             "the old file, whose log and index are taken away from beside the new one, and this daemon ends; the "
             "file now at that name is opened at the next start";
}
