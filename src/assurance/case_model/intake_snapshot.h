// One intake of a case's device: the snapshot the intake page builds from the
// diagnostic steps it ran, each step's outcome, and the requests of the
// commands that save an intake, set the cosmetic grade and start the
// refurbishment checklist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "assurance/case_model/case_json.h"
#include "assurance/case_model/case_words.h"
#include "assurance/case_model/device_case.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk::assurance {

// The outcome of one intake step. `status` is free text; only the exact words
// "ok" and "fail" count.
struct IntakeStepResult {
  std::string id;
  std::string label;
  std::string status;
  std::string summary;
  bool operator==(const IntakeStepResult&) const = default;
};

// The step ids the intake runner writes, in run order.
namespace intake_step {
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kVitals = "vitals";
inline constexpr std::string_view kBattery = "battery";
inline constexpr std::string_view kStorage = "storage";
inline constexpr std::string_view kSecurity = "security";
inline constexpr std::string_view kInventory = "inventory";
inline constexpr std::string_view kPeripherals = "peripherals";
inline constexpr std::string_view kThreats = "threats";
inline constexpr std::string_view kPersistence = "persistence";
}  // namespace intake_step

// A whole intake. The measured keys hold a value only when the step that
// measures them succeeded.
struct IntakeSnapshot {
  std::uint32_t schemaVersion = 1;
  std::string caseId;
  std::string mode;  // "quick", "deep", or "none" for the empty snapshot; not checked
  std::string startedAt;
  std::string finishedAt;
  std::vector<IntakeStepResult> steps;
  std::optional<std::uint32_t> postureScore;
  std::optional<std::string> postureVerdict;
  std::optional<std::string> batterySummary;
  std::optional<std::string> threatSummary;
  std::optional<std::string> vitalsSummary;
  std::optional<std::string> diskSummary;
  std::optional<std::string> identitySummary;
  std::optional<bool> batteryPresent;
  std::optional<double> batteryPercent;
  std::optional<double> batteryMaxCapacityPct;
  std::vector<std::string> diskSmartStatuses;  // "volume: status word", one a volume
  std::optional<std::uint32_t> threatHitCount;
  std::optional<std::uint32_t> persistenceElevatedCount;
  std::optional<double> vitalsMemUsedPct;
  std::optional<std::string> peripheralSummary;
  bool operator==(const IntakeSnapshot&) const = default;
};

// True when `steps` holds a step with exactly this id whose status is exactly
// "ok".
inline bool step_succeeded(const IntakeSnapshot& snapshot, std::string_view id) {
  for (const IntakeStepResult& s : snapshot.steps) {
    if (s.id == id && s.status == "ok") return true;
  }
  return false;
}

// The snapshot scored when a case is graded before any intake: no steps and
// no measured value.
inline IntakeSnapshot empty_intake_snapshot(std::string case_id) {
  IntakeSnapshot s;
  s.schemaVersion = 1;
  s.caseId = std::move(case_id);
  s.mode = "none";
  return s;
}

// The `request` argument of the save-intake command.
struct SaveIntakeRequest {
  std::string caseId;
  IntakeSnapshot snapshot;
  DeviceIdentity identity;
  bool operator==(const SaveIntakeRequest&) const = default;
};

// The `request` argument of the cosmetic grade command.
struct SetCosmeticGradeRequest {
  std::string caseId;
  ConditionGrade cosmeticGrade = ConditionGrade::Ungraded;
  std::string cosmeticNotes;
  std::string operatorName;  // JSON key "operator"
  bool operator==(const SetCosmeticGradeRequest&) const = default;
};

// The `request` argument of the refurbishment start command.
struct RefurbishmentStartRequest {
  std::string caseId;
  std::string operatorName;  // JSON key "operator"
  bool operator==(const RefurbishmentStartRequest&) const = default;
};

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::IntakeStepResult> {
  using T = velk::assurance::IntakeStepResult;
  static constexpr std::string_view name = "IntakeStepResult";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("id", &T::id), field("label", &T::label),
                                            field("status", &T::status), field("summary", &T::summary)};
};

