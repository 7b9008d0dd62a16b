// Host isolation through an isolation context: the four rule lines for the
// fleet console's address, taken through the context's executor only when it
// says it may apply them. The system's own executor refuses, so every
// isolation here ends in the honest refusal that still lists its lines.
#pragma once

#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "fleet/remediation/remediation_state.h"
#include "velk/base/json/codec.h"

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

// The removal lines, in order: the three rules deleted, the packet-filter
// table flushed. Line i removes what line i of isolation_rule_commands adds.
std::vector<std::string> remove_host_isolation();

// Plans the rule lines, takes the isolation exec lock for the whole sequence
// and asks the executor whether it may act. A refusing executor runs nothing
// and leaves the state unavailable; otherwise each line runs in order. The
// first failure stops, and the removal lines of the lines already applied
// run through the same executor, last first, so that a half-applied
// isolation never leaves this computer cut off from its fleet console. A
// poisoned exec lock leaves the state as it was; a poisoned state lock is
// skipped when the state is set.
IsolationOutcome apply_host_isolation(HostIsolationControl& control);

// The removal lines through the same lock and executor; only a complete
// removal sets the state (open).
IsolationOutcome lift_host_isolation(HostIsolationControl& control);

// The answer of both isolation commands.
struct IsolationActionResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;
  std::vector<std::string> rules;
};

IsolationActionResult isolation_action_result(const IsolationOutcome& outcome, std::string_view command);

// The two commands: refused without confirmation (nothing locked or run),
// else isolation or its removal on the process-wide context.
IsolationActionResult fleet_trigger_local_isolate(bool confirmed);
IsolationActionResult fleet_trigger_local_unisolate(bool confirmed);

}  // namespace velk::fleet

template <>
struct velk::json::RecordShape<velk::fleet::IsolationActionResult> {
  using R = velk::fleet::IsolationActionResult;
  static constexpr std::string_view name = "IsolationActionResult";
  static constexpr auto fields = std::tuple{field("ok", &R::ok), field("summary", &R::summary),
                                            field("detail", &R::detail), field("command", &R::command),
                                            field("rules", &R::rules)};
};
