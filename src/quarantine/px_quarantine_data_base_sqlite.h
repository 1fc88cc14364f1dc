// The quarantine database in one SQLite file. See the top of its source file
// for the tables, the schema version and what every opening empties.
//
// Built on the opener's worker (the constructor does the whole opening), then
// used by the quarantine thread alone; no locks. Destroyed, statements first,
// on whichever thread releases it last.
#pragma once

#include <memory>
#include <string>

#include "quarantine/px_quarantine_data_base.h"

class px_quarantine_data_base_sqlite_t : public px_quarantine_data_base_t
{
public:
    // Opens `file_name`: checks, version and emptying in one transaction. A
    // new file that replaces `replaced` (not empty) starts its ids above those
    // of `replaced`, or above 2^40 when it cannot be read. Throws
    // px_db_error_t (broken() for a file to pass over) or another
    // std::exception; nothing stays open then.
    px_quarantine_data_base_sqlite_t(std::string const& file_name, int journal_mode, int synchronous, bool trace,
                                     std::string const& replaced = std::string());
    ~px_quarantine_data_base_sqlite_t() override;

    void begin() override;
    void commit() override;
    void rollback() override;
    bool has_persistent(std::string const& path) override;
    void insert_persistent(std::string const& path, std::int64_t last_seen) override;
    void update_persistent(std::string const& path, std::int64_t last_seen) override;
    std::vector<std::string> list_persistent() override;
    bool find_quarantine(std::string const& path, std::int64_t& quarantine_id, qm::FileStat& stat) override;
    std::int64_t insert_quarantine(std::string const& path, qm::FileStat const& stat) override;
    void update_quarantine(std::int64_t quarantine_id, qm::FileStat const& stat) override;
    removed_t remove_quarantine(std::string const& path) override;
    void update_file(std::int64_t file_id, std::int64_t quarantine_id, qm::QEntry const& entry) override;
    std::int64_t insert_file(std::int64_t quarantine_id, qm::QEntry const& entry) override;
    void delete_file(std::int64_t file_id) override;
    std::int64_t find_file_id(std::int64_t quarantine_id, std::string const& entry_id) override;
    bool read_file(std::int64_t file_id, qm::QEntry& entry, std::int64_t& quarantine_id,
                   std::string& qdir) override;
    std::string data_file_path(std::int64_t file_id) override;
    bool is_lorvik_file(std::int64_t file_id) override;
    std::map<std::string, std::int64_t> list_files(qm::FileStat const& stat) override;
    void set_trace(bool on) override;
    bool is_new() override;

    static char const* const log_prefix;
    // Ids of a new file whose predecessor cannot be read start above this.
    static constexpr std::int64_t unreadable_id_floor = std::int64_t(1) << 40;

private:
    class impl_t;
    std::unique_ptr<impl_t> impl_;
};
