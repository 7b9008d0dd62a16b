#pragma once
// Removal of the current user's scan-mode data (schedule file and folder).

#include <string>

namespace velk {

// Deletes the scan-mode schedule (its earlier location <LocalAppData>/OSTEL
// and <LocalAppData>/VELK/scan-modes), removes the scan-modes folder when it
// is then empty, and returns one line that says what happened. Never fails.
std::string remove_scan_mode_data();

}  // namespace velk
