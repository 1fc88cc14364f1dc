// The on-disk steps of a quarantine (see px_quarantine.h for their order and
// what a failure or a crash leaves behind).
#include "quarantine/px_quarantine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "quarantine/px_entry_file.h"
#include "quarantine/px_file_move.h"
#include "quarantine/px_path_util.h"
#include "quarantine/px_qdir.h"
#include "quarantine/px_qdir_choice.h"
#include "quarantine/px_quarantine_path.h"

namespace fs = boost::filesystem;

namespace {

void log_line(int level, std::string const& text)
{
    if (nb_log_threshold <= level)
        nb_log(level, text);
}

// The file is back under its name with its mode, and the entry's names are
// gone; or, when it cannot be moved back, everything stays for the recovery
// pass to complete.
void move_back(int qdir, fs::path const& qdir_path, std::string const& id, px_guarded_source_t const& src)
{
    boost::system::error_code ec;
    if (!px_rename_noreplace(qdir, px_data_file_name(id), src.dir, src.name, ec)) {
        log_line(NB_LOG_WARNING, "Quarantine: cannot move back " + nb_log_quoted(qdir_path / px_data_file_name(id))
                                     + ": " + ec.message());
        return;
    }
    nb_retry_eintr([&] { return ::fchmod(src.file, src.st.st_mode & 07777); });
    nb_retry_eintr([&] { return ::unlinkat(qdir, px_info_temp_name(id).c_str(), 0); });
    nb_retry_eintr([&] { return ::unlinkat(qdir, px_info_file_name(id).c_str(), 0); });
}

} // namespace

void px_quarantine_t::store_entry(fs::path const& path, qm::QEntry& entry)
{
    fs::path const qdir = px_choose_qdir(path);
    log_line(NB_LOG_DEBUG, "Using quarantine: " + nb_log_quoted(qdir));
    entry.set_restore_path(px_restore_path(path, qdir));
    struct stat qst;
    px_fd_t const qfd = px_open_qdir(qdir, qst);
    if (px_is_lorvik_qdir(qfd, qdir))
        throw boost::system::system_error(px_make_error_code(PX_ERR_LORVIK_QUARANTINE_DIR));

    std::string const id = entry.entry_id();
    fs::path const data = qdir / px_data_file_name(id);
    px_write_info_temp(qfd, qdir, id, entry);
    px_guarded_source_t src;
    boost::system::error_code ec;
    if (!px_open_guarded_source(path, entry.stat().dev(), entry.stat().ino(), src, ec)
        || !px_rename_noreplace(src.dir, src.name, qfd, data.filename().string(), ec)) {
        nb_retry_eintr([&] { return ::unlinkat(qfd, px_info_temp_name(id).c_str(), 0); });
        throw fs::filesystem_error("px_move_file", path, data, ec);
    }
    if (after_move_)
        after_move_(data);
    // Through the descriptor checked before the rename: whatever now has
    // the data file's name is not touched.
    if (nb_retry_eintr([&] { return ::fchmod(src.file, qst.st_mode & 0777 & ~0111); }) != 0)
        log_line(NB_LOG_WARNING, std::string("chmod: ") + std::strerror(errno) + ": " + nb_log_quoted(data));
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
