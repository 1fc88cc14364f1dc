/*
 * Goes through the temporaries of a quarantine directory and turns each into a finished entry,
 * removes it or leaves it for later. Both px_recover_qdir overloads end in recover(), which lists
 * the ids first, looks at which files stand beside each temporary and then calls complete_entry()
 * or remove_temporary(). px_recover_quarantines() clears the cure stages and then runs the full
 * form over the volume and home qdirs.
 */
#include "quarantine/px_quarantine_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_path_util.h"
#include "quarantine/px_entry_file.h"
#include "quarantine/px_qdir.h"
#include "scan/px_cure_stage.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"

namespace fs = boost::filesystem;

namespace {

struct dir_closer_t
{
    void operator()(DIR* d) const { ::closedir(d); }
};

// The entry ids of the temporaries in the qdir.
std::vector<std::string> temporaries(int qfd, fs::path const& qdir)
{
    // closedir() also closes the descriptor under the stream, so it gets a duplicate and the
    // caller's qfd stays open.
    int const fd = ::fcntl(qfd, F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, dir_closer_t> dir(fd < 0 ? nullptr : ::fdopendir(fd));
    if (!dir) {
        int const err = errno;
        if (fd >= 0)
            ::close(fd);
        throw nb_fs_error("opendir", qdir, err);
    }
    std::string const tail = ".i2~";
    // Collected before anything is renamed or unlinked, so the changes cannot disturb the reading
    // of the directory.
    std::vector<std::string> ids;
    while (struct dirent const* e = ::readdir(dir.get())) {
        std::string const name = e->d_name;
        // The length test comes first: it keeps the subtraction from wrapping for short names such
        // as "." and rules out an empty id.
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0
            && px_is_entry_id(name.substr(0, name.size() - tail.size())))
            ids.push_back(name.substr(0, name.size() - tail.size()));
    }
    return ids;
}

// Looks at the name itself: a symbolic link counts as present even when its target is gone.
bool exists_at(int qfd, std::string const& name, struct stat& st)
{
    return ::fstatat(qfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void remove_temporary(int qfd, fs::path const& qdir, std::string const& id)
{
    if (nb_retry_eintr([&] { return ::unlinkat(qfd, px_info_temp_name(id).c_str(), 0); }) == 0)
        NB_LOG(NB_LOG_INFO, "Quarantine recovery: removed " + nb_log_quoted(qdir / px_info_temp_name(id)));
}

void complete_entry(int qfd, fs::path const& qdir, std::string const& id)
{
    // The checks and fchmod below work on this one descriptor, so they concern the same file even
    // if the name is replaced meanwhile. O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps
    // a FIFO of that name from hanging the pass.
    px_fd_t data(nb_retry_eintr(
        [&] { return ::openat(qfd, px_data_file_name(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st;
    if (!data.valid() || ::fstat(data, &st) != 0 || !S_ISREG(st.st_mode)) {
        NB_LOG(NB_LOG_WARNING, std::string("Quarantine recovery: ") + std::strerror(errno) + ": "
                                   + nb_log_quoted(qdir / px_data_file_name(id)));
        return;
    }
    // A crash right after a rename that moved a name swapped in for the
    // file: what is there is not the file the entry records, and never
    // becomes its data file.
    qm::QEntry recorded;
    px_read_info_file(qfd, qdir, px_info_temp_name(id), recorded);
    // The device number of a file system may change across a reboot (btrfs,
    // device mapper, md): the data file is compared with the qdir's own
    // device now, and by its inode number with the record.
    struct stat qst;
    if (::fstat(qfd, &qst) != 0)
        throw nb_fs_error("fstat", qdir, errno);
    if (st.st_dev != qst.st_dev || st.st_ino != recorded.stat().ino()) {
        NB_LOG(NB_LOG_WARNING, "Quarantine recovery: not the file recorded, left without an entry: "
                                   + nb_log_quoted(qdir / px_data_file_name(id)));
        remove_temporary(qfd, qdir, id);
        return;
    }
    // Done before the commit, so that a failure leaves the temporary in place for a later pass to
    // try again.
    if (nb_retry_eintr([&] { return ::fchmod(data, 0600); }) != 0) {
        NB_LOG(NB_LOG_WARNING, std::string("Quarantine recovery: ") + std::strerror(errno) + ": "
                                   + nb_log_quoted(qdir / px_data_file_name(id)));
        return;
    }
    px_commit_info_temp(qfd, qdir, id, false);
    NB_LOG(NB_LOG_INFO, "Quarantine recovery: completed " + nb_log_quoted(px_info_file_path(qdir, id)));
}

bool before(struct timespec const& a, struct timespec const& b)
{
    // Strict: equal times are not before each other. 9 s 999999999 ns is before 10 s 0 ns, as the
    // seconds decide first.
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec now()
{
    // Wall-clock time, because it is compared with file modification times.
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

struct timespec const started = now();

void recover(int qfd, fs::path const& qdir, struct timespec const* older_than)
{
    bool changed = false;
    for (auto const& id : temporaries(qfd, qdir)) {
        struct stat st;
        // Caught per entry, so that one that throws does not keep the rest from being finished.
        try {
            // st is reused: the age test must directly follow the look at the temporary, before
            // the next exists_at() overwrites the times.
            if (older_than) {
                // Only a pair a crash left is completed; whatever else a
                // temporary is beside waits for the start-up pass.
                if (!exists_at(qfd, px_info_temp_name(id), st) || !before(st.st_mtim, *older_than)
                    || !exists_at(qfd, px_data_file_name(id), st) || exists_at(qfd, px_info_file_name(id), st))
                    continue;
                complete_entry(qfd, qdir, id);
                changed = true;
                continue;
            }
            if (!exists_at(qfd, px_data_file_name(id), st))
                remove_temporary(qfd, qdir, id);
            else if (exists_at(qfd, px_info_file_name(id), st))
                remove_temporary(qfd, qdir, id);
            else
                complete_entry(qfd, qdir, id);
            changed = true;
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_WARNING, std::string("Quarantine recovery: ") + nb_exception_text(e));
        }
    }
    // One sync after the loop covers the renames and removals of all entries.
    if (changed)
        px_fsync_dir(qfd, qdir);
}

} // namespace

struct timespec const& px_process_start_time() { return started; }

void px_recover_qdir(fs::path const& qdir)
{
    struct stat qst;
    px_fd_t const qfd = px_open_qdir(qdir, qst);
    recover(qfd, qdir, nullptr);
    // After recover(), so that it meets the completed entries under their final names.
    px_note_entry_files(qfd);
}

void px_recover_qdir(int qdir_fd, fs::path const& qdir, struct timespec const& older_than)
{
    recover(qdir_fd, qdir, &older_than);
}

void px_recover_quarantines(std::function<bool()> const& stopped)
{
    // An empty function must not be called, so it counts as never stopped.
    auto const stop = [&] { return stopped && stopped(); };
    // The private links of cures a crash left, wherever they could be made;
    // those of cures under way in this process are kept.
    px_remove_all_cure_stages(stopped);
    if (stop())
        return;
    std::vector<fs::path> qdirs = px_get_volume_quarantines(px_qdir_listing_t::quiet);
    if (stop())
        return;
    for (auto const& q : px_get_home_quarantines(px_qdir_listing_t::quiet))
        qdirs.push_back(q);
    for (auto const& q : qdirs) {
        if (stop())
            return;
        try {
            px_recover_qdir(q);
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_WARNING, std::string("Quarantine recovery: ") + nb_exception_text(e));
        }
    }
}
