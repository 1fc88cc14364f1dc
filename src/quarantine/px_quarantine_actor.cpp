/*
 * Runs operations on one quarantine directory at a time: select_qdir() opens it and keeps it in
 * selected_, and the entry operations reach it through selected(), which throws when there is
 * none. Restores, cures and deletions are carried out by that px_quarantine_dir_t. One that is
 * handed over leaves op_request() as an exception, and cure_finished() or restore_finished()
 * records its end later. In between, the id of an entry being cured stays in curing_, which a
 * mutex guards and entry_busy() reads.
 */
#include "quarantine/px_quarantine_actor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_path_util.h"
#include "quarantine/px_handed_restore.h"
#include "quarantine/px_qdir.h"
#include "quarantine/px_quarantine.h"
#include "quarantine/px_quarantine_entry.h"
#include "quarantine/px_quarantine_recovery.h"
#include "scan/px_quarantine_path.h"

namespace fs = boost::filesystem;

namespace {

void debug(std::string const& text)
{
    NB_LOG(NB_LOG_DEBUG, text);
}

// Adds to what `to` holds already and drops no duplicates, so one vector can gather the home and
// the volume qdirs.
void append(std::vector<fs::path> const& from, std::vector<std::string>& to)
{
    for (auto const& path : from)
        to.push_back(path.string());
}

}  // namespace

px_quarantine_actor_t::px_quarantine_actor_t(px_inventory_t& inventory, std::shared_ptr<px_task_queue_t> const& queue)
    : reach_{*inventory.attribute_manager, queue, inventory}
{
}

qm::FileStat px_quarantine_actor_t::select_qdir(std::string const& path)
{
    debug("quarantine_actor_t::select_qdir: " + nb_log_quoted(path));
    // The old selection goes first: whichever way this call fails, later operations find nothing
    // selected rather than the previous qdir.
    selected_.reset();
    qm::FileStat result;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        int const e = errno;
        // These three mean that the path leads to nothing, which is answered with an empty
        // FileStat; other errors throw.
        if (e == ENOENT || e == ENOTDIR || e == ELOOP)
            return result;
        throw nb_fs_error("lstat", path, e);
    }
    // The stat is of the name itself, so a link to a directory ends here too, with nothing
    // selected.
    if (!S_ISDIR(st.st_mode))
        return result;
    if (!px_qdir_acceptable(st)) {
        debug("quarantine_actor_t::select_qdir: " + nb_log_quoted(path) + " is not root's own directory");
        return result;
    }
    px_fd_t fd = px_open_qdir(path, st);
    debug("quarantine_actor_t::select_qdir: " + nb_log_quoted(path) + " is a directory");
    selected_ = std::make_unique<px_quarantine_dir_t>(path, px_chunk_id(st.st_dev, st.st_ino), std::move(fd));
    result.set_dev(st.st_dev);
    result.set_ino(st.st_ino);
    result.set_ctime(static_cast<std::uint64_t>(st.st_ctime));
    return result;
}

// The reference holds only until the next select_qdir(), which destroys the object behind it.
px_quarantine_dir_t& px_quarantine_actor_t::selected()
{
    if (!selected_)
        throw boost::system::system_error(qm::make_error_code(qm::EC_NO_SUCH_ENTRY), "no quarantine selected");
    return *selected_;
}

std::shared_ptr<qm::QEntry> px_quarantine_actor_t::read_entry(std::string const& entry_id)
{
    debug("quarantine_actor_t::read_entry: " + entry_id);
    return selected().read(entry_id);
}

