// Host isolation through an isolation context: the four rule lines for the
// fleet console's address, taken through the context's executor only when it
// says it may apply them. The system's own executor refuses, so every
// isolation here ends in the honest refusal that still lists its lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fleet/remediation/remediation_state.h"

namespace velk::fleet {

inline constexpr std::string_view kIsolationNotAdmitted =
    "network isolation requires CAP_NET_ADMIN / admin helper \u2014 honest-absent (no fake isolate)";
inline constexpr std::string_view kIsolationPlatform = "windows";

struct IsolationOutcome {
  bool ok = false;
  std::string message;
  std::vector<std::string> rules;
  std::string platform;  // set on success only
};

// The three outbound firewall rules and the packet-filter line, in order.
std::vector<std::string> isolation_rule_commands(const IpSocketAddress& server);

// The pieces of a command line between runs of white space; quotes mean
// nothing.
std::vector<std::string> split_command_line(std::string_view line);

// Plans the rule lines, takes the isolation exec lock for the whole sequence
// and asks the executor whether it may act. A refusing executor runs nothing
// and leaves the state unavailable; otherwise each line runs in order and the
// first failure stops (lines already run stay). A poisoned exec lock leaves
// the state as it was; a poisoned state lock is skipped when the state is set.
IsolationOutcome apply_host_isolation(HostIsolationControl& control);

}  // namespace velk::fleet
