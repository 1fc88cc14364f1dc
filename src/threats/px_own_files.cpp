#include "threats/px_own_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/filesystem/path.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "scan/px_known_qdirs.h"

namespace {

bool same(struct stat const& st, std::uint64_t dev, std::uint64_t ino)
{
    return static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino;
}


bool begins_with(char const* name, std::string const& stem)
{
    return !stem.empty() && std::strncmp(name, stem.c_str(), stem.size()) == 0;
}

// Whether a name in the directory `dir` that begins with one of `stems` is
// the inode (`dev`, `ino`).
bool in_database_dir(int dir, std::vector<std::string> const& stems, std::uint64_t dev, std::uint64_t ino)
{
    int const fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* const listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    bool found = false;
    while (!found) {
        errno = 0;
        dirent const* const entry = ::readdir(listing);
        if (!entry)
            break;
        bool named = false;
        for (auto const& stem : stems)
            named = named || begins_with(entry->d_name, stem);
        struct stat st;
        found = named && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same(st, dev, ino);
    }
    ::closedir(listing);
    return found;
}

// The directory that holds the file (`dev`, `ino`) under the name `path`
// ends in (not followed): a descriptor on its file system that a file
// handle can be opened from; invalid when the path leads elsewhere.
px_fd_t open_holder(std::string const& path, std::uint64_t dev, std::uint64_t ino)
{
    boost::filesystem::path const p(path);
    std::string const name = p.filename().string();
    if (!p.is_absolute() || name.empty() || name == "." || name == ".." || name == "/")
        return px_fd_t();
    px_fd_t dir(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (dir.valid() && (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !same(st, dev, ino)))
        dir = px_fd_t();
    return dir;
}

// Whether the file (`dev`, `ino`) that `path` names lies in a quarantine
// directory the daemon knows, or in a directory directly in one: the
// directory holding the file under its name is looked at by its identity,
// never by its name.
bool in_quarantine_dir(std::string const& path, std::uint64_t dev, std::uint64_t ino)
{
    boost::filesystem::path const p(path);
    std::string const name = p.filename().string();
    if (!p.is_absolute() || name.empty() || name == "." || name == ".." || name == "/")
        return false;
    px_fd_t const dir(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return false;
    px_fd_t const file(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !same(st, dev, ino))
        return false;
    boost::system::error_code refused;
    return px_quarantine_file_refusal(dir.get(), file.get(), st, refused);
}

}  // namespace

boost::system::error_code px_own_file_refusal(px_own_places_t const& places, std::string const& path,
                                              std::uint64_t dev, std::uint64_t ino)
{
    for (auto const& dir : places.database_dirs)
        if (dir && dir->valid() && in_database_dir(*dir, places.stems, dev, ino))
            return nb_text_code(qm::EC_INVALID_OPERATION,
                                "a file of the daemon's databases: the daemon never acts on its own files");
    // An entry's file by its identity, whatever path the threat names;
    // else by the directory the path leads to now.
    if (px_is_entry_file(open_holder(path, dev, ino).get(), dev, ino) || in_quarantine_dir(path, dev, ino))
        return px_quarantine_file_refused();
    return {};
}
