// The run of a scan task that `scan` starts: the subscription to its scan
// information, the task on a link of its own, the lines of its files and,
// with --act, the operations asked for on its threats within the daemon's
// bounds, until the task has ended and every operation is answered.
#pragma once

#include <cstdint>
#include <memory>

#include "pellax_client_ipc.pb.h"
#include "session.h"

// Starts the run of `start` (a START_SCAN_REQUEST); `act`: the operation
// for every threat, 0 for none. What it returns lives as long as the run.
std::shared_ptr<void> px_start_scan_run(session_t& session, px::ClientMessage start, std::uint32_t progress_ms,
                                        int act);

// SUBSCRIBE_TO_SCAN_INFO for every report (clean, errors, threats), with
// progress every `progress_ms` (0: none).
px::ClientMessage px_scan_info_subscription(std::uint32_t progress_ms);

// A line per report of `info`.
void px_print_scan_reports(session_t& session, px::ScanInfo const& info);
