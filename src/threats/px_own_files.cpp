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
#include "scan/px_quarantine_path.h"

namespace {

bool same(struct stat const& st, std::uint64_t dev, std::uint64_t ino)
{
    return static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino;
}

bool same(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

// Whether `self`, a directory relative to `dir` ("." or ".."), is a qdir: one
// the daemon opened as such (whatever name shows it here), or the entry
// px_qdir_name of the directory above it (`above`: "../" or "../../").
bool is_qdir(int dir, char const* self, char const* above)
{
    struct stat me, named;
    if (::fstatat(dir, self, &me, 0) != 0)
        return false;
    if (px_known_qdir(me.st_dev, me.st_ino))
        return true;
    return ::fstatat(dir, (std::string(above) + px_qdir_name).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(named.st_mode) && same(me, named);
}

// Whether the file (`dev`, `ino`) that `path` names lies in a quarantine
// directory or in a directory directly in one.
bool in_quarantine_dir(std::string const& path, std::uint64_t dev, std::uint64_t ino)
{
    boost::filesystem::path const p(path);
    std::string const name = p.filename().string();
    if (!p.is_absolute() || name.empty() || name == "." || name == ".." || name == "/")
        return false;
    int const dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    struct stat st;
    bool const there = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same(st, dev, ino);
    bool const quarantined = there && (is_qdir(dir, ".", "../") || is_qdir(dir, "..", "../../"));
    ::close(dir);
    return quarantined;
}

}  // namespace

boost::system::error_code px_own_file_refusal(px_own_places_t const& places, std::string const& path,
                                              std::uint64_t dev, std::uint64_t ino)
{
    for (auto const& dir : places.database_dirs)
        if (dir && dir->valid() && in_database_dir(*dir, places.stems, dev, ino))
            return nb_text_code(qm::EC_INVALID_OPERATION,
                                "a file of the daemon's databases: the daemon never acts on its own files");
    if (in_quarantine_dir(path, dev, ino))
        return nb_text_code(qm::EC_QUARANTINED_FILE,
                            "a file of a quarantine directory: act on it through its quarantine entry");
    return {};
}
