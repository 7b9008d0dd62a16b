// The fleet status record: the agent, host isolation, the local policy, the
// alerts and the size of the device inventory, read without changing any.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fleet/agent/fleet_agent.h"
#include "fleet/remediation/remediation_state.h"
#include "velk/base/json/codec.h"

namespace velk::fleet {

inline constexpr std::string_view kFleetStatusNote =
    "MUST-4: FleetAgentClient disabled by default; never auto-connect on app start; start only via explicit "
    "fleet_agent_start.";

// Plain numbers: the two thresholds by value, the two lists by their length. A group whose lock
// fails keeps its zeros, so 0 can mean unread as well as empty.
struct FleetPolicyCounts {
  std::uint64_t docWriteThreshold = 0;
  std::uint64_t ransomExtThreshold = 0;
  std::uint64_t protectedRoots = 0;
  std::uint64_t allowlist = 0;
};

struct FleetStatus {
  FleetAgentStatus agent;
  // The word for the isolation state; a state that cannot be read also gives "unavailable".
  std::string isolation;
  std::vector<std::string> plannedIsolateRules;
  FleetPolicyCounts policy;
  std::vector<FleetAlert> alerts;
  std::uint64_t inventoryDevices = 0;
  std::string must4Note;
};

// Takes a mutable state because reading it means locking it. io_velocity is released before
// folder_guard is taken, so the two are not held together here.
FleetStatus fleet_get_status(FleetRemediationState& state);

}  // namespace velk::fleet

template <>
struct velk::json::RecordShape<velk::fleet::FleetPolicyCounts> {
  using P = velk::fleet::FleetPolicyCounts;
  static constexpr std::string_view name = "FleetPolicyCounts";
  static constexpr auto fields =
      std::tuple{field("docWriteThreshold", &P::docWriteThreshold), field("ransomExtThreshold", &P::ransomExtThreshold),
                 field("protectedRoots", &P::protectedRoots), field("allowlist", &P::allowlist)};
};

template <>
struct velk::json::RecordShape<velk::fleet::FleetStatus> {
  using S = velk::fleet::FleetStatus;
  static constexpr std::string_view name = "FleetStatus";
  // The quoted names are the keys in the JSON: renaming a member leaves them alone, while changing
  // a string changes what readers of the record see.
  static constexpr auto fields =
      std::tuple{field("agent", &S::agent),   field("isolation", &S::isolation),
                 field("plannedIsolateRules", &S::plannedIsolateRules), field("policy", &S::policy),
                 field("alerts", &S::alerts), field("inventoryDevices", &S::inventoryDevices),
                 field("must4Note", &S::must4Note)};
};
