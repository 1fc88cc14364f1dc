// Whether a path lies in a quarantine directory (a quarantine entry's data
// file). No quarantine directories exist yet, so no path does.
#pragma once

#include <string>

bool px_is_quarantine_path(std::string const& path);
