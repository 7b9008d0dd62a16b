/*
 * Gives a fixed account of which sensor adapters can be used, and turns it into words, sessions
 * and readiness checklists. adapter_truth_row is the starting point: its row feeds
 * adapter_session, which derives a gate and a state from the truth, and readiness_checklist, which
 * sets out the same situation item by item. The elevation and entitlement hints are constants that
 * reach the checklist through readiness_of_hint. The functions here keep no state and ask the
 * operating system nothing, so equal arguments give equal results.
 */
#include "vantrel/sense/adapters.h"

#include "vantrel/sense/plane.h"

namespace velk::sense {

std::string_view adapter_word(AdapterId id) {
  switch (id) {
    case AdapterId::WindowsEtw: return "windows_etw";
    case AdapterId::WindowsAmsi: return "windows_amsi";
    case AdapterId::WindowsWfp: return "windows_wfp";
    case AdapterId::MacosEndpointSecurity: return "macos_endpoint_security";
    case AdapterId::MacosNetworkExtension: return "macos_network_extension";
  }
  // Reached only when id holds a value outside the enumerators, for instance after a cast. The
  // switches have no default, so a compiler can warn when a new enumerator lacks a case.
  return "windows_etw";
}

std::string_view truth_word(CapabilityTruth t) {
  switch (t) {
    case CapabilityTruth::Available: return "AVAILABLE";
    case CapabilityTruth::EntitlementRequired: return "ENTITLEMENT_REQUIRED";
    case CapabilityTruth::PrivilegeRequired: return "PRIVILEGE_REQUIRED";
    case CapabilityTruth::PlatformRestricted: return "PLATFORM_RESTRICTED";
    case CapabilityTruth::DegradedAvailable: return "DEGRADED_AVAILABLE";
    case CapabilityTruth::NotImplemented: return "NOT_IMPLEMENTED";
  }
  // An unexpected value falls back to a word that claims no capability.
  return "NOT_IMPLEMENTED";
}

std::string_view gate_word(SessionGate g) {
  switch (g) {
    case SessionGate::OpenForSkeleton: return "OPEN_FOR_SKELETON";
    case SessionGate::PlatformRestricted: return "PLATFORM_RESTRICTED";
    case SessionGate::PrivilegeRequired: return "PRIVILEGE_REQUIRED";
    case SessionGate::EntitlementRequired: return "ENTITLEMENT_REQUIRED";
    case SessionGate::FfiNotWired: return "FFI_NOT_WIRED";
  }
  // Falls back to a closed gate, so an unexpected value does not read as open.
  return "FFI_NOT_WIRED";
}

std::string_view session_state_word(SessionState s) {
  switch (s) {
    case SessionState::Idle: return "idle";
    case SessionState::Probing: return "probing";
    case SessionState::GateBlocked: return "gate_blocked";
    case SessionState::SubscribeSkeleton: return "subscribe_skeleton";
    case SessionState::Failed: return "failed";
    case SessionState::Closed: return "closed";
  }
  return "idle";
}

std::string_view hint_status_word(HintStatus s) {
  switch (s) {
    case HintStatus::Unknown: return "UNKNOWN";
    case HintStatus::NotApplicable: return "NOT_APPLICABLE";
    case HintStatus::RequiredByPolicy: return "REQUIRED_BY_POLICY";
    case HintStatus::ConfirmedPresent: return "CONFIRMED_PRESENT";
    case HintStatus::ConfirmedAbsent: return "CONFIRMED_ABSENT";
  }
  return "UNKNOWN";
}

std::string_view readiness_status_word(ReadinessStatus s) {
  switch (s) {
    case ReadinessStatus::Pass: return "pass";
    case ReadinessStatus::Fail: return "fail";
    case ReadinessStatus::Unknown: return "unknown";
    case ReadinessStatus::NotApplicable: return "not_applicable";
    case ReadinessStatus::Blocked: return "blocked";
  }
  return "unknown";
}

// Only a confirmed presence passes. Not knowing and being required by policy both count as
// Blocked, while Fail is kept for a confirmed absence.
ReadinessStatus readiness_of_hint(HintStatus s) {
  switch (s) {
    case HintStatus::Unknown: return ReadinessStatus::Blocked;
    case HintStatus::NotApplicable: return ReadinessStatus::NotApplicable;
    case HintStatus::RequiredByPolicy: return ReadinessStatus::Blocked;
    case HintStatus::ConfirmedPresent: return ReadinessStatus::Pass;
    case HintStatus::ConfirmedAbsent: return ReadinessStatus::Fail;
  }
  // Blocked rather than NotApplicable, so that a value outside the enumeration still holds
  // readiness back.
  return ReadinessStatus::Blocked;
}

// Each row is a constant chosen by id alone. The id is copied into the row because adapter_session
// and readiness_checklist receive only the row.
AdapterTruthRow adapter_truth_row(AdapterId id) {
  switch (id) {
    case AdapterId::WindowsEtw:
      return {.detail = "ETW provider subscribe FFI not wired; privilege gate reserved", .id = id,
              .truth = CapabilityTruth::NotImplemented};
    case AdapterId::WindowsAmsi:
      return {.detail = "AMSI scan/notify FFI not wired", .id = id, .truth = CapabilityTruth::NotImplemented};
    case AdapterId::WindowsWfp:
      return {.detail = "WFP callout requires elevation; native subscribe not wired", .id = id,
              .truth = CapabilityTruth::PrivilegeRequired};
    case AdapterId::MacosEndpointSecurity:
      return {.detail = "macOS EndpointSecurity unavailable on this host OS", .id = id,
              .truth = CapabilityTruth::PlatformRestricted};
    case AdapterId::MacosNetworkExtension:
      return {.detail = "macOS NetworkExtension unavailable on this host OS", .id = id,
              .truth = CapabilityTruth::PlatformRestricted};
  }
  return {.detail = "", .id = id, .truth = CapabilityTruth::NotImplemented};
}

// The truth picks the gate, and the gate decides the state. A WindowsWfp row has
// PrivilegeRequired, so the gate is PrivilegeRequired, the state is GateBlocked, and blockReason
// starts with "gate=PRIVILEGE_REQUIRED truth=PRIVILEGE_REQUIRED host=" and ends with the row's
// detail.
AdapterSession adapter_session(const AdapterTruthRow& row) {
  AdapterSession s;
  s.row = row;
  s.id = row.id;
  // A new session has tried nothing yet, so the retry fields start at zero.
  s.backoffMs = 0;
  s.nextRetryUnixMs = 0;
  s.retryCount = 0;
  s.subscribeAttempted = false;
  bool skeleton = false;
  switch (row.truth) {
    case CapabilityTruth::EntitlementRequired: s.gate = SessionGate::EntitlementRequired; break;
    case CapabilityTruth::PrivilegeRequired: s.gate = SessionGate::PrivilegeRequired; break;
    case CapabilityTruth::PlatformRestricted: s.gate = SessionGate::PlatformRestricted; break;
    // The one truth that opens the gate. It leads to Probing instead of GateBlocked, and the
    // reason then leaves out the row's detail.
    case CapabilityTruth::DegradedAvailable:
      s.gate = SessionGate::OpenForSkeleton;
      skeleton = true;
      break;
    // A row that claims Available is still held at FfiNotWired, just like one that is not
    // implemented.
    case CapabilityTruth::Available:
    case CapabilityTruth::NotImplemented: s.gate = SessionGate::FfiNotWired; break;
  }
  // Must come after the switch, since the text quotes the gate chosen there.
  std::string reason = "gate=" + std::string(gate_word(s.gate)) + " truth=" + std::string(truth_word(row.truth)) +
                       " host=" + std::string(kHostPlatform);
  if (skeleton) {
    s.state = SessionState::Probing;
    // The three escapes are the UTF-8 bytes of an em dash. A hex escape takes in every hex digit
    // that follows it, so the space after \x94 is needed to end it.
    reason += " \xE2\x80\x94 skeleton only; FFI not wired";
  } else {
    s.state = SessionState::GateBlocked;
    reason += " detail=" + row.detail;
  }
  s.blockReason = std::move(reason);
  return s;
}

ElevationHint elevation_hint() {
  return {.requiredFor = {"windows_wfp"},
          .detail = "TokenElevation query not wired; WFP stays PRIVILEGE_REQUIRED by policy",
          .reasonCode = "elevation_ffi_not_wired",
          .elevated = TriState::Unknown,
          .status = HintStatus::Unknown};
}

// An unrecognised key still yields a hint, with "macos_unknown_entitlement" as the requirement.
// The status is NotApplicable for every key.
EntitlementHint entitlement_hint(std::string_view key) {
  std::string required = "macos_unknown_entitlement";
  if (key == kEndpointSecurityKey) required = "macos_endpoint_security";
  if (key == kNetworkExtensionKey) required = "macos_network_extension";
  return {.requiredFor = {required},
          .detail = "macOS entitlement probe N/A on host=" + std::string(kHostPlatform) + " key=" + std::string(key),
          .key = std::string(key),
          .reasonCode = "entitlement_host_not_macos",
          .present = TriState::Unknown,
          .status = HintStatus::NotApplicable};
}

namespace {

// Folds a hint into one checklist item. The hint's NotApplicable status stays NotApplicable
// through readiness_of_hint, so this item neither passes nor blocks.
ReadinessItem entitlement_item(std::string code, std::string_view key) {
  const EntitlementHint h = entitlement_hint(key);
  return {.detail = h.reasonCode + " key=" + h.key + " (" + h.detail + ")", .code = std::move(code),
          .status = readiness_of_hint(h.status)};
}

}  // namespace

// Items are added in a fixed order: host match, the adapter's own gates, the FFI state, then the
// refused claim. ETW and AMSI get four items, the other adapters five. row.id selects the gate
// items, while row.truth selects the FFI text.
ReadinessChecklist readiness_checklist(const AdapterTruthRow& row) {
  ReadinessChecklist c;
  c.id = row.id;
  const bool windows = row.id == AdapterId::WindowsEtw || row.id == AdapterId::WindowsAmsi ||
                       row.id == AdapterId::WindowsWfp;
  if (windows) {
    c.items.push_back({.detail = "host is windows", .code = "host_os_match", .status = ReadinessStatus::Pass});
  } else {
    c.items.push_back({.detail = "host is not macos \xE2\x80\x94 PLATFORM_RESTRICTED", .code = "host_os_match",
                       .status = ReadinessStatus::Blocked});
  }
  switch (row.id) {
    case AdapterId::WindowsEtw:
    case AdapterId::WindowsAmsi:
      c.items.push_back({.detail = "ETW/AMSI primary gate is FFI wiring, not elevation",
                         .code = "privilege_not_primary_gate", .status = ReadinessStatus::Pass});
      break;
    case AdapterId::WindowsWfp: {
      const ElevationHint h = elevation_hint();
      // The hint's status is Unknown, which readiness_of_hint turns into Blocked.
      c.items.push_back({.detail = h.reasonCode + " (" + h.detail + ")", .code = "elevation_required",
                         .status = readiness_of_hint(h.status)});
      c.items.push_back({.detail = "WFP callout remains PRIVILEGE_REQUIRED by policy", .code = "policy_privilege_gate",
                         .status = ReadinessStatus::Blocked});
      break;
    }
    case AdapterId::MacosEndpointSecurity:
      c.items.push_back(entitlement_item("entitlement_es_client", kEndpointSecurityKey));
      c.items.push_back({.detail = "EndpointSecurity remains ENTITLEMENT_REQUIRED by policy",
                         .code = "policy_entitlement_gate", .status = ReadinessStatus::Blocked});
      break;
    case AdapterId::MacosNetworkExtension:
      c.items.push_back(entitlement_item("entitlement_network_extension", kNetworkExtensionKey));
      c.items.push_back({.detail = "NetworkExtension remains ENTITLEMENT_REQUIRED by policy",
                         .code = "policy_entitlement_gate", .status = ReadinessStatus::Blocked});
      break;
  }
  std::string ffi;
  switch (row.truth) {
    case CapabilityTruth::EntitlementRequired:
      ffi = "FFI not wired; entitlement gate primary \xE2\x80\x94 ENTITLEMENT_REQUIRED";
      break;
    case CapabilityTruth::PrivilegeRequired:
      ffi = "FFI not wired; privilege gate primary \xE2\x80\x94 PRIVILEGE_REQUIRED";
      break;
    case CapabilityTruth::PlatformRestricted: ffi = "FFI N/A on this host \xE2\x80\x94 PLATFORM_RESTRICTED"; break;
    case CapabilityTruth::NotImplemented: ffi = "native subscribe FFI not wired \xE2\x80\x94 NOT_IMPLEMENTED"; break;
    // Covers Available and DegradedAvailable, neither of which is accepted as proof of a wired
    // subscribe.
    default: ffi = "refusing AVAILABLE claim"; break;
  }
  // A restricted platform makes the question moot, so the item is NotApplicable; every other truth
  // gives Fail. It is never Pass.
  c.items.push_back({.detail = std::move(ffi), .code = "native_ffi_subscribe_wired",
                     .status = row.truth == CapabilityTruth::PlatformRestricted ? ReadinessStatus::NotApplicable
                                                                                 : ReadinessStatus::Fail});
  c.items.push_back({.detail = "checklist never promotes adapter to AVAILABLE without live permitted subscribe",
                     .code = "available_claim_refused", .status = ReadinessStatus::Pass});
  // Available is lowered to NotImplemented and other truths go through unchanged, so
  // PrivilegeRequired stays PrivilegeRequired.
  c.overallTruth = row.truth == CapabilityTruth::Available ? CapabilityTruth::NotImplemented : row.truth;
  // Holds for every row, whatever its truth.
  c.blocksSubscribe = true;
  return c;
}

}  // namespace velk::sense