template <>
struct velk::json::RecordShape<velk::assurance::IntakeSnapshot> {
  using T = velk::assurance::IntakeSnapshot;
  static constexpr std::string_view name = "IntakeSnapshot";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schemaVersion),
                                            field("caseId", &T::caseId),
                                            field("mode", &T::mode),
                                            field("startedAt", &T::startedAt),
                                            field("finishedAt", &T::finishedAt),
                                            field("steps", &T::steps),
                                            nullable_field("postureScore", &T::postureScore),
                                            nullable_field("postureVerdict", &T::postureVerdict),
                                            nullable_field("batterySummary", &T::batterySummary),
                                            nullable_field("threatSummary", &T::threatSummary),
                                            nullable_field("vitalsSummary", &T::vitalsSummary),
                                            nullable_field("diskSummary", &T::diskSummary),
                                            nullable_field("identitySummary", &T::identitySummary),
                                            nullable_field("batteryPresent", &T::batteryPresent),
                                            nullable_field("batteryPercent", &T::batteryPercent),
                                            nullable_field("batteryMaxCapacityPct", &T::batteryMaxCapacityPct),
                                            default_field("diskSmartStatuses", &T::diskSmartStatuses),
                                            nullable_field("threatHitCount", &T::threatHitCount),
                                            nullable_field("persistenceElevatedCount", &T::persistenceElevatedCount),
                                            nullable_field("vitalsMemUsedPct", &T::vitalsMemUsedPct),
                                            nullable_field("peripheralSummary", &T::peripheralSummary)};
};

template <>
struct velk::json::RecordShape<velk::assurance::SaveIntakeRequest> {
  using T = velk::assurance::SaveIntakeRequest;
  static constexpr std::string_view name = "SaveIntakeRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("caseId", &T::caseId), field("snapshot", &T::snapshot), field("identity", &T::identity)};
};

template <>
struct velk::json::RecordShape<velk::assurance::SetCosmeticGradeRequest> {
  using T = velk::assurance::SetCosmeticGradeRequest;
  static constexpr std::string_view name = "SetCosmeticGradeRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId), field("cosmeticGrade", &T::cosmeticGrade),
                                            default_field("cosmeticNotes", &T::cosmeticNotes),
                                            default_field("operator", &T::operatorName)};
};

template <>
struct velk::json::RecordShape<velk::assurance::RefurbishmentStartRequest> {
  using T = velk::assurance::RefurbishmentStartRequest;
  static constexpr std::string_view name = "RefurbishmentStartRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("caseId", &T::caseId), default_field("operator", &T::operatorName)};
};

namespace velk::assurance {

// The snapshot from the `snapshot` argument of a save-intake request, or from
// the text of a snapshot file (nothing but white space may follow the object;
// errors carry their line and column).
inline velk::Result<IntakeSnapshot> read_intake_snapshot(const velk::json::Value& v) {
  return read_json_value<IntakeSnapshot>(v);
}
inline velk::Result<IntakeSnapshot> read_intake_snapshot(std::string_view text) {
  return read_json_text<IntakeSnapshot>(text);
}
// (A text is a text, not a JSON string value.)
inline velk::Result<IntakeSnapshot> read_intake_snapshot(const std::string& text) {
  return read_intake_snapshot(std::string_view(text));
}
inline velk::Result<IntakeSnapshot> read_intake_snapshot(const char* text) {
  return read_intake_snapshot(std::string_view(text));
}
inline velk::Result<std::vector<IntakeStepResult>> read_intake_step_results(const velk::json::Value& v) {
  return velk::json::decode<std::vector<IntakeStepResult>>(v);
}
// The snapshot file's content, and the get-intake command's result.
inline std::string write_intake_snapshot_indented(const IntakeSnapshot& s) { return store_json(s); }
inline std::string write_intake_snapshot_compact(const IntakeSnapshot& s) { return compact_json(s); }

}  // namespace velk::assurance
