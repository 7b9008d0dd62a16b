// The adapters' fixed data and the adapter start step.
#include <gtest/gtest.h>

#include "vantrel/sense/adapters.h"
#include "vantrel/sense/status.h"

namespace velk::sense {
namespace {

// Runs every fixed adapter row through the checklist and the start step, comparing gate, truth and
// item count with a table. The expected values hold for a Windows build, as the host=windows text
// below shows.
TEST(Adapters, StartedSessionsOfThisBuild) {
  struct Want {
    AdapterId id;
    SessionGate gate;
    CapabilityTruth truth;
    std::size_t items;
    CapabilityTruth overall;
  };
  const Want wants[] = {
      {AdapterId::WindowsEtw, SessionGate::FfiNotWired, CapabilityTruth::NotImplemented, 4,
       CapabilityTruth::NotImplemented},
      {AdapterId::WindowsAmsi, SessionGate::FfiNotWired, CapabilityTruth::NotImplemented, 4,
       CapabilityTruth::NotImplemented},
      {AdapterId::WindowsWfp, SessionGate::PrivilegeRequired, CapabilityTruth::PrivilegeRequired, 5,
       CapabilityTruth::PrivilegeRequired},
      {AdapterId::MacosEndpointSecurity, SessionGate::PlatformRestricted, CapabilityTruth::PlatformRestricted, 5,
       CapabilityTruth::PlatformRestricted},
      {AdapterId::MacosNetworkExtension, SessionGate::PlatformRestricted, CapabilityTruth::PlatformRestricted, 5,
       CapabilityTruth::PlatformRestricted},
  };
  for (const Want& w : wants) {
    const ReadinessChecklist c = readiness_checklist(w.id);
    EXPECT_EQ(c.items.size(), w.items) << adapter_word(w.id);
    EXPECT_EQ(c.overallTruth, w.overall);
    EXPECT_TRUE(c.blocksSubscribe);
    auto [s, e] = adapter_start_step(adapter_truth_row(w.id));
    EXPECT_EQ(s.gate, w.gate) << adapter_word(w.id);
    // Holds for the FfiNotWired rows as well: their gate is closed from the outset, so they never
    // reach the skeleton branch that ends in Failed.
    EXPECT_EQ(s.state, SessionState::GateBlocked);
    EXPECT_EQ(s.row.truth, w.truth);
    EXPECT_TRUE(s.subscribeAttempted);
    // A first attempt from a fresh session: the retry count goes from 0 to 1 and the empty backoff
    // becomes 250.
    EXPECT_EQ(s.retryCount, 1u);
    EXPECT_EQ(s.backoffMs, 250u);
    // The step reads the real clock, so only a lower bound can be checked: the current time plus
    // the 250 ms backoff.
    EXPECT_GE(s.nextRetryUnixMs, 250u);
    EXPECT_EQ(e.origin, adapter_origin(w.id));
    EXPECT_EQ(e.kind(), SenseKind::SensorDegraded);
    ASSERT_EQ(e.reasons.size(), 2u);
    // Order matters here: the gate's word is inserted in front of the reason left by scoring.
    EXPECT_EQ(e.reasons[0], reason_word(gate_reason_code(w.gate)));
    EXPECT_EQ(e.reasons[1], "sensor_degraded_no_score");
    EXPECT_EQ(std::get<SensorDegraded>(e.payload).text,
              std::string(reason_word(gate_reason_code(w.gate))) + "|" + s.blockReason);
  }
  auto [etw, event] = adapter_start_step(adapter_truth_row(AdapterId::WindowsEtw));
  // Pins the full text for one adapter, including the readiness suffix that the start step appends
  // to the session's own reason.
  EXPECT_EQ(etw.blockReason,
            "gate=FFI_NOT_WIRED truth=NOT_IMPLEMENTED host=windows detail=ETW provider subscribe FFI not wired; "
            "privilege gate reserved | readiness_truth=NOT_IMPLEMENTED readiness_items=4");
}

// Items are checked by index, so inserting or reordering checklist entries breaks this test even
// if their contents stay the same.
TEST(Adapters, ChecklistItemsAndHints) {
  const ReadinessChecklist wfp = readiness_checklist(AdapterId::WindowsWfp);
  EXPECT_EQ(wfp.items[1].code, "elevation_required");
  EXPECT_EQ(wfp.items[1].status, ReadinessStatus::Blocked);
  EXPECT_EQ(wfp.items[1].detail,
            "elevation_ffi_not_wired (TokenElevation query not wired; WFP stays PRIVILEGE_REQUIRED by policy)");
  EXPECT_EQ(wfp.items[3].status, ReadinessStatus::Fail);
  const ReadinessChecklist es = readiness_checklist(AdapterId::MacosEndpointSecurity);
  EXPECT_EQ(es.items[0].status, ReadinessStatus::Blocked);
  EXPECT_EQ(es.items[1].code, "entitlement_es_client");
  // The entitlement item does not apply on a Windows host, whereas the item before it is Blocked.
  EXPECT_EQ(es.items[1].status, ReadinessStatus::NotApplicable);
  EXPECT_EQ(es.items[1].detail,
            "entitlement_host_not_macos key=com.apple.developer.endpoint-security.client (macOS entitlement probe N/A "
            "on host=windows key=com.apple.developer.endpoint-security.client)");
  EXPECT_EQ(es.items[3].status, ReadinessStatus::NotApplicable);
  // A key that is not one of the known ones still yields a hint, with a placeholder in
  // requiredFor.
  EXPECT_EQ(entitlement_hint("com.example.other").requiredFor, std::vector<std::string>{"macos_unknown_entitlement"});
  EXPECT_EQ(entitlement_hint(kNetworkExtensionKey).requiredFor,
            std::vector<std::string>{"macos_network_extension"});
}

// Covers hand-made rows that the fixed table lacks: one that opens the gate, and one that already
// says Available.
TEST(Adapters, SkeletonAndAvailableRowsNeverClaimAvailable) {
  // DegradedAvailable is used because adapter_session maps it to OpenForSkeleton, the only gate
  // that leads into the skeleton branch.
  const AdapterTruthRow skeleton{.detail = "x", .id = AdapterId::WindowsAmsi, .truth = CapabilityTruth::DegradedAvailable};
  const AdapterSession initial = adapter_session(skeleton);
  EXPECT_EQ(initial.state, SessionState::Probing);
  EXPECT_EQ(initial.gate, SessionGate::OpenForSkeleton);
  EXPECT_EQ(initial.blockReason,
            "gate=OPEN_FOR_SKELETON truth=DEGRADED_AVAILABLE host=windows \xE2\x80\x94 skeleton only; FFI not wired");
  auto [started, event] = adapter_start_step(skeleton);
  EXPECT_EQ(started.state, SessionState::Failed);
  EXPECT_EQ(started.gate, SessionGate::FfiNotWired);
  EXPECT_EQ(started.row.truth, CapabilityTruth::NotImplemented);
  EXPECT_EQ(started.row.detail, "windows_amsi \xE2\x80\x94 subscribe skeleton reached; native FFI not wired on windows");
  // rfind with position 0 returns 0 only if the text starts with the given prefix, so the item
  // count after it is left unchecked.
  EXPECT_EQ(started.blockReason.rfind("subscribe_skeleton id=windows_amsi gate=FFI_NOT_WIRED truth=NOT_IMPLEMENTED "
                                      "\xE2\x80\x94 refusing AVAILABLE claim | readiness_truth=DEGRADED_AVAILABLE",
                                      0),
            0u);

  const AdapterTruthRow available{.detail = "y", .id = AdapterId::WindowsEtw, .truth = CapabilityTruth::Available};
  EXPECT_EQ(readiness_checklist(available).overallTruth, CapabilityTruth::NotImplemented);
  EXPECT_EQ(readiness_checklist(available).items[2].detail, "refusing AVAILABLE claim");
  // The start step must lower the truth on its own, independently of the checklist checked above.
  auto [s, e] = adapter_start_step(available);
  EXPECT_EQ(s.row.truth, CapabilityTruth::NotImplemented);
  EXPECT_EQ(s.gate, SessionGate::FfiNotWired);
  // A plane that was never started, holding just this row, so the downgrade seen below can come
  // only from building the evidence.
  SensorPlane plane;
  plane.adapters = {available};
  const ValidationEvidence ev = plane_validation_evidence(plane);
  EXPECT_EQ(ev.capabilityMatrix[0].truth, CapabilityTruth::NotImplemented);
}

}  // namespace
}  // namespace velk::sense
