// The plane's full status and validation evidence, the lifecycle commands
// (start, stop, enter blind, degraded poll switch), the platform-validation
// runner stubs and the evidence export digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/sense/plane.h"
#include "velk/base/result.h"

namespace velk::sense {

// The fields of an AdapterSession that a status shows.
struct SessionView {
  std::string blockReason;
  std::uint64_t backoffMs = 0;
  std::uint64_t nextRetryUnixMs = 0;
  std::uint32_t retryCount = 0;
  bool subscribeAttempted = false;
  AdapterId id = AdapterId::WindowsEtw;
  SessionGate gate = SessionGate::FfiNotWired;
  SessionState state = SessionState::GateBlocked;
  CapabilityTruth truth = CapabilityTruth::NotImplemented;
};

inline constexpr std::string_view kValidationEvidenceSchema = "cvg13.nsp.validation_evidence.v1";

struct ValidationEvidence {
  std::vector<AdapterTruthRow> capabilityMatrix;
  ElevationHint elevation;
  std::vector<EntitlementHint> entitlements;
  std::vector<ReadinessChecklist> readiness;
  std::vector<SessionView> sessions;
  std::vector<std::string> degradedReasonCodes;
  QueueStats queue;
  std::string schema{kValidationEvidenceSchema};
  std::string hostPlatform{kHostPlatform};
  std::uint64_t capturedAtUnixMs = 0;
  EnqueueLatency enqueueLatency;
  DropPolicy dropPolicy = DropPolicy::DropIncoming;
  bool claimsAvailable = false;
  bool advisoryOnly = true;
  bool autonomousContainment = false;
  Lifecycle lifecycle = Lifecycle::Stopped;
};

struct PlaneStatus {
  std::vector<AdapterTruthRow> adapters;
  std::vector<SessionView> sessions;
  std::vector<ReadinessChecklist> readiness;
  std::vector<std::string> degradedReasonCodes;
  ElevationHint elevationHint;
  std::vector<EntitlementHint> entitlementHints;
  ValidationEvidence validationEvidence;
  std::vector<Transition> healthHistory;
  std::vector<PressureSample> pressureHistory;
  std::optional<std::string> lastError;
  std::optional<Transition> lastTransition;
  QueueStats queue;
  std::uint64_t transitionCount = 0;
  OriginAttribution originAttribution;
  bool advisoryOnly = true;
  bool autonomousContainment = false;
  bool degradedEnabled = true;
  Lifecycle lifecycle = Lifecycle::Stopped;
};

// The caller holds the engine lock.
PlaneStatus plane_status(const SensorPlane& plane);
ValidationEvidence plane_validation_evidence(const SensorPlane& plane);
std::string write_plane_status_json(const PlaneStatus& status);
velk::Result<std::string> native_sensor_plane_status_snapshot();

// The adapter start step: the started session and its SensorDegraded event.
std::pair<AdapterSession, SenseEvent> adapter_start_step(const AdapterTruthRow& row);

// The lifecycle operations on a locked engine state; each appends its
// telemetry line and returns the status built under the lock.
PlaneStatus start_locked(engine::EngineState& state);
PlaneStatus stop_locked(engine::EngineState& state);
PlaneStatus enter_blind_locked(engine::EngineState& state);
void set_degraded_enabled_locked(engine::EngineState& state, bool enabled);

// The commands: each answers the status JSON.
velk::Result<std::string> native_sensor_plane_status();
velk::Result<std::string> native_sensor_plane_start();
velk::Result<std::string> native_sensor_plane_stop();
velk::Result<std::string> native_sensor_plane_enter_blind();
velk::Result<std::string> native_sensor_plane_set_degraded_enabled(bool enabled);

// Platform-validation runner stubs.
enum class RunnerHost : std::uint8_t { Windows, Macos, Linux };
std::string_view runner_host_word(RunnerHost h);
// The platform this program reports as its own.
inline constexpr RunnerHost kBuildRunnerHost = RunnerHost::Windows;

struct RunnerStub {
  ValidationEvidence evidence;
  std::string schema;
  std::string hostPlatform;
  std::string note;
  bool activeOnThisBinary = false;
  bool claimsAvailable = false;
  bool stubOnly = true;
  RunnerHost runnerHost = RunnerHost::Windows;
};

std::vector<RunnerStub> build_runner_stubs(const SensorPlane& plane, const std::vector<RunnerHost>& hosts);
std::string validation_evidence_json(const ValidationEvidence& e);
std::string platform_validation_json(const std::vector<RunnerStub>& stubs);
// The fourteen canonical lines joined with "\n".
std::string evidence_export_text(const ValidationEvidence& e, const std::vector<RunnerStub>& stubs);
std::string evidence_export_digest_json(const ValidationEvidence& e, const std::vector<RunnerStub>& stubs);

velk::Result<std::string> native_sensor_plane_validation_evidence();
velk::Result<std::string> native_sensor_plane_platform_validation();
velk::Result<std::string> native_sensor_plane_evidence_export_digest();

}  // namespace velk::sense
