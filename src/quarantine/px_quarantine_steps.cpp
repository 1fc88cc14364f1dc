// The on-disk steps of a quarantine (see px_quarantine.h for their order and
// what a failure or a crash leaves behind).
#include "quarantine/px_quarantine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/future.hpp>

#include "core/px_task_queue.h"
#include "core/px_wait_limit.h"
#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_path_util.h"
#include "quarantine/px_entry_file.h"
#include "quarantine/px_file_move.h"
#include "quarantine/px_qdir.h"
#include "quarantine/px_qdir_choice.h"
#include "scan/px_held_file.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"
#include "threats/px_attribute_manager.h"

namespace fs = boost::filesystem;

namespace {

// The file is back under its name with its mode, and the entry's names are
// gone; or, when it cannot be moved back, everything stays for the recovery
// pass to complete.
void move_back(int qdir, fs::path const& qdir_path, std::string const& id, px_guarded_source_t const& src)
{
    boost::system::error_code ec;
    if (!px_rename_noreplace(qdir, px_data_file_name(id), src.dir, src.name, ec)) {
        NB_LOG(NB_LOG_WARNING, "Quarantine: cannot move back " + nb_log_quoted(qdir_path / px_data_file_name(id))
                                   + ": " + ec.message());
        return;
    }
    nb_retry_eintr([&] { return ::fchmod(src.file, src.st.st_mode & 07777); });
    nb_retry_eintr([&] { return ::unlinkat(qdir, px_info_temp_name(id).c_str(), 0); });
    nb_retry_eintr([&] { return ::unlinkat(qdir, px_info_file_name(id).c_str(), 0); });
}

// Opens the directory of `path` by a walk that follows no link and the file
// in it without following one, checks that it is the regular file (`dev`,
// `ino`), and refuses for a requester other than root what the kernel would
// refuse that user (px_user_may_change). `opened`: the name in `walked`
// opened already (px_open_held_name), checked here all the same.
bool open_checked_source(fs::path const& path, std::uint64_t dev, std::uint64_t ino, std::uint32_t uid,
                         px_held_file_t* walked, px_fd_t opened, px_guarded_source_t& src,
                         boost::system::error_code& ec)
{
    px_held_file_t held;
    if (walked)
        held = std::move(*walked);
    else if (!px_open_held_dir(path.string(), nullptr, held, ec)) {
        // A link in the way: refused to a user, a change for root; a
        // directory on the way replaced by a file: changed or gone.
        if (ec == boost::system::errc::too_many_symbolic_link_levels)
            ec = qm::make_error_code(uid != 0 ? qm::EC_PERMISSION_DENIED : qm::EC_FILE_WAS_CHANGED);
        else if (ec == boost::system::errc::not_a_directory)
            ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
        return false;
    }
    px_fd_t file = walked && opened.valid() ? std::move(opened) : px_open_held_file(held, dev, ino, ec);
    if (!file.valid() || !px_held_file_is(held, dev, ino, ec)
        || !px_user_may_change(uid, file, held.st, held.dir, true, ec)
        || px_quarantine_file_refusal(held.dir, file, held.st, ec))
        return false;
    src.dir = std::move(held.dir);
    src.file = std::move(file);
    src.name = held.name;
    src.st = held.st;
    return true;
}

// The name is still the file checked, right before the move.
bool still_source(px_guarded_source_t const& src, std::uint64_t dev, std::uint64_t ino,
                     boost::system::error_code& ec)
{
    struct stat st;
    if (::fstatat(src.dir, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = nb_errno_code(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
        ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
        return false;
    }
    return true;
}

// What the rename moved is the file checked: a name swapped between the
// last look and the rename would have made the user's object (a link, another
// file) the data file. Looked at through the held qdir, which no user can
// change. Such an object goes back to its name (never replacing one made
// there meanwhile), and the entry's temporary goes: nothing of the entry is
// left. When the name is taken again the object goes back to its directory
// under a free name ("<name>.1", "<name>.2", ...), with a Warning; only
// when none can be had does it stay, without an info file (no entry).
void check_moved(int qdir, fs::path const& qdir_path, std::string const& id, px_guarded_source_t const& src,
                 fs::path const& path, std::uint64_t dev, std::uint64_t ino)
{
    std::string const data = px_data_file_name(id);
    struct stat st;
    if (::fstatat(qdir, data.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev
        && st.st_ino == ino)
        return;
    boost::system::error_code back;
    std::string const free_name = px_rename_to_free_name(qdir, data, src.dir, src.name, back);
    if (free_name.empty())
        NB_LOG(NB_LOG_WARNING, "Quarantine: cannot move back " + nb_log_quoted(qdir_path / data) + " to "
                                   + nb_log_quoted(path) + ": " + back.message());
    else if (free_name != src.name)
        NB_LOG(NB_LOG_WARNING, "Quarantine: moved back " + nb_log_quoted(qdir_path / data) + " as "
                                   + nb_log_quoted(path.parent_path() / free_name) + ": its name is taken");
    nb_retry_eintr([&] { return ::unlinkat(qdir, px_info_temp_name(id).c_str(), 0); });
    throw fs::filesystem_error("px_move_file", path, qdir_path / data,
                               qm::make_error_code(qm::EC_FILE_WAS_CHANGED));
}

} // namespace

void px_quarantine_t::worker_t::record_qdir(fs::path const& qdir)
{
    if (!has_recorder)
        return;
    std::string const path = qdir.string();
    auto const known = recorded.find(path);
    if (known != recorded.end() && known->second.alive())
        return;
    using answer_t = std::pair<boost::system::error_code, px_lifetime_t::guard_t>;
    auto promise = std::make_shared<boost::promise<answer_t>>();
    boost::unique_future<answer_t> future = promise->get_future();
    queue->post([&] {
        // Only the recorder holds the promise from here on: one that drops
        // `done` unanswered breaks it.
        auto const answer = std::move(promise);
        if (!recorder)
            return answer->set_value({boost::system::error_code(), px_lifetime_t::guard_t()});
        auto const once = std::make_shared<bool>(false);
        recorder(path, [answer, once](boost::system::error_code const& ec, px_lifetime_t::guard_t const& valid) {
            if (!std::exchange(*once, true))
                answer->set_value({ec, valid});
        });
    });
    promise.reset();  // a post that ran nothing (stopped) breaks it here
    boost::system::error_code ec = boost::system::errc::make_error_code(boost::system::errc::timed_out);
    // Interrupted when the mover stops; a recorder that goes without an
    // answer (the quarantine thread stopped) breaks the promise.
    if (future.wait_for(boost::chrono::milliseconds(px_wait_limit().count())) == boost::future_status::ready) {
        try {
            answer_t const got = future.get();
            ec = got.first;
            if (!ec && got.second.alive())
                recorded[path] = got.second;
        } catch (boost::broken_promise const&) {
            ec = qm::make_error_code(qm::EC_CANCELED);
        }
    }
    if (ec)
        NB_LOG(NB_LOG_WARNING, "Quarantine: qdir not recorded: " + nb_log_quoted(qdir) + ": " + ec.message());
}

void px_quarantine_t::worker_t::store_entry(fs::path const& path, std::uint32_t uid, qm::QEntry& entry,
                                           px_held_file_t* walked, px_fd_t opened)
{
    // The file first, before anything changes: reached without a link and
    // checked on its descriptor, and changeable by the requester as the
    // kernel would let that user change it.
    px_guarded_source_t src;
    boost::system::error_code ec;
    if (!open_checked_source(path, entry.stat().dev(), entry.stat().ino(), uid, walked, std::move(opened), src, ec))
        throw fs::filesystem_error("px_move_file", path, ec);

    fs::path const qdir = px_choose_qdir_checked(path, src.st);
    NB_LOG(NB_LOG_DEBUG, "Using quarantine: " + nb_log_quoted(qdir));
    entry.set_restore_path(px_restore_path(path, qdir));
    struct stat qst;
    px_fd_t const qfd = px_open_qdir(qdir, qst);
    if (px_is_lorvik_qdir(qfd, qdir))
        throw boost::system::system_error(px_make_error_code(PX_ERR_LORVIK_QUARANTINE_DIR));

    // Found by every later start before anything of the entry is in it.
    record_qdir(qdir);

    std::string const id = entry.entry_id();
    fs::path const data = qdir / px_data_file_name(id);
    px_write_info_temp(qfd, qdir, id, entry);
    // Root's own flags, through the checked descriptors, for the move and
    // the mode; they come back on the data file and the former directory.
    std::shared_ptr<px_attribute_manager_t::holder_t> file_flags, dir_flags;
    if (uid == 0) {
        file_flags = attributes.make_mutable(src.file, src.st, path.string());
        dir_flags = attributes.make_mutable(src.dir, path.parent_path().string());
    }
    if (!still_source(src, entry.stat().dev(), entry.stat().ino(), ec)
        || !px_rename_noreplace(src.dir, src.name, qfd, data.filename().string(), ec)) {
        nb_retry_eintr([&] { return ::unlinkat(qfd, px_info_temp_name(id).c_str(), 0); });
        throw fs::filesystem_error("px_move_file", path, data, ec);
    }
    check_moved(qfd, qdir, id, src, path, entry.stat().dev(), entry.stat().ino());
    // Known by its identity from now on, whatever other name it has.
    px_note_entry_file(qfd, data.filename().string(), src.st.st_dev, src.st.st_ino);
    if (after_move)
        after_move(data);
    // Through the descriptor checked before the rename: whatever now has
    // the data file's name is not touched.
    if (nb_retry_eintr([&] { return ::fchmod(src.file, qst.st_mode & 0777 & ~0111); }) != 0)
        NB_LOG(NB_LOG_WARNING, std::string("chmod: ") + std::strerror(errno) + ": " + nb_log_quoted(data));
    try {
        px_commit_info_temp(qfd, qdir, id, false);
        px_fsync_dir(qfd, qdir);
        px_fsync_dir(src.dir, path.parent_path());
    } catch (...) {
        move_back(qfd, qdir, id, src);
        throw;
    }
    entry.set_chunk_id(px_chunk_id(qst.st_dev, qst.st_ino));
    entry.set_quarantine_dir(qdir.string());
}
