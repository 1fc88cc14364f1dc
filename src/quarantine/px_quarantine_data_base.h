// The quarantine database as the quarantine cache sees it: an index of the
// quarantine directories ever found (persistent), of those present now
// (quarantine) and of the entries they hold (file).
//
// Called on the quarantine thread only (on the opener's worker while it is
// being opened), one call at a time. No operation opens a transaction of its
// own: callers group them between begin() and commit().
//
// Throws px_db_error_t for database failures (broken() when the file is to be
// given up, e.g. an entry blob that does not parse is not).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "file.pb.h"
#include "quarantine.pb.h"

class px_quarantine_data_base_t
{
public:
    using removed_t = std::vector<std::pair<std::int64_t, qm::QEntry>>;

    virtual ~px_quarantine_data_base_t() = default;

    // Nested transactions: the outermost is BEGIN IMMEDIATE ... COMMIT, the
    // inner ones savepoints.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;

    virtual bool has_persistent(std::string const& path) = 0;
    virtual void insert_persistent(std::string const& path, std::int64_t last_seen) = 0;
    virtual void update_persistent(std::string const& path, std::int64_t last_seen) = 0;
    virtual std::vector<std::string> list_persistent() = 0;

    // Sets dev, ino and ctime of `stat` from the row.
    virtual bool find_quarantine(std::string const& path, std::int64_t& quarantine_id, qm::FileStat& stat) = 0;
    virtual std::int64_t insert_quarantine(std::string const& path, qm::FileStat const& stat) = 0;
    virtual void update_quarantine(std::int64_t quarantine_id, qm::FileStat const& stat) = 0;
    // Deletes the directory row of `path`. Its entries move to another row
    // of the same directory (same dev and ino) when there is one (empty
    // result); otherwise they are deleted and returned.
    virtual removed_t remove_quarantine(std::string const& path) = 0;

    // Both refuse an entry whose report object is no absolute path with
    // boost::system::system_error EC_NOT_ABSOLUTE_PATH, writing nothing.
    virtual void update_file(std::int64_t file_id, std::int64_t quarantine_id, qm::QEntry const& entry) = 0;
    virtual std::int64_t insert_file(std::int64_t quarantine_id, qm::QEntry const& entry) = 0;
    virtual void delete_file(std::int64_t file_id) = 0;
    // 0 when there is no such row.
    virtual std::int64_t find_file_id(std::int64_t quarantine_id, std::string const& entry_id) = 0;
    virtual bool read_file(std::int64_t file_id, qm::QEntry& entry, std::int64_t& quarantine_id,
                           std::string& qdir) = 0;
    // "<qdir>/<entry id>.d2", empty when there is no such row.
    virtual std::string data_file_path(std::int64_t file_id) = 0;
    // The row is the network-storage monitor's (director APP_LORVIK).
    virtual bool is_lorvik_file(std::int64_t file_id) = 0;
    // Entry id to file id over every row of the directory `stat` names (its
    // dev and ino); the first row of an id found twice is kept.
    virtual std::map<std::string, std::int64_t> list_files(qm::FileStat const& stat) = 0;

    virtual void set_trace(bool on) = 0;
    // This opening created the tables.
    virtual bool is_new() = 0;
};
