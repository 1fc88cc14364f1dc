// The quarantine engine's file-level operations on this machine's
// quarantine directories: selecting a directory (trusted only when it is
// root's own), reading and listing its entries, the storage monitor's
// marker, the directories at mount points and in home directories.
//
// Quarantine thread only, except the constructor and destructor (event
// loop). The registry outlives it.
#pragma once

#include <memory>

#include <boost/signals2/connection.hpp>

#include "quarantine/px_quarantine_dir.h"
#include "quarantine/px_quarantine_engine.h"

class px_inventory_t;

class px_quarantine_actor_t : public px_quarantine_engine_t::quarantine_t
{
public:
    // `new_entry` is connected to the registry's new-entry signal, and
    // `record_qdir` is the mover's qdir recorder, for the actor's life.
    px_quarantine_actor_t(px_inventory_t& inventory,
                          px_quarantine_engine_t::delegate_t::new_entry_t const& new_entry,
                          px_quarantine_engine_t::delegate_t::record_qdir_t const& record_qdir);
    ~px_quarantine_actor_t() override;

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
    bool cure_finished(qm::QEntry& entry, qm::ScanReport const& report) override;
    bool restore_finished(qm::QEntry& entry, qm::QEntry const& read, std::string const& target) override;
    void home_quarantines(std::vector<std::string>& paths) override;
    void volume_quarantines(std::vector<std::string>& paths) override;
    std::string canonical(std::string const& path) override;

private:
    px_quarantine_dir_t& selected();

    px_inventory_t& inventory_;
    boost::signals2::scoped_connection new_entry_;
    std::unique_ptr<px_quarantine_dir_t> selected_;
};
