// The entry operations of a quarantine directory: delete, restore, cure and
// the rewrite of an info file.
#include "quarantine/px_quarantine_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/future.hpp>

#include "core/px_inventory.h"
#include "core/px_task_queue.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_fs_identity.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_scan_error.h"
#include "framework/px_path_util.h"
#include "framework/px_user_access.h"
#include "quarantine/px_entry_file.h"
#include "quarantine/px_file_move.h"
#include "quarantine/px_handed_restore.h"
#include "quarantine/px_pending_cure.h"
#include "quarantine/px_quarantine_entry.h"
#include "quarantine/px_restore_target.h"
#include "scan/px_held_file.h"
#include "scan/px_inode_flags.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"
#include "scan/px_report.h"
#include "threats/px_attribute_manager.h"
#include "threats/px_healer.h"
#include "threats/px_op_handler.h"
#include "threats/px_op_handler_registry.h"

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void deny()
{
    throw boost::system::system_error(qm::make_error_code(qm::EC_PERMISSION_DENIED));
}

void log(int level, std::string const& text)
{
    NB_LOG(level, text);
}

bool complete_metadata(qm::QEntry const& entry)
{
    return entry.has_stat() && entry.stat().has_uid() && entry.stat().has_gid() && entry.stat().has_mode();
}

void append_history(qm::QEntry& entry, qm::QEntryAction action)
{
    qm::QEntryOperation& op = *entry.add_history();
    op.set_action(action);
    op.set_action_time(static_cast<std::uint64_t>(std::time(nullptr)));
    op.set_result(qm::EC_OK);
}

boost::system::system_error canceled(char const* what)
{
    return boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::operation_canceled), what);
}

// Runs `function` on the event loop through the quarantine thread's queue;
// ECANCELED once that thread is abandoned at shutdown.
void run_on_loop(px_qdir_reach_t& reach, std::function<void()> const& function, char const* what)
{
    boost::system::error_code const ec = reach.queue->post(function);
    if (ec == qm::make_error_code(qm::EC_CANCELED))
        throw canceled(what);
    if (ec)
        throw boost::system::system_error(ec, what);
}

// Runs `start` on the event loop and waits for the value it hands the
// promise; an exception stored there is thrown here.
template <class T>
T on_loop(px_qdir_reach_t& reach, std::function<void(std::shared_ptr<boost::promise<T>> const&)> start)
{
    auto promise = std::make_shared<boost::promise<T>>();
    auto future = promise->get_future();
    run_on_loop(reach, [&] {
        try {
            start(promise);
        } catch (std::exception const& e) {
            promise->set_exception(boost::system::system_error(nb_exception_to_error_code(e), nb_exception_text(e)));
        }
    }, "on_loop");
    promise.reset();
    try {
        return future.get();
    } catch (boost::broken_promise const&) {
        // The event loop's side went away without an answer (shutdown).
        throw canceled("on_loop");
    }
}

// A client's answer: its code alone counts. `call` runs on the event loop,
// and hands nothing to a client when it returns false: true then.
bool handler_call(px_qdir_reach_t& reach,
                  std::function<bool(px_op_handler_t::error_callback_t const&)> const& call)
{
    bool handed = false;
    qm::Error const answer =
        on_loop<qm::Error>(reach, [call, &handed](std::shared_ptr<boost::promise<qm::Error>> const& p) {
            handed = call([p](qm::Error const& error) { p->set_value(error); });
            if (!handed)
                p->set_value(qm::Error());
        });
    if (answer.code() != qm::EC_OK)
        throw boost::system::system_error(qm::make_error_code(answer.code()));
    return handed;
}

// The user checks of a delete (and of a cure).
void check_delete(unsigned int uid, qm::QEntry const& entry)
{
    if (uid == 0)
        return;
    if (!complete_metadata(entry)) {
        log(NB_LOG_WARNING, "Incompete quarantine metadata: " + px_entry_log_name(entry));
        return;
    }
    qm::FileStat const& s = entry.stat();
    if (!px_user_access_t(uid).can_write(s.uid(), s.gid(), s.mode()))
        deny();
}

