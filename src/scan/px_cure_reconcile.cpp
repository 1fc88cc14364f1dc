#include "scan/px_cure_reconcile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "scan/px_free_name.h"

namespace {

using error_code = boost::system::error_code;

error_code file_changed() { return qm::make_error_code(qm::EC_FILE_WAS_CHANGED); }

bool holds_checked(struct stat const& st, std::uint64_t dev, std::uint64_t ino)
{
    return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

bool below_or_at(std::string const& path, std::string const& dir)
{
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The report's object with `from` (a directory or a file the engine was
// handed) replaced by `to`.
void map_object(qm::ScanReport& report, std::string const& from, std::string const& to, std::string const& path)
{
    if (!report.has_object())
        report.set_object(path);
    else if (!from.empty() && below_or_at(report.object(), from))
        report.set_object(to + report.object().substr(from.size()));
}

error_code refuse_new_path(qm::ScanReport& report, std::string const& path)
{
    NB_LOG(NB_LOG_WARNING, "Cure: New path outside the file's directory: " + nb_log_quoted(report.new_path()) + ": "
                               + nb_log_quoted(path));
    report.clear_new_path();
    return px_cure_refusal_code(px_cure_refusal_t::new_path_outside);
}

// The file cannot take the new name `to` (`why`: another's, too long,
// refused): it keeps its own.
void new_name_refused(px_held_file_t const& file, std::string const& to, error_code const& why, bool cured)
{
    std::string const name = nb_log_quoted((file.dir_path / to).string());
    NB_LOG(NB_LOG_WARNING, "Cure: the new name " + name
                               + (px_name_taken(why) ? std::string(" is taken")
                                                     : " cannot be taken (" + why.message() + ")")
                               + ": the " + (cured ? "cured " : "") + "file keeps its name "
                               + nb_log_quoted((file.dir_path / file.name).string()));
}

// Whether the checked file's size or modification time moved since it was
// checked.
bool changed_since_checked(px_held_file_t const& file, int opened)
{
    struct stat now {};
    return ::fstat(opened, &now) == 0
           && (now.st_size != file.st.st_size || now.st_mtim.tv_sec != file.st.st_mtim.tv_sec
               || now.st_mtim.tv_nsec != file.st.st_mtim.tv_nsec);
}

// A report of deletion while the file is still there: refused, and said so
// when the engine changed the file all the same (its size or modification
// time moved since it was checked).
error_code not_deleted(px_held_file_t const& file, int opened)
{
    if (!changed_since_checked(file, opened))
        return px_cure_refusal_code(px_cure_refusal_t::not_deleted);
    error_code const ec = px_cure_refusal_code(px_cure_refusal_t::not_deleted_changed);
    NB_LOG(NB_LOG_WARNING, "Cure: " + ec.message() + ": " + nb_log_quoted((file.dir_path / file.name).string()));
    return ec;
}

// A report of failure that leaves the file under its own name: refused
// with a Warning when the engine changed the file all the same, so that the
// answer says what is on disk; else the engine's own failure stands.
error_code failed_but_changed(px_held_file_t const& file, bool changed)
{
    if (!changed)
        return {};
    error_code const ec = px_cure_refusal_code(px_cure_refusal_t::failed_changed);
    NB_LOG(NB_LOG_WARNING, "Cure: " + ec.message() + ": " + nb_log_quoted((file.dir_path / file.name).string()));
    return ec;
}

// What an engine handed the file itself met that answered with its write
// error: no room where it wrote, a file system that takes no writes, or
// else the kernel's refusal to rename or remove a mount.
enum class write_error_t
{
    no_room_in_place,
    no_room_on_file_system,
    read_only,
    handed_itself,
};

write_error_t write_error_of(int opened, bool place_full)
{
    if (place_full)
        return write_error_t::no_room_in_place;
    struct statvfs fs {};
    if (::fstatvfs(opened, &fs) != 0 || (fs.f_flag & ST_RDONLY) != 0)
        return write_error_t::read_only;
    if ((fs.f_blocks > 0 && fs.f_bfree == 0) || (fs.f_files > 0 && fs.f_ffree == 0))
        return write_error_t::no_room_on_file_system;
    return write_error_t::handed_itself;
}

// The engine found no room for what it wrote: said so, with a Warning.
error_code no_room(px_held_file_t const& file, write_error_t where, bool changed)
{
    px_cure_refusal_t const refusal =
        where == write_error_t::no_room_in_place
            ? (changed ? px_cure_refusal_t::no_room_in_place_changed : px_cure_refusal_t::no_room_in_place)
            : (changed ? px_cure_refusal_t::no_room_on_file_system_changed
                       : px_cure_refusal_t::no_room_on_file_system);
    error_code const ec = px_cure_refusal_code(refusal);
    NB_LOG(NB_LOG_WARNING, "Cure: " + ec.message() + ": " + nb_log_quoted((file.dir_path / file.name).string()));
    return ec;
}

// The engine, handed the file itself, could not rename or remove it: said
// so, and with a Warning when it changed the file all the same.
error_code handed_itself(px_held_file_t const& file, bool changed)
{
    if (!changed)
        return px_cure_refusal_code(px_cure_refusal_t::handed_itself);
    error_code const ec = px_cure_refusal_code(px_cure_refusal_t::handed_itself_changed);
    NB_LOG(NB_LOG_WARNING, "Cure: " + ec.message() + ": " + nb_log_quoted((file.dir_path / file.name).string()));
    return ec;
}

// Removes the checked file's name; a file already gone by every name is as
// good as removed.
error_code remove_name(px_held_file_t& file, int opened, std::uint64_t dev, std::uint64_t ino)
{
    error_code ec;
    struct stat st {};
    if (px_unlink_held_file(file, opened, dev, ino, ec)
        || (ec == boost::system::errc::no_such_file_or_directory && ::fstat(opened, &st) == 0 && st.st_nlink == 0))
        return {};
    return ec;
}

// After an exchange of the stage's `staged` with the file's name, the name
// did not hold the checked file: the exchange is undone, and what comes
// back into the stage must be the engine's file `fresh` again. Anything else
// there came from the file's directory and goes back to it when the stage
// is emptied.
void undo_exchange(px_held_file_t const& file, px_cure_stage_t& stage, std::string const& staged,
                   struct stat const& fresh)
{
    struct stat back {};
    if (nb_retry_eintr([&] {
            return ::renameat2(stage.dir(), staged.c_str(), file.dir, file.name.c_str(), RENAME_EXCHANGE);
        }) != 0
        || ::fstatat(stage.dir(), staged.c_str(), &back, AT_SYMLINK_NOFOLLOW) != 0 || back.st_dev != fresh.st_dev
        || back.st_ino != fresh.st_ino)
        stage.hand_back(staged);
}

// The engine's new file `staged` in the stage takes the checked file's
// owner, group and mode, then its place: moved to `to` in the file's
// directory with the file's name removed, or, when `to` is the file's name
// or cannot be taken (`to` becomes the file's name then), exchanged into
// the file's name. A file with more than one link (another's inode) or not
// a regular one is refused, unchanged.
error_code put_replacement(px_held_file_t& file, int opened, px_cure_stage_t& stage, std::string const& staged,
                           struct stat const& replacement, std::string& to, std::uint64_t dev, std::uint64_t ino)
{
    struct stat checked {};
    if (::fstat(opened, &checked) != 0)
        return nb_errno_code(errno);
    px_fd_t fresh(nb_retry_eintr([&] {
        return ::openat(stage.dir(), staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat st {};
    if (!fresh.valid() || ::fstat(fresh, &st) != 0)
        return errno == ELOOP ? file_changed() : nb_errno_code(errno);
    if (st.st_dev != replacement.st_dev || st.st_ino != replacement.st_ino || !S_ISREG(st.st_mode)
        || st.st_nlink != 1)
        return file_changed();
    if (::fchown(fresh, checked.st_uid, checked.st_gid) != 0 || ::fchmod(fresh, checked.st_mode & 07777) != 0)
        return nb_errno_code(errno);
    error_code ec;
    if (!px_check_held_file(file, dev, ino, ec))
        return ec;
    if (to != file.name) {
        if (px_rename_noreplace(stage.dir(), staged, file.dir, to, ec))
            return remove_name(file, opened, dev, ino);
        new_name_refused(file, to, ec, true);
        to = file.name;
    }
    if (nb_retry_eintr([&] {
            return ::renameat2(stage.dir(), staged.c_str(), file.dir, file.name.c_str(), RENAME_EXCHANGE);
        }) != 0)
        return nb_errno_code(errno);
    // What came out of the file's name must be the checked file; else
    // another was put there right before the exchange, and goes back.
    struct stat out {};
    if (::fstatat(stage.dir(), staged.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !holds_checked(out, dev, ino)) {
        undo_exchange(file, stage, staged, st);
        return file_changed();
    }
    return {};
}

// The checked file, not cured, takes the new name `to` that the engine
// gave it; when it cannot (`to` taken, too long, refused), it keeps its own
// and the report its new path no more. A name that no longer holds the
// checked file is 32.
error_code rename_uncured(px_held_file_t& file, std::string const& to, std::uint64_t dev, std::uint64_t ino,
                          qm::ScanReport& report)
{
    error_code ec;
    if (px_rename_held_file(file, to, dev, ino, ec)) {
        report.set_new_path((file.dir_path / file.name).string());
        return {};
    }
    if (ec == file_changed())
        return ec;
    new_name_refused(file, to, ec, false);
    return px_check_held_file(file, dev, ino, ec) ? error_code() : ec;
}

error_code reconcile_staged(px_held_file_t& file, int opened, px_cure_stage_t& stage, bool keep_name,
                            std::uint64_t dev, std::uint64_t ino, qm::ScanReport& report)
{
    std::string const real = (file.dir_path / file.name).string();
    map_object(report, stage.handed(), real, real);
    map_object(report, stage.path().string(), file.dir_path.string(), real);
    std::string staged = stage.name();
    bool renamed = false;
    if (report.has_new_path()) {
        staged = stage.name_of(report.new_path());
        if (staged.empty())
            return refuse_new_path(report, real);
        renamed = true;
        report.clear_new_path();
    }
    struct stat st {};
    error_code ec;
    if (!report.cured()) {
        // The engine's word alone renames nothing: only a new name in the
        // stage that holds the checked file is carried over.
        if (!renamed || keep_name || staged == stage.name() || !stage.look(staged, st, ec)
            || !holds_checked(st, dev, ino))
            return failed_but_changed(file, changed_since_checked(file, opened));
        return rename_uncured(file, staged, dev, ino, report);
    }
    if (report.cured_by_deletion()) {
        // The engine's word alone deletes nothing: neither the name it was
        // handed nor the one its report names may hold anything.
        for (std::string const& name : {stage.name(), staged}) {
            if (stage.look(name, st, ec))
                return not_deleted(file, opened);
            if (ec != boost::system::errc::no_such_file_or_directory)
                return ec;
        }
        return keep_name ? error_code() : remove_name(file, opened, dev, ino);
    }
    if (!stage.look(staged, st, ec)) {
        // Nothing at the new name the report gives (or none can be there):
        // the file cured at the name handed keeps its own.
        error_code at_handed;
        if (!renamed || staged == stage.name() || !stage.look(stage.name(), st, at_handed))
            return ec == boost::system::errc::no_such_file_or_directory ? file_changed() : ec;
        new_name_refused(file, staged, ec, true);
        staged = stage.name();
        renamed = false;
    }
    // The name the file ends with in its own directory.
    std::string to = renamed && !keep_name ? staged : file.name;
    if (!S_ISREG(st.st_mode))
        return file_changed();
    if (holds_checked(st, dev, ino)) {
        if (to != file.name && !px_rename_held_file(file, to, dev, ino, ec)) {
            if (ec == file_changed())
                return ec;
            new_name_refused(file, to, ec, true);
            to = file.name;
        }
        if (to == file.name && !px_check_held_file(file, dev, ino, ec))
            return ec;
    } else {
        ec = put_replacement(file, opened, stage, staged, st, to, dev, ino);
        if (ec)
            return ec;
        file.name = to;
    }
    // A new path only for a file that took one (an entry's: its own name).
    if (renamed && (keep_name || file.name == staged))
        report.set_new_path((file.dir_path / file.name).string());
    return {};
}

error_code reconcile_descriptor(px_held_file_t& file, int opened, std::string const& handed, bool keep_name,
                                std::uint64_t dev, std::uint64_t ino, qm::ScanReport& report, bool place_full)
{
    std::string const real = (file.dir_path / file.name).string();
    map_object(report, handed, real, real);
    // Before the checks below take the file's status anew.
    bool const changed = changed_since_checked(file, opened);
    std::string new_name;
    if (report.has_new_path()) {
        new_name = px_name_in_held_dir(file, report.new_path());
        if (new_name.empty())
            return refuse_new_path(report, real);
        report.clear_new_path();
    }
    error_code ec;
    if (report.cured() && report.cured_by_deletion()) {
        // A report that names where the file is kept deleted nothing.
        if (!new_name.empty())
            return not_deleted(file, opened);
        return keep_name ? error_code() : remove_name(file, opened, dev, ino);
    }
    if (!new_name.empty() && !keep_name && !report.cured()) {
        if (new_name == file.name)
            return px_check_held_file(file, dev, ino, ec) ? failed_but_changed(file, changed) : ec;
        return rename_uncured(file, new_name, dev, ino, report);
    }
    if (!new_name.empty() && !keep_name) {
        if (new_name == file.name ? px_check_held_file(file, dev, ino, ec)
                                  : px_rename_held_file(file, new_name, dev, ino, ec)) {
            report.set_new_path((file.dir_path / new_name).string());
            return {};
        }
        if (ec == file_changed())
            return ec;
        new_name_refused(file, new_name, ec, true);
    }
    if (!px_check_held_file(file, dev, ino, ec))
        return ec;
    if (report.cured())
        return {};
    if (report.error() != qm::KP_WRITE_ERROR)
        return failed_but_changed(file, changed);
    switch (write_error_t const met = write_error_of(opened, place_full)) {
    case write_error_t::no_room_in_place:
    case write_error_t::no_room_on_file_system:
        return no_room(file, met, changed);
    case write_error_t::handed_itself:
        return handed_itself(file, changed);
    case write_error_t::read_only:
        break;
    }
    return failed_but_changed(file, changed);
}

} // namespace

error_code px_cure_refusal_code(px_cure_refusal_t refusal)
{
    static char const* const handed_itself_text =
        "the engine was handed the file itself, which cannot be renamed or removed through that path";
    static char const* const changed_text = "; the engine has changed the file";
    static std::string const in_place =
        "the engine found no room beside the file it was handed: its place is full (" + std::string(std::strerror(ENOSPC)) + ")";
    static std::string const on_file_system =
        "the engine found no room: the file's file system is full (" + std::string(std::strerror(ENOSPC)) + ")";
    switch (refusal) {
    case px_cure_refusal_t::no_room_in_place:
        return nb_text_code(qm::EC_UNEXPECTED_ERROR, in_place);
    case px_cure_refusal_t::no_room_in_place_changed:
        return nb_text_code(qm::EC_UNEXPECTED_ERROR, in_place + changed_text);
    case px_cure_refusal_t::no_room_on_file_system:
        return nb_text_code(qm::EC_UNEXPECTED_ERROR, on_file_system);
    case px_cure_refusal_t::no_room_on_file_system_changed:
        return nb_text_code(qm::EC_UNEXPECTED_ERROR, on_file_system + changed_text);
    case px_cure_refusal_t::new_path_outside:
        return nb_text_code(qm::EC_PROTOCOL_VIOLATION, "the engine's new path is outside the file's directory");
    case px_cure_refusal_t::failed_changed:
        return nb_text_code(qm::EC_CAN_NOT_BE_CURED, "the engine reported a failure, but the file has been changed");
    case px_cure_refusal_t::not_deleted_changed:
        return nb_text_code(qm::EC_CAN_NOT_BE_CURED, "the engine reported a deletion, but the file is still there, "
                                                     "and has been changed");
    case px_cure_refusal_t::handed_itself:
        return nb_text_code(qm::EC_CAN_NOT_BE_CURED, handed_itself_text);
    case px_cure_refusal_t::handed_itself_changed:
        return nb_text_code(qm::EC_CAN_NOT_BE_CURED, std::string(handed_itself_text) + changed_text);
    case px_cure_refusal_t::not_deleted:
        break;
    }
    return nb_text_code(qm::EC_CAN_NOT_BE_CURED, "the engine reported a deletion, but the file is still there");
}

error_code px_reconcile_cure(px_held_file_t& file, int opened, px_cure_stage_t& stage, bool keep_name,
                             std::uint64_t dev, std::uint64_t ino, qm::ScanReport& report)
{
    error_code const ec = reconcile_staged(file, opened, stage, keep_name, dev, ino, report);
    if (ec)
        report.clear_new_path();
    return ec;
}

error_code px_reconcile_descriptor_cure(px_held_file_t& file, int opened, std::string const& handed, bool keep_name,
                                        std::uint64_t dev, std::uint64_t ino, qm::ScanReport& report, bool place_full)
{
    error_code const ec = reconcile_descriptor(file, opened, handed, keep_name, dev, ino, report, place_full);
    if (ec)
        report.clear_new_path();
    return ec;
}
