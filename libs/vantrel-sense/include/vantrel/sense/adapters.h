// The five native sensor adapters as fixed data: their truth rows, initial
// sessions, readiness checklists and the elevation and entitlement hints.
// Nothing here touches the operating system; the host is "windows".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sense {

enum class AdapterId : std::uint8_t { WindowsEtw, WindowsAmsi, WindowsWfp, MacosEndpointSecurity, MacosNetworkExtension };
// The size is written out, so a new adapter needs both a larger count and its own entry here.
// Raising the count alone still compiles, and the spare slot becomes value zero, a second
// WindowsEtw.
inline constexpr std::array<AdapterId, 5> kAdapters = {AdapterId::WindowsEtw, AdapterId::WindowsAmsi,
                                                       AdapterId::WindowsWfp, AdapterId::MacosEndpointSecurity,
                                                       AdapterId::MacosNetworkExtension};
std::string_view adapter_word(AdapterId id);

enum class CapabilityTruth : std::uint8_t {
  Available,
  EntitlementRequired,
  PrivilegeRequired,
  PlatformRestricted,
  DegradedAvailable,
  NotImplemented,
};
std::string_view truth_word(CapabilityTruth t);

enum class SessionGate : std::uint8_t { OpenForSkeleton, PlatformRestricted, PrivilegeRequired, EntitlementRequired, FfiNotWired };
std::string_view gate_word(SessionGate g);

enum class SessionState : std::uint8_t { Idle, Probing, GateBlocked, SubscribeSkeleton, Failed, Closed };
std::string_view session_state_word(SessionState s);

enum class HintStatus : std::uint8_t { Unknown, NotApplicable, RequiredByPolicy, ConfirmedPresent, ConfirmedAbsent };
std::string_view hint_status_word(HintStatus s);

enum class ReadinessStatus : std::uint8_t { Pass, Fail, Unknown, NotApplicable, Blocked };
std::string_view readiness_status_word(ReadinessStatus s);
ReadinessStatus readiness_of_hint(HintStatus s);

// false, true or unknown.
enum class TriState : std::uint8_t { False, True, Unknown };

// A default row names WindowsEtw but says NotImplemented, so a row nobody filled in claims no
// capability.
struct AdapterTruthRow {
  std::string detail;
  AdapterId id = AdapterId::WindowsEtw;
  CapabilityTruth truth = CapabilityTruth::NotImplemented;
};

// The adapter id is held twice, here and in "row", and nothing in the struct ties the two
// together; code that changes one must change the other. The defaults describe a blocked session
// that has not tried to subscribe.
struct AdapterSession {
  AdapterTruthRow row;
  std::string blockReason;
  std::uint64_t backoffMs = 0;
  // A point in Unix time, whereas "backoffMs" is a length of time; both are in milliseconds.
  std::uint64_t nextRetryUnixMs = 0;
  std::uint32_t retryCount = 0;
  bool subscribeAttempted = false;
  AdapterId id = AdapterId::WindowsEtw;
  SessionGate gate = SessionGate::FfiNotWired;
  SessionState state = SessionState::GateBlocked;
};

struct ReadinessItem {
  std::string detail;
  std::string code;
  ReadinessStatus status = ReadinessStatus::Unknown;
};

struct ReadinessChecklist {
  std::vector<ReadinessItem> items;
  // Starts as true, so a checklist with no items yet blocks subscribing until code clears the
  // flag.
  bool blocksSubscribe = true;
  AdapterId id = AdapterId::WindowsEtw;
  CapabilityTruth overallTruth = CapabilityTruth::NotImplemented;
};

struct ElevationHint {
  std::vector<std::string> requiredFor;
  std::string detail;
  std::string reasonCode;
  // Unknown is kept apart from False: not having found out is a different answer from not
  // elevated.
  TriState elevated = TriState::Unknown;
  HintStatus status = HintStatus::Unknown;
};

struct EntitlementHint {
  std::vector<std::string> requiredFor;
  std::string detail;
  std::string key;
  std::string reasonCode;
  TriState present = TriState::Unknown;
  // Starts as NotApplicable, unlike the Unknown of ElevationHint, while "present" still starts as
  // Unknown.
  HintStatus status = HintStatus::NotApplicable;
};

// Apple's entitlement keys, which must match letter for letter.
inline constexpr std::string_view kEndpointSecurityKey = "com.apple.developer.endpoint-security.client";
inline constexpr std::string_view kNetworkExtensionKey = "com.apple.developer.networking.networkextension";

AdapterTruthRow adapter_truth_row(AdapterId id);
// The initial session of a row (the row of `adapter_truth_row` for the
// one-argument form).
AdapterSession adapter_session(const AdapterTruthRow& row);
// Builds a fresh row for the id, so changes a caller made to a row of its own are not seen; pass
// that row to the other form instead. The temporary row lives until the call returns, and the
// session holds its row by value.
inline AdapterSession adapter_session(AdapterId id) { return adapter_session(adapter_truth_row(id)); }
ReadinessChecklist readiness_checklist(const AdapterTruthRow& row);
inline ReadinessChecklist readiness_checklist(AdapterId id) { return readiness_checklist(adapter_truth_row(id)); }
ElevationHint elevation_hint();
EntitlementHint entitlement_hint(std::string_view key);

}  // namespace velk::sense
