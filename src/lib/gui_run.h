#pragma once
// The seam between the program entry and the window application.

namespace velk {

// Starts the window application (reading selftest_request() for test mode).
// Returns only when this start was a second instance; on every other path it
// ends the process itself.
void gui_run();

}  // namespace velk