std::vector<std::string> px_quarantine_actor_t::list_uuids()
{
    debug("quarantine_actor_t::list_uuids");
    px_quarantine_dir_t& dir = selected();
    // An entry a crash of an earlier run left half-made here is completed
    // first: the start-up pass visits only the qdirs at mount points and in
    // home directories, while the mover also uses qdirs above a file and
    // makes them at device boundaries.
    try {
        px_recover_qdir(dir.descriptor(), dir.path(), px_process_start_time());
    } catch (std::exception const& e) {
        // A failed recovery does not stop the listing; the entries that can be listed are still
        // returned.
        NB_LOG(NB_LOG_WARNING, std::string("Quarantine recovery: ") + nb_exception_text(e));
    }
    return dir.list_uuids();
}

bool px_quarantine_actor_t::is_lorvik_quarantine()
{
    px_quarantine_dir_t const& dir = selected();
    bool const lorvik = px_is_lorvik_qdir(dir.fd(), dir.path());
    debug(std::string("quarantine_actor_t::is_lorvik_quarantine: ") + (lorvik ? "1" : "0"));
    return lorvik;
}

namespace {

// The Error line of a restore that failed: the entry, where it was to go
// (asked for, or as the failure names it) and why, in words.
void log_failed_restore(qm::QEntry const& entry, std::string const& restore_path, std::exception const& e)
{
    std::string target = restore_path;
    std::string why = e.what();
    // filesystem_error derives from system_error, so it is tested first; the other order would
    // lose its paths.
    if (auto const* fs_error = dynamic_cast<boost::filesystem::filesystem_error const*>(&e)) {
        // An operation on two paths, such as a rename, has its destination in path2; with one path
        // only, path1 is all there is to name.
        if (target.empty())
            target = (fs_error->path2().empty() ? fs_error->path1() : fs_error->path2()).string();
        why = fs_error->code().message();
    } else if (auto const* error = dynamic_cast<boost::system::system_error const*>(&e)) {
        why = error->code().message();
    }
    NB_LOG(NB_LOG_ERROR, "Quarantine: " + px_entry_log_name(entry) + " not restored"
                             + (target.empty() ? std::string() : " to " + nb_log_quoted(target)) + ": " + why);
}

}  // namespace

