#pragma once
// Whether this process's pre-execution gate client holds its connection to
// the minifilter port.

#include <atomic>

namespace velk {

// Process-wide, false at start. The gate client sets it true when it
// connects to the port and false when connecting fails or the connection
// ends; everyone else only reads it.
std::atomic<bool>& gate_port_connected();

}  // namespace velk
