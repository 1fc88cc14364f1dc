// One threat: an infected file (or boot record) as the scanning engine
// reported it, and the ordered history of what happened to it.
//
// Shared as std::shared_ptr<px_threat_t> between the event-loop thread and
// the database and quarantine workers, but used by one thread at a time: the
// owner hands it to a worker and takes it back through a completion on the
// event loop. All fields are public data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "error.pb.h"
#include "file.pb.h"
#include "remote_user.pb.h"
#include "scan_report.pb.h"

// History event codes.
enum class px_threat_event_t : std::int32_t
{
    detected = 1,
    cured = 2,
    quarantined = 3,
    deleted = 4,
    ignored = 5,
    repeat = 6,  // a stored, neutralised threat was met again
};

struct nb_event_t
{
    explicit nb_event_t(std::int32_t code);

    // Fills `error` with the code's qm::ErrorCode and message.
    void set_error(boost::system::error_code const& ec);

    std::int64_t history_id = 0;  // 0 until stored
    std::int32_t event;
    std::int32_t origin = qm::APP_GENERIC;
    std::int32_t origin_pid = -1;
    std::int64_t moment;  // seconds since the epoch
    qm::ScanReport report;
    qm::Error error;
    bool neutralized = false;
};

class px_threat_t
{
public:
    px_threat_t(std::int64_t threat_id, std::int64_t moment, qm::ScanReport&& report, qm::FileStat&& stat);
    px_threat_t(std::int64_t threat_id, std::int64_t moment, std::uint64_t dev, std::uint64_t ino,
                qm::ScanReport const& report);
    px_threat_t(std::int64_t threat_id, std::int64_t moment, std::uint64_t dev, std::uint64_t ino,
                qm::ScanReport&& report);

    // Appends an event with the defaults of nb_event_t; the caller fills in
    // origin, pid, report, error and neutralized.
    nb_event_t& add_event(std::int32_t code);
    // The newest new_path of the history, else the detection path.
    std::string current_path() const;
    bool path_changed() const;
    // A copy of the newest complete report of the history, else empty.
    qm::ScanReport latest_event_report() const;

    // 0: not stored, from a flow; negative: a client's temporary id; positive:
    // the stored threat_id.
    std::int64_t threat_id;
    std::int64_t moment;
    std::string owner_user;
    std::string sha1;    // raw, 20 bytes, or empty
    std::string sha256;  // raw, 32 bytes, or empty
    std::uint32_t director = qm::APP_GENERIC;
    bool has_task = false;
    std::uint32_t task_id = 0;
    qm::ScanReport report;  // object: the detection path
    qm::FileStat stat;
    qm::RemoteUser remote_user;
    std::vector<nb_event_t> history;  // oldest first
};
