// The daemon's persistent record of threats, as the threats store sees it.
// Called only on the store's worker (or the opener's while opening), one call
// at a time.
//
// Throws px_db_error_t for database failures (broken() when the file is to be
// given up) and boost::system::system_error for a request that cannot be met
// (EC_RECORD_NOT_FOUND, EC_NOT_ABSOLUTE_PATH) with the file fine.
#pragma once

#include <cstdint>
#include <memory>

#include "threats/px_threat.h"

class px_threats_data_base_t
{
public:
    virtual ~px_threats_data_base_t() = default;

    // Nested transactions: the outermost is BEGIN IMMEDIATE ... COMMIT, the
    // inner ones savepoints.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // The largest history_id, 0 for an empty history.
    virtual std::int64_t max_history_id() = 0;
    // The threat with its history; empty when no such threat is stored, or
    // when it has been neutralised.
    virtual std::shared_ptr<px_threat_t> select_threat(std::int64_t threat_id) = 0;
    // Writes the threat (when new) and its events not stored yet, in a
    // savepoint of its own; returns the history_id of the last event handled,
    // 0 when none. Writes no id back into the threat.
    virtual std::int64_t store(std::shared_ptr<px_threat_t> const& threat) = 0;
    virtual void set_trace(bool on) = 0;
};