bool px_quarantine_actor_t::op_request(qm::QEntry& entry, qm::QEntryAction action, std::string const& restore_path,
                                       unsigned int uid)
{
    // A copy, because `entry` is replaced by the result below while the id is still needed for the
    // info file's name.
    std::string const id = entry.entry_id();
    debug("quarantine_actor_t::op_request: entry_id=" + id + " op=" + nb_enum_text<qm::QEntryAction>(action) +
          " restore_path=" + nb_log_quoted(restore_path) + " uid=" + std::to_string(uid));
    px_quarantine_dir_t& dir = selected();
    std::string notice;
    switch (action) {
    case qm::QENTRY_ACTION_RESTORE:
        try {
            entry = *dir.restore_qentry(uid, id, restore_path, reach_);
        } catch (px_handed_restore_t const&) {
            // A hand-over is no failure: caught ahead of the general handler, it reaches the
            // caller without an Error line.
            throw;
        } catch (std::exception const& e) {
            // `entry` is still the caller's own here, since the assignment does not happen when
            // restore_qentry() throws.
            log_failed_restore(entry, restore_path, e);
            throw;
        }
        // The newest history record is the last one, index 2 of 3, and tells where the file really
        // went, also when `restore_path` was empty. The returned entry must therefore have at
        // least one record.
        notice = "Quarantine: restored to " + nb_log_quoted(entry.history(entry.history_size() - 1).restore_path())
                 + ": " + px_entry_log_name(entry);
        break;
    case qm::QENTRY_ACTION_CURE:
        // Handed to the healer (px_handed_cure_t); cure_finished() records it.
        try {
            dir.cure_qentry(uid, id, reach_);
        } catch (px_handed_cure_t const&) {
            // Marked before the exception goes on, so the entry is busy by the time the caller
            // learns of the hand-over; cure_finished() takes the mark off.
            set_curing(id, true);
            throw;
        }
        break;
    case qm::QENTRY_ACTION_DELETE:
        entry = *dir.delete_qentry(uid, id, reach_);
        notice = "Quarantine: deleted: " + px_entry_log_name(entry);
        break;
    default:
        throw boost::system::system_error(qm::make_error_code(qm::EC_INVALID_OPERATION), "op_request");
    }
    NB_LOG(NB_LOG_NOTICE, notice);
    // Whether the info file is still there, in the qdir held open.
    struct stat st;
    // Looked up relative to the descriptor, so a qdir renamed meanwhile gives the same answer. Any
    // failure of the call counts as gone, not just ENOENT.
    return ::fstatat(dir.fd(), px_info_file_name(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool px_quarantine_actor_t::cure_finished(qm::QEntry& entry, qm::QEntry const& read, qm::ScanReport const& report,
                                          std::uint64_t dev, std::uint64_t ino)
{
    std::string const id = read.entry_id();
    debug("quarantine_actor_t::cure_finished: entry_id=" + id);
    // `entry` is the caller's record and `read` the one the cure worked from; with differing ids
    // the result would overwrite some other entry.
    if (entry.entry_id() != id)
        throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), "cure_finished");
    px_quarantine_dir_t& dir = selected();
    // A scope guard: shared_ptr runs its deleter even for a null pointer, which unique_ptr would
    // not. The mark thus goes when finish_cure() throws as well, and on success only after the
    // info file was looked for.
    std::shared_ptr<void> const ended(nullptr, [this, id](void*) { set_curing(id, false); });
    entry = *dir.finish_cure(std::make_shared<qm::QEntry>(read), report, dev, ino, reach_);
    NB_LOG(NB_LOG_NOTICE, (report.cured_by_deletion() ? "Quarantine: cured by deletion: " : "Quarantine: cured: ")
                              + px_entry_log_name(read));
    // Whether the info file is still there, in the qdir held open.
    struct stat st;
    return ::fstatat(dir.fd(), px_info_file_name(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool px_quarantine_actor_t::entry_busy(std::string const& entry_id)
{
    // The answer is a snapshot: the mark may change as soon as the lock is released.
    std::lock_guard<std::mutex> lock(curing_mutex_);
    return curing_.count(entry_id) != 0;
}

// Marks are not counted: setting one twice and clearing it once leaves the entry free.
void px_quarantine_actor_t::set_curing(std::string const& entry_id, bool curing)
{
    std::lock_guard<std::mutex> lock(curing_mutex_);
    if (curing)
        curing_.insert(entry_id);
    else
        curing_.erase(entry_id);
}

// Completes a restore that left op_request() as px_handed_restore_t. Unlike a cure it has no busy
// mark to clear, and `target` comes from the caller, not from the entry's history.
bool px_quarantine_actor_t::restore_finished(qm::QEntry& entry, qm::QEntry const& read, std::string const& target)
{
    std::string const id = read.entry_id();
    debug("quarantine_actor_t::restore_finished: entry_id=" + id);
    if (entry.entry_id() != id)
        throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), "restore_finished");
    px_quarantine_dir_t& dir = selected();
    // finish_restore() works on a copy of `read`; `entry` changes only once it has returned, so a
    // throw leaves the caller's record as it was.
    entry = *dir.finish_restore(std::make_shared<qm::QEntry>(read), target);
    NB_LOG(NB_LOG_NOTICE, "Quarantine: restored to " + nb_log_quoted(target) + ": " + px_entry_log_name(read));
    // Whether the client left the info file there, in the qdir held open.
    struct stat st;
    return ::fstatat(dir.fd(), px_info_file_name(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void px_quarantine_actor_t::home_quarantines(std::vector<std::string>& paths)
{
    append(px_get_home_quarantines(), paths);
}

void px_quarantine_actor_t::volume_quarantines(std::vector<std::string>& paths)
{
    append(px_get_volume_quarantines(), paths);
}

std::string px_quarantine_actor_t::canonical(std::string const& path) { return px_canonical(path).string(); }
