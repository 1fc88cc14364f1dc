// The quarantine engine's file-level operations on this machine's
// quarantine directories: selecting a directory (trusted only when it is
// root's own), reading and listing its entries, the storage monitor's
// marker, the directories at mount points and in home directories.
//
// Quarantine thread only, except the constructor (event loop); destroyed on
// either. It reaches the registry only in functions run on the event loop
// through the quarantine thread's queue, which run nothing once that thread
// is abandoned at shutdown: it may outlive the registry then.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "quarantine/px_quarantine_dir.h"
#include "quarantine/px_quarantine_engine.h"


class px_quarantine_actor_t : public px_quarantine_engine_t::quarantine_t
{
public:
    // `queue`: the quarantine thread's.
    px_quarantine_actor_t(px_inventory_t& inventory, std::shared_ptr<px_task_queue_t> const& queue);

    qm::FileStat select_qdir(std::string const& path) override;
    std::shared_ptr<qm::QEntry> read_entry(std::string const& entry_id) override;
    std::vector<std::string> list_uuids() override;
    bool is_lorvik_quarantine() override;
    // Delete, restore or cure of the selected directory's entry
    // `entry.entry_id()` (EC_INVALID_OPERATION 61 for any other action);
    // `entry` becomes the entry with the operation's history element.
    // Whether its info file remains.
    bool op_request(qm::QEntry& entry, qm::QEntryAction action, std::string const& restore_path,
                    unsigned int uid) override;
    bool cure_finished(qm::QEntry& entry, qm::QEntry const& read, qm::ScanReport const& report, std::uint64_t dev,
                       std::uint64_t ino) override;
    bool entry_busy(std::string const& entry_id) override;
    void set_curing(std::string const& entry_id, bool curing) override;
    bool restore_finished(qm::QEntry& entry, qm::QEntry const& read, std::string const& target) override;
    void home_quarantines(std::vector<std::string>& paths) override;
    void volume_quarantines(std::vector<std::string>& paths) override;
    std::string canonical(std::string const& path) override;

private:
    px_quarantine_dir_t& selected();

    px_qdir_reach_t reach_;
    std::mutex curing_mutex_;
    std::set<std::string> curing_;
    std::unique_ptr<px_quarantine_dir_t> selected_;
};
