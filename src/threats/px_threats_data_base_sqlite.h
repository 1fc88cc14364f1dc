// The threats database in one SQLite file. See the top of its source file for
// the tables, the schema version and the migration rule.
//
// Built on the opener's worker (the constructor does the whole opening), then
// used by the threats store's worker alone, which owns the connection from
// then on; no locks. Destroyed, statements first, on whichever thread
// releases it last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "threats/px_threats_data_base.h"

class px_threats_data_base_sqlite_t : public px_threats_data_base_t
{
public:
    // Opens `file_name`: checks, version, migration and purge in one
    // transaction. A new file that replaces `replaced` (not empty) starts its
    // ids above those of `replaced`, or above 2^40 when it cannot be read.
    // Throws px_db_error_t (broken() for a file to pass over) or another
    // std::exception; nothing stays open then.
    px_threats_data_base_sqlite_t(std::string const& file_name, int journal_mode, int synchronous, bool trace,
                                  std::string const& replaced = std::string());
    ~px_threats_data_base_sqlite_t() override;

    void begin() override;
    void commit() override;
    void rollback() override;
    std::int64_t max_history_id() override;
    std::shared_ptr<px_threat_t> select_threat(std::int64_t threat_id) override;
    std::int64_t store(std::shared_ptr<px_threat_t> const& threat) override;
    void set_trace(bool on) override;

    // The log prefix of this database's lines.
    static char const* const log_prefix;
    // Ids of a new file whose predecessor cannot be read start above this.
    static constexpr std::int64_t unreadable_id_floor = std::int64_t(1) << 40;

private:
    class impl_t;
    std::unique_ptr<impl_t> impl_;
};
