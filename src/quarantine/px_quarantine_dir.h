// The entries of one quarantine directory, as the quarantine engine reads
// and works them: the directory is opened once, when it is selected, and
// every entry file is reached through that descriptor.
//
// The operations (delete, restore, cure) return the entry as read with one
// new history element (result 0, the current time) and are carried out in
// place; the hand-over to a client's update handler runs on the event loop
// while the calling thread waits for its answer; neither the healer's cure
// nor a restore handed to a client's restore handler is waited for. A requesting uid of 0 turns the user checks off. A user's checks
// use the recorded owner, group and mode, which are trusted only when the
// data file's owner is the recorded one (else "read_qentry" with
// EC_DATA_CORRUPTED 26).
//
// Quarantine thread only, never the event loop. Failures are thrown:
// boost::system::system_error with a qm::ErrorCode, or
// boost::filesystem::filesystem_error naming the failing call, the path and
// the error; the directory's files stay as they were up to the failing step.
// The registry is reached only on the event loop (px_qdir_reach_t): once
// the quarantine thread is abandoned at shutdown that fails with ECANCELED.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "quarantine.pb.h"
#include "scan/px_file.h"
#include "threats/px_attribute_manager.h"

class px_inventory_t;
class px_task_queue_t;

// What the operations reach beyond the qdir.
struct px_qdir_reach_t
{
    // The registry's, shared.
    px_attribute_manager_t attributes;
    // The quarantine thread's: its post() runs a function on the event loop,
    // and nothing once the thread is abandoned.
    std::shared_ptr<px_task_queue_t> queue;
    // Read only in functions posted through `queue`.
    px_inventory_t& inventory;
};

class px_quarantine_dir_t
{
public:
    // Takes the opened directory over.
    px_quarantine_dir_t(boost::filesystem::path path, std::string chunk_id, px_fd_t fd);

    boost::filesystem::path const& path() const { return path_; }
    // The qdir as it was opened and checked; names inside it are looked at
    // through it, never through the path.
    int fd() const { return fd_; }
    std::string const& chunk_id() const { return chunk_id_; }
    // The opened directory.
    int descriptor() const { return fd_; }

    // The entry whose info file is "<entry_id>.i2", with chunk_id and
    // quarantine_dir filled. EC_RECORD_NOT_FOUND (80) when there is no such
    // info file, or when its data file is missing: such a lone info file is
    // removed. "read_qentry" with EC_DATA_CORRUPTED (26) when the record names
    // another entry, with EC_NOT_A_REGULAR_FILE when the data file is not a
    // regular file; the errors of px_read_info_file.
    std::shared_ptr<qm::QEntry> read(std::string const& entry_id) const;

    // The ids of the entries' info files, ascending; temporaries and other
    // names are left out. Warning and none when the directory cannot be
    // read from the start; "readdir" when reading it fails midway.
    std::vector<std::string> list_uuids() const;

    // The user must be able to write a file of the recorded owner, group
    // and mode (else EC_PERMISSION_DENIED 24); the data file's inode flags
    // are lifted while it is unlinked; the info file goes last. A data file
    // already gone only gives a Warning.
    std::shared_ptr<qm::QEntry> delete_qentry(unsigned int uid, std::string const& entry_id,
                                              px_qdir_reach_t& reach);
    // To `restore_path`, or when it is empty to the place the file came
    // from; see px_restore_target.h for how the place is reached. A user
    // other than root must be able to read the recorded file and write the
    // target's directory, and restores to another place only a file of its
    // own (24). The file never replaces anything there (EC_FILE_EXISTS 27);
    // it gets the recorded permission bits, set-id bits only when the
    // recorded owner and the requester are root. A client's restore handler
    // above the data file gets the restore instead, once the same checks
    // have passed: px_handed_restore_t is thrown, and finish_restore()
    // records the restore once the client has done it.
    std::shared_ptr<qm::QEntry> restore_qentry(unsigned int uid, std::string const& entry_id,
                                               std::string const& restore_path, px_qdir_reach_t& reach);
    // `entry` with the restore's history element, to `target`.
    std::shared_ptr<qm::QEntry> finish_restore(std::shared_ptr<qm::QEntry> entry, std::string const& target) const;
    // Through the healer; permitted as a delete is. Once the checks have
    // passed and the healer has the cure, px_handed_cure_t (EINPROGRESS) is
    // thrown: the calling thread does not wait for the healer, and
    // finish_cure() records the cure when it ends.
    [[noreturn]] void cure_qentry(unsigned int uid, std::string const& entry_id, px_qdir_reach_t& reach);
    // The rest of a cure of `entry` (as cure_qentry read it, its data file
    // then (`dev`, `ino`)) once the healer has answered `report`. A file
    // still infected throws the mapped scan error (EC_CAN_NOT_BE_CURED 43 by
    // default). Cured by deletion: the data file, when it is still the one
    // cured (else 32), and the info file go; otherwise the info file is
    // rewritten.
    std::shared_ptr<qm::QEntry> finish_cure(std::shared_ptr<qm::QEntry> entry, qm::ScanReport report,
                                            std::uint64_t dev, std::uint64_t ino, px_qdir_reach_t& reach);
    // Rewrites the entry's info file (root's, 0600) without chunk_id and
    // quarantine_dir, or hands the entry to a client's update handler of
    // that file.
    void write_info(qm::QEntry entry, px_qdir_reach_t& reach) const;

private:
    // read(), and the data file's owner checked against the record.
    std::shared_ptr<qm::QEntry> read_checked(std::string const& entry_id, struct stat& data_st) const;
    // The data file opened in the qdir without following a link; for a
    // user other than root, refused with 24 when it carries the immutable
    // or append-only flag (or, with `links_count`, has more links and is
    // not the user's); for root its flags lifted through that descriptor.
    // Nothing (and no refusal) for a data file that cannot be opened.
    std::shared_ptr<px_attribute_manager_t::holder_t> changeable_data_file(unsigned int uid,
                                                                           std::string const& entry_id,
                                                                           bool links_count,
                                                                           px_qdir_reach_t& reach) const;
    // The entry when the user may delete it (read_checked for a user).
    std::shared_ptr<qm::QEntry> read_for_delete(unsigned int uid, std::string const& entry_id) const;
    void unlink_info(std::string const& entry_id, char const* prefix) const;

    boost::filesystem::path path_;
    std::string chunk_id_;
    px_fd_t fd_;
};