// The permission bits a restored file gets: set-id bits only for a file of
// root's restored by root.
mode_t restored_mode(qm::QEntry const& entry, unsigned int uid)
{
    std::uint32_t const mode = entry.stat().mode();
    mode_t bits = mode & 0777;
    if (uid == 0 && entry.stat().has_uid() && entry.stat().uid() == 0)
        bits |= mode & (S_ISUID | S_ISGID);
    return bits;
}

// Through the moved name, not followed, when it still is the file moved
// (`moved`): 0 or the errno of the failure (EXDEV for another file).
int set_mode(px_restore_target_t const& target, struct stat const& moved, mode_t mode)
{
    px_fd_t file(::openat(target.dir, target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file.valid() || ::fstat(file, &st) != 0)
        return errno;
    if (st.st_dev != moved.st_dev || st.st_ino != moved.st_ino)
        return EXDEV;
    return ::fchmod(file, mode) == 0 ? 0 : errno;
}

} // namespace

std::shared_ptr<px_attribute_manager_t::holder_t>
px_quarantine_dir_t::changeable_data_file(unsigned int uid, std::string const& entry_id, bool links_count,
                                          px_qdir_reach_t& reach) const
{
    std::string const name = px_data_file_name(entry_id);
    px_fd_t const file(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file.valid() || ::fstat(file, &st) != 0) {
        // Nothing to lift; the operation itself meets the failure.
        return nullptr;
    }
    boost::system::error_code refused;
    if (!px_user_may_change(uid, file, st, -1, links_count, refused))
        throw boost::system::system_error(refused);
    if (uid != 0)
        return nullptr;
    // Through the descriptor just opened in the held qdir, never by a name.
    return reach.attributes.make_mutable(file, (path_ / name).string());
}

std::shared_ptr<qm::QEntry> px_quarantine_dir_t::read_checked(std::string const& entry_id,
                                                              struct stat& data_st) const
{
    auto entry = read(entry_id);
    std::string const data = px_data_file_name(entry_id);
    if (::fstatat(fd_, data.c_str(), &data_st, AT_SYMLINK_NOFOLLOW) != 0)
        throw nb_fs_error("lstat", path_ / data, errno);
    if (!S_ISREG(data_st.st_mode))
        throw fs::filesystem_error("read_qentry", path_ / data, qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE));
    if (entry->stat().has_uid() && entry->stat().uid() != data_st.st_uid)
        throw fs::filesystem_error("read_qentry", path_ / data, qm::make_error_code(qm::EC_DATA_CORRUPTED));
    return entry;
}

std::shared_ptr<qm::QEntry> px_quarantine_dir_t::read_for_delete(unsigned int uid, std::string const& entry_id) const
{
    if (uid == 0)
        return read(entry_id);
    struct stat data_st;
    auto entry = read_checked(entry_id, data_st);
    check_delete(uid, *entry);
    return entry;
}

void px_quarantine_dir_t::unlink_info(std::string const& entry_id, char const* prefix) const
{
    std::string const info = px_info_file_name(entry_id);
    int const unlinked = ::unlinkat(fd_, info.c_str(), 0);
    // The entry has ended: what the register noted of its files goes.
    px_drop_entry_files(fd_, entry_id);
    if (unlinked != 0) {
        boost::system::error_code const ec = nb_errno_code(errno);
        if (std::strcmp(prefix, "Delete: ") == 0)
            log(NB_LOG_WARNING, prefix + nb_log_quoted(path_ / info) + ": " + ec.message());
        else
            log(NB_LOG_WARNING, prefix + ec.message() + ": " + nb_log_quoted(path_ / info));
        return;
    }
    px_fsync_dir(fd_, path_);
}

std::shared_ptr<qm::QEntry> px_quarantine_dir_t::delete_qentry(unsigned int uid, std::string const& entry_id,
                                                               px_qdir_reach_t& reach)
{
    auto entry = read_for_delete(uid, entry_id);
    fs::path const data = path_ / px_data_file_name(entry_id);
    auto const flags = changeable_data_file(uid, entry_id, false, reach);
    if (::unlinkat(fd_, px_data_file_name(entry_id).c_str(), 0) != 0) {
        fs::filesystem_error const e = nb_fs_error("px_delete_file", data, errno);
        if (e.code() != boost::system::errc::no_such_file_or_directory)
            throw e;
        log(NB_LOG_WARNING, e.what());
    }
    unlink_info(entry_id, "px_delete_file: ");
    append_history(*entry, qm::QENTRY_ACTION_DELETE);
    return entry;
}

