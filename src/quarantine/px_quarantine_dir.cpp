/*
 * Reads the entries of one quarantine directory from disk, where an entry is an info file
 * "<id>.i2" with a data file "<id>.d2" beside it. list_uuids() finds candidate ids by the info
 * file names alone; read() loads one, checks it against its id and data file, and adds the
 * directory's path and chunk id. Reading can also delete: an info file without data is removed and
 * reported as not found.
 */
#include "quarantine/px_quarantine_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "quarantine/px_entry_file.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void not_found(char const* what)
{
    throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), what);
}

struct dir_closer_t
{
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

px_quarantine_dir_t::px_quarantine_dir_t(fs::path path, std::string chunk_id, px_fd_t fd)
    : path_(std::move(path)), chunk_id_(std::move(chunk_id)), fd_(std::move(fd))
{
}

std::shared_ptr<qm::QEntry> px_quarantine_dir_t::read(std::string const& entry_id) const
{
    std::string const info = entry_id + ".i2";
    fs::path const info_path = path_ / info;
    auto entry = std::make_shared<qm::QEntry>();
    try {
        px_read_info_file(fd_, path_, info, *entry);
    } catch (fs::filesystem_error const& e) {
        if (e.code() == boost::system::errc::no_such_file_or_directory)
            not_found("read_qentry");
        throw;
    }
    // The id inside the file must agree with its name, so a renamed or copied info file is refused
    // as corrupted.
    if (entry->entry_id() != entry_id)
        throw fs::filesystem_error("read_qentry", info_path, qm::make_error_code(qm::EC_DATA_CORRUPTED));
    std::string const data = entry_id + ".d2";
    struct stat st;
    if (::fstatat(fd_, data.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Saved at once, since building the path for the exception may change errno.
        int const e = errno;
        if (e != ENOENT)
            throw nb_fs_error("lstat", path_ / data, e);
        NB_LOG(NB_LOG_DEBUG, "Alone quarantine info file detected: " + nb_log_quoted(info_path));
        ::unlinkat(fd_, info.c_str(), 0);
        px_drop_entry_files(fd_, entry_id);
        not_found("read_qentry");
    }
    if (!S_ISREG(st.st_mode))
        throw fs::filesystem_error("read_qentry", path_ / data, qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE));
    px_note_entry_file(fd_, data, st.st_dev, st.st_ino);
    // A size that differs from the recorded one is only logged; the entry is still returned.
    if (static_cast<std::uint64_t>(st.st_size) != entry->stat().size())
        NB_LOG(NB_LOG_DEBUG, "Changed quarantine data file detected: " + nb_log_quoted(path_ / data));
    entry->set_chunk_id(chunk_id_);
    entry->set_quarantine_dir(path_.string());
    return entry;
}

std::vector<std::string> px_quarantine_dir_t::list_uuids() const
{
    std::vector<std::string> ids;
    std::unique_ptr<DIR, dir_closer_t> dir;
    // Opening "." gives a separate read position, which a dup() of fd_ would share, and closedir()
    // then closes this descriptor and not fd_.
    int const copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy >= 0) {
        dir.reset(::fdopendir(copy));
        if (!dir)
            ::close(copy);
    }
    if (!dir) {
        NB_LOG(NB_LOG_WARNING,
               std::string("Quarantine: opendir: ") + std::strerror(errno) + ": " + nb_log_quoted(path_));
        return ids;
    }
    for (;;) {
        // readdir() returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent const* d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0)
                throw nb_fs_error("readdir", path_, errno);
            break;
        }
        fs::path const name(d->d_name);
        if (px_is_info_file_name(name))
            ids.push_back(name.stem().string());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}
