// The refurbishment checklist of a case, its stages and the request that sets
// one stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "velk/base/json/codec.h"

namespace velk::assurance {

// Models a refurbishment checklist as a list of stages, each with a status, notes and a skip
// reason, together with the request that changes one stage. The request names its stage by id and
// carries the new status and texts, but no time, so a stage's update time has to come from
// whatever applies the request. The JSON shapes at the end map all three types, with the stage's
// shape first because the checklist nests it.
struct RefurbishmentStage {
  std::string id;
  std::string label;
  StageStatus status = StageStatus::NotStarted;
  std::string notes;
  std::string skipReason;
  // Optional, so a stage that was never updated differs from one with an empty time. The updatedBy
  // string has no such unset state; there, empty has to serve.
  std::optional<std::string> updatedAt;
  std::string updatedBy;
  bool operator==(const RefurbishmentStage&) const = default;
};

// The completion time is stored separately from the stage statuses, and nothing in this type
// recomputes it when a stage changes.
struct RefurbishmentChecklist {
  std::uint32_t schemaVersion = 1;
  std::string startedAt;
  std::string startedBy;
  // A vector keeps the stages in order, and that order counts in the equality test. It does not
  // prevent two stages from having the same id, so a lookup by id should not rely on the container
  // for uniqueness.
  std::vector<RefurbishmentStage> stages;
  std::optional<std::string> completedAt;
  bool operator==(const RefurbishmentChecklist&) const = default;
};

// The `request` argument of the set-stage command.
struct RefurbishmentSetStageRequest {
  std::string caseId;
  std::string stageId;
  // Starts as NotStarted, the same value as a fresh stage, so a request built in code without
  // setting it asks for that status.
  StageStatus status = StageStatus::NotStarted;
  std::string notes;
  std::string skipReason;
  std::string operatorName;  // JSON key "operator"
  bool operator==(const RefurbishmentSetStageRequest&) const = default;
};

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::RefurbishmentStage> {
  using T = velk::assurance::RefurbishmentStage;
  static constexpr std::string_view name = "RefurbishmentStage";
  static constexpr bool accepts_array = true;
  // The texts that may be blank use default_field, and only the update time is nullable.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("label", &T::label),
                                            field("status", &T::status),
                                            default_field("notes", &T::notes),
                                            default_field("skipReason", &T::skipReason),
                                            nullable_field("updatedAt", &T::updatedAt),
                                            default_field("updatedBy", &T::updatedBy)};
};

template <>
struct velk::json::RecordShape<velk::assurance::RefurbishmentChecklist> {
  using T = velk::assurance::RefurbishmentChecklist;
  static constexpr std::string_view name = "RefurbishmentChecklist";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("schemaVersion", &T::schemaVersion), field("startedAt", &T::startedAt),
                 default_field("startedBy", &T::startedBy), field("stages", &T::stages),
                 nullable_field("completedAt", &T::completedAt)};
};

template <>
struct velk::json::RecordShape<velk::assurance::RefurbishmentSetStageRequest> {
  using T = velk::assurance::RefurbishmentSetStageRequest;
  static constexpr std::string_view name = "RefurbishmentSetStageRequest";
  static constexpr bool accepts_array = true;
  // The status uses field while the notes, skip reason and operator use default_field. This shape
  // does not tie a skip reason to any status.
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId),
                                            field("stageId", &T::stageId),
                                            field("status", &T::status),
                                            default_field("notes", &T::notes),
                                            default_field("skipReason", &T::skipReason),
                                            default_field("operator", &T::operatorName)};
};
