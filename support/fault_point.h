// Fault points for crash tests: named steps of a multi-step change (a move
// into a vault, say) at which a test can make the process end on the spot,
// as a kill at that step would end it.
#pragma once

#include <string_view>

namespace velk {

// The exit status of a process ended at a fault point.
inline constexpr int kFaultPointExit = 86;

// When the environment variable VELK_FAULT_POINT names `point`, ends the
// process at once with kFaultPointExit (std::_Exit: no unwinding, no
// handlers, no buffered output flushed). Otherwise does nothing.
void fault_point(std::string_view point);

}  // namespace velk
