/*
 * Builds the database entry for a detected threat from two sources: what the detection recorded
 * and what lstat says about the file now. The path overload makes the lstat and passes it to the
 * other, which fills in the entry. A helper picks the report that fits the file's present path,
 * and another function names a finished entry for the log.
 */
#include "quarantine/px_quarantine_entry.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <boost/filesystem/exception.hpp>

#include "framework/nb_fs_error.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_printable.h"
#include "quarantine/px_entry_file.h"
#include "threats/px_threat.h"

namespace fs = boost::filesystem;

namespace {

qm::ScanReport entry_report(px_threat_t const& threat)
{
    if (!threat.path_changed())
        return threat.report;
    qm::ScanReport r = threat.latest_event_report();
    // A report of a move from /a/x to /a/y thus becomes a plain report on /a/y; without a new path
    // in it, the threat's current path is used.
    r.set_object(r.has_new_path() ? r.new_path() : threat.current_path());
    r.clear_new_path();
    if (r.error() == qm::KP_CAN_NOT_BE_CURED)
        r.clear_error();
    return r;
}

} // namespace

std::shared_ptr<qm::QEntry> px_make_qentry(px_threat_t const& threat, fs::path const& path)
{
    struct stat st;
    // lstat, so a symbolic link at `path` is described itself, not its target.
    if (::lstat(path.c_str(), &st) != 0)
        throw nb_fs_error("lstat", path, errno);
    return px_make_qentry(threat, st);
}

std::shared_ptr<qm::QEntry> px_make_qentry(px_threat_t const& threat, struct stat const& st)
{
    auto e = std::make_shared<qm::QEntry>();
    e->set_entry_id(px_new_entry_id());
    e->set_creation_time(static_cast<std::uint64_t>(std::time(nullptr)));
    *e->mutable_report() = entry_report(threat);

    qm::FileStat& s = *e->mutable_stat();
    // The whole recorded stat is copied first; done later, it would overwrite the fresh values set
    // below.
    s = threat.stat;
    s.set_size(static_cast<std::uint64_t>(st.st_size));
    s.set_uid(st.st_uid);
    s.set_gid(st.st_gid);
    s.set_mode(st.st_mode);
    s.set_mtime(static_cast<std::uint64_t>(st.st_mtime));
    s.set_ctime(static_cast<std::uint64_t>(st.st_ctime));

    qm::RemoteUser const& who = threat.remote_user;
    // Left unset when all three are missing, so an entry's `who` always names something.
    if (who.has_ip() || who.has_user() || who.has_domain())
        *e->mutable_who() = who;
    e->set_detection_time(static_cast<std::uint64_t>(threat.moment));
    // The origin is stored as a plain number; one the enum does not know leaves the field unset
    // instead of being cast.
    if (!threat.history.empty() && qm::Application_IsValid(threat.history.front().origin))
        e->set_origin(static_cast<qm::Application>(threat.history.front().origin));
    return e;
}

std::string px_entry_log_name(qm::QEntry const& entry)
{
    std::string name = "entry " + nb_printable(entry.entry_id());
    if (!entry.report().object().empty())
        name += " (" + nb_log_quoted(entry.report().object()) + ")";
    return name;
}