std::shared_ptr<qm::QEntry> px_quarantine_dir_t::restore_qentry(unsigned int uid, std::string const& entry_id,
                                                                std::string const& restore_path,
                                                                px_qdir_reach_t& reach)
{
    struct stat data_st;
    auto entry = read_checked(entry_id, data_st);
    std::string const wanted = restore_path.empty() ? (path_ / entry->restore_path()).string() : restore_path;
    if (wanted.empty() || wanted[0] != '/' || (restore_path.empty() && entry->restore_path().empty()))
        throw boost::system::system_error(qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH));

    // The requester's rights on the entry come first: nothing of a path is
    // resolved for an entry it may not restore.
    if (uid != 0) {
        px_user_access_t const user(uid);
        if (complete_metadata(*entry)) {
            qm::FileStat const& s = entry->stat();
            if (!user.can_read(s.uid(), s.gid(), s.mode()))
                deny();
            if (!restore_path.empty() && s.uid() != uid)
                deny();
        } else {
            log(NB_LOG_WARNING, "Incompete quarantine metadata: " + px_entry_log_name(*entry));
            if (!restore_path.empty())
                deny();
        }
    }
    // A user reaches the target's directory only as the kernel lets it.
    std::unique_ptr<nb_fs_identity_t> const identity = uid == 0 ? nullptr : std::make_unique<nb_fs_identity_t>(uid);
    px_restore_target_t target = px_open_restore_target(wanted, identity.get());
    if (uid != 0 && !px_user_access_t(uid).can_write(target.dir_st.st_uid, target.dir_st.st_gid, target.dir_st.st_mode))
        deny();

    fs::path const data = path_ / px_data_file_name(entry_id);
    // Only the event loop holds a client's handler.
    std::weak_ptr<px_op_handler_t> handler;
    run_on_loop(reach, [&] {
        if (reach.inventory.op_handlers)
            handler = reach.inventory.op_handlers->find_restore_qentry_handler(data.string());
    }, "restore_qentry");
    if (!handler.expired()) {
        // The quarantine thread does not wait for the client's answer.
        throw px_handed_restore_t(handler, *entry, restore_path, static_cast<std::uint64_t>(target.dir_st.st_dev),
                                  static_cast<std::uint64_t>(target.dir_st.st_ino), target.path.string());
    }
    auto const file_flags = changeable_data_file(uid, entry_id, true, reach);
    // A user is refused a flagged directory, as the kernel would refuse it.
    if (uid != 0 && px_lifted_inode_flags(target.dir) != 0)
        deny();
    // The target's directory was reached without a link.
    auto const dir_flags = uid == 0 ? reach.attributes.make_mutable(
                                          target.dir.get(), target.path.parent_path().string())
                                    : nullptr;
    boost::system::error_code ec;
    px_move_file(data, data_st.st_dev, data_st.st_ino, target.dir, target.name, ec);
    if (ec)
        throw fs::filesystem_error("px_move_file", data, target.path, ec);
    // The moved name, not followed, must still be the file moved.
    if (int const err = set_mode(target, data_st, restored_mode(*entry, uid)))
        log(NB_LOG_WARNING, std::string("chmod: ") + std::strerror(err) + ": " + nb_log_quoted(target.path));
    px_fsync_dir(target.dir, target.path.parent_path());
    unlink_info(entry_id, "px_delete_file: ");
    return finish_restore(entry, target.path.string());
}

std::shared_ptr<qm::QEntry> px_quarantine_dir_t::finish_restore(std::shared_ptr<qm::QEntry> entry,
                                                                std::string const& target) const
{
    // Also for a restore a client's handler made: the data file has left.
    px_drop_entry_files(fd_, entry->entry_id());
    append_history(*entry, qm::QENTRY_ACTION_RESTORE);
    entry->mutable_history(entry->history_size() - 1)->set_restore_path(target);
    return entry;
}

