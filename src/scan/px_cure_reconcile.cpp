#include "scan/px_cure_reconcile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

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

void refuse_new_path(qm::ScanReport& report, std::string const& path)
{
    NB_LOG(NB_LOG_WARNING, "Cure: New path outside the file's directory: " + nb_log_quoted(report.new_path()) + ": "
                               + nb_log_quoted(path));
    report.clear_new_path();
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

// The engine's new file `staged` in the stage takes the checked file's
// owner, group and mode, then its place: exchanged into the file's name, or
// moved to `to` in the file's directory with the file's name removed.
error_code put_replacement(px_held_file_t& file, int opened, px_cure_stage_t const& stage, std::string const& staged,
                           struct stat const& replacement, std::string const& to, std::uint64_t dev,
                           std::uint64_t ino)
{
    struct stat checked {};
    if (::fstat(opened, &checked) != 0)
        return nb_errno_code(errno);
    px_fd_t fresh(nb_retry_eintr([&] {
        return ::openat(stage.dir(), staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat st {};
    if (!fresh.valid() || ::fstat(fresh, &st) != 0)
        return nb_errno_code(errno);
    if (st.st_dev != replacement.st_dev || st.st_ino != replacement.st_ino)
        return file_changed();
    if (::fchown(fresh, checked.st_uid, checked.st_gid) != 0 || ::fchmod(fresh, checked.st_mode & 07777) != 0)
        return nb_errno_code(errno);
    error_code ec;
    if (!px_check_held_file(file, dev, ino, ec))
        return ec;
    if (to == file.name) {
        if (nb_retry_eintr([&] {
                return ::renameat2(stage.dir(), staged.c_str(), file.dir, file.name.c_str(), RENAME_EXCHANGE);
            }) != 0)
            return nb_errno_code(errno);
        // What came out of the file's name must be the checked file; else
        // another was put there right before the exchange, and goes back.
        struct stat out {};
        if (::fstatat(stage.dir(), staged.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !holds_checked(out, dev, ino)) {
            ::renameat2(stage.dir(), staged.c_str(), file.dir, file.name.c_str(), RENAME_EXCHANGE);
            return file_changed();
        }
        return {};
    }
    if (nb_retry_eintr([&] {
            return ::renameat2(stage.dir(), staged.c_str(), file.dir, to.c_str(), RENAME_NOREPLACE);
        }) != 0)
        return errno == EEXIST ? qm::make_error_code(qm::EC_FILE_EXISTS) : nb_errno_code(errno);
    return remove_name(file, opened, dev, ino);
}

} // namespace

error_code px_reconcile_cure(px_held_file_t& file, int opened, px_cure_stage_t const& stage, bool keep_name,
                             std::uint64_t dev, std::uint64_t ino, qm::ScanReport& report)
{
    std::string const real = (file.dir_path / file.name).string();
    map_object(report, stage.handed(), real, real);
    map_object(report, stage.path().string(), file.dir_path.string(), real);
    std::string staged = stage.name();
    bool renamed = false;
    if (report.has_new_path()) {
        staged = stage.name_of(report.new_path());
        if (staged.empty()) {
            refuse_new_path(report, real);
            return qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
        }
        renamed = true;
        report.clear_new_path();
    }
    if (!report.cured())
        return {};
    // The name the file ends with in its own directory.
    std::string const to = renamed && !keep_name ? staged : file.name;
    struct stat st {};
    error_code ec;
    if (!stage.look(staged, st, ec)) {
        if (ec != boost::system::errc::no_such_file_or_directory)
            return ec;
        if (!report.cured_by_deletion() || renamed)
            return file_changed();
        return keep_name ? error_code() : remove_name(file, opened, dev, ino);
    }
    if (!S_ISREG(st.st_mode))
        return file_changed();
    if (holds_checked(st, dev, ino)) {
        if (to != file.name) {
            if (!px_rename_held_file(file, to, dev, ino, ec))
                return ec;
        } else if (report.cured_by_deletion() && !renamed && !keep_name) {
            return remove_name(file, opened, dev, ino);
        } else if (!px_check_held_file(file, dev, ino, ec)) {
            return ec;
        }
    } else if ((ec = put_replacement(file, opened, stage, staged, st, to, dev, ino))) {
        return ec;
    } else if (to != file.name) {
        file.name = to;
    }
    if (renamed)
        report.set_new_path((file.dir_path / file.name).string());
    return {};
}

error_code px_reconcile_descriptor_cure(px_held_file_t& file, int opened, std::string const& handed, bool keep_name,
                                        std::uint64_t dev, std::uint64_t ino, qm::ScanReport& report)
{
    std::string const real = (file.dir_path / file.name).string();
    map_object(report, handed, real, real);
    std::string new_name;
    if (report.has_new_path()) {
        new_name = px_name_in_held_dir(file, report.new_path());
        if (new_name.empty()) {
            refuse_new_path(report, real);
            return qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
        }
        if (keep_name)
            report.clear_new_path();
    }
    error_code ec;
    if (!new_name.empty() && !keep_name) {
        if (new_name == file.name ? px_check_held_file(file, dev, ino, ec)
                                  : px_rename_held_file(file, new_name, dev, ino, ec)) {
            report.set_new_path((file.dir_path / new_name).string());
            return {};
        }
        report.clear_new_path();
        return ec;
    }
    if (report.cured() && report.cured_by_deletion() && new_name.empty())
        return keep_name ? error_code() : remove_name(file, opened, dev, ino);
    if (px_check_held_file(file, dev, ino, ec))
        return {};
    return ec;
}
