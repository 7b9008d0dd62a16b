// The resident's client of the pre-execution port: each program start that
// the minifilter driver holds back is answered allow or deny. The answer
// never quarantines, counts or queues anything.
#pragma once

#include <atomic>
#include <string_view>

#include "velk/preexec/protocol.h"

namespace velk {

inline constexpr const char* kPreExecGateThread = "velk-preexec-port";

// Process-wide: true while the gate holds its connection to the port.
std::atomic<bool>& preexec_gate_connected();

struct GateAnswer {
  preexec::Decision decision = preexec::Decision::Allow;
  bool protected_path = false;  // a protected operating-system path (flag bit 3)
  bool operator==(const GateAnswer&) const = default;
};

// The decision for one decoded path. An empty path, a protected operating-
// system path, a system or forbidden location and a path that is not an
// existing regular file run. Any other file runs only when it is known
// clean: a rule match denies; otherwise (also when the content scan could
// not judge it) the engine decides, and only its clean verdict allows.
// A decision made for a file is reused, for a few minutes, while the path,
// the file's content (SHA-256), the rule set and the version of the
// engine's definitions are the same; new rules or definitions make every
// earlier decision go.
GateAnswer decide_preexec(std::string_view path);

// Drops every reused decision.
void forget_preexec_decisions();

// The gate loop: connects to "\VelkPreExecPort" and answers every well-formed
// request until the port stops delivering. Returns at once, with the flag
// false, when the port cannot be reached. Malformed requests get no reply.
void run_preexec_gate();

}  // namespace velk