void px_quarantine_dir_t::cure_qentry(unsigned int uid, std::string const& entry_id, px_qdir_reach_t& reach)
{
    struct stat data_st;
    auto entry = read_checked(entry_id, data_st);
    check_delete(uid, *entry);
    std::string const data_name = px_data_file_name(entry_id);
    // The engine reaches the data file through the qdir this object holds:
    // a rename of the qdir's path meanwhile redirects nothing.
    int const qdir = fd_;
    fs::path const qdir_path = path_;
    auto const dev = static_cast<std::uint64_t>(data_st.st_dev);
    auto const ino = static_cast<std::uint64_t>(data_st.st_ino);
    auto cure = std::make_shared<px_pending_cure_t>(entry, dev, ino);
    // Root's cure of a user's entry waits in the lane of root's cures of
    // that user's files: root's own lane holds root's own files only.
    std::uint32_t const lane = uid == 0 && entry->stat().has_uid() ? entry->stat().uid() : uid;
    run_on_loop(reach, [&] {
        try {
            reach.inventory.healer->cure_quarantined_file(qdir, qdir_path, data_name, dev, ino, uid, lane,
                                                          [cure](px_cure_result_t const& r) {
                                                              if (r.error)
                                                                  cure->fail(r.error);
                                                              else
                                                                  cure->finish(r.report);
                                                          });
        } catch (std::exception const& e) {
            cure->fail(nb_exception_to_error_code(e));
        }
    }, "cure_qentry");
    // An engine slow on this one file must not hold every other client's
    // quarantine work: the quarantine thread goes on, and the cure is
    // recorded (finish_cure()) when it ends.
    throw px_handed_cure_t(cure);
}

std::shared_ptr<qm::QEntry> px_quarantine_dir_t::finish_cure(std::shared_ptr<qm::QEntry> entry,
                                                             qm::ScanReport report, std::uint64_t dev,
                                                             std::uint64_t ino, px_qdir_reach_t& reach)
{
    std::string const entry_id = entry->entry_id();
    std::string const data_name = px_data_file_name(entry_id);
    std::string const prefix = "QuarantineDir: " + px_entry_log_name(*entry) + ": ";
    // The healer leaves the data file at its name; a cure by deletion
    // reaches here only when nothing of the file is left at the engine.
    report.clear_new_path();
    bool deleted = false;
    if (report.cured_by_deletion()) {
        log(NB_LOG_DEBUG, prefix + "Cured by deletion");
        deleted = true;
    } else if (report.cured()) {
        log(NB_LOG_DEBUG, prefix + "Cured");
    } else if (px_report_has_virus(report) || px_report_has_error(report)) {
        int const error = report.has_error() ? report.error() : qm::KP_CAN_NOT_BE_CURED;
        log(NB_LOG_DEBUG, prefix + nb_cure_error_text(error));
        throw boost::system::system_error(qm::make_error_code(nb_scan_error_to_proto_error(error)));
    } else {
        log(NB_LOG_DEBUG, prefix + "Detection disappeared");
    }
    if (deleted) {
        // The engine deleted its own link of the file: the entry's goes
        // here, when it is still the file cured.
        struct stat st;
        if (::fstatat(fd_, data_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != dev
                || static_cast<std::uint64_t>(st.st_ino) != ino)
                throw fs::filesystem_error("unlink", path_ / data_name, qm::make_error_code(qm::EC_FILE_WAS_CHANGED));
            if (::unlinkat(fd_, data_name.c_str(), 0) != 0 && errno != ENOENT)
                throw nb_fs_error("unlink", path_ / data_name, errno);
        } else if (errno != ENOENT) {
            throw nb_fs_error("lstat", path_ / data_name, errno);
        }
    }
    append_history(*entry, qm::QENTRY_ACTION_CURE);
    *entry->mutable_history(entry->history_size() - 1)->mutable_rescan_report() = report;
    if (deleted)
        unlink_info(entry_id, "Delete: ");
    else
        write_info(*entry, reach);
    return entry;
}

void px_quarantine_dir_t::write_info(qm::QEntry entry, px_qdir_reach_t& reach) const
{
    entry.clear_chunk_id();
    fs::path const info = px_info_file_path(path_, entry.entry_id());
    bool const handed = handler_call(reach, [&reach, info, entry](px_op_handler_t::error_callback_t const& cb) {
        auto const handler = reach.inventory.op_handlers
                                 ? reach.inventory.op_handlers->find_update_qentry_handler(info.string())
                                 : nullptr;
        if (!handler)
            return false;
        handler->async_update_qentry(entry, cb);
        return true;
    });
    if (handed)
        return;
    entry.clear_quarantine_dir();
    px_write_info_file(fd_, path_, entry);
}
