// Scan answers and scan information of the daemon as lines a person reads:
// a task's state, each report with its path and threat, progress, the final
// status.
#pragma once

#include <string>
#include <vector>

#include "pellax_client_ipc.pb.h"

// The lines of one message; empty for a message that is not about scans.
std::vector<std::string> px_readable_scan_lines(px::ServerMessage const& message);
// The lines of one record of scan information.
std::vector<std::string> px_readable_scan_info(px::ScanInfo const& info);
