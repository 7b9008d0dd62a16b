// The scored condition of a case: the device index with its eight dimensions,
// the technical and cosmetic grades, the red flags and the evidence findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "velk/base/json/codec.h"

namespace velk::assurance {

// One dimension of the device index (not the integrity engine's record of the
// same name).
struct CategoryScore {
  std::string categoryId;
  std::string label;
  std::uint32_t weight = 0;
  // Empty means no score was given, which stays apart from a score of 0. `available` is a separate
  // member and the type does not tie the two together, so whoever fills the record has to keep
  // them in step.
  std::optional<std::uint32_t> score;
  bool available = false;
  // An optional string has two quiet states: no reason at all, and a reason that is the empty
  // text. They compare unequal.
  std::optional<std::string> unavailableReason;
  Confidence confidence = Confidence::InsufficientData;
  std::vector<std::string> evidenceIds;
  std::string statusLabel;
  // Compares member by member, lists in order: evidenceIds of {"e1", "e2"} and {"e2", "e1"} make
  // two records unequal.
  bool operator==(const CategoryScore&) const = default;
};

// Holds the index as it was worked out elsewhere. Nothing here computes or checks a value, so
// editing a dimension leaves the overall figure, the weights and the risk as they were.
struct VelkDeviceIndex {
  std::string algorithmVersion;
  // Test for a value before use: an overall of 0 is a real figure, while an empty one is the
  // starting state, matching overallAvailable = false.
  std::optional<std::uint32_t> overall;
  bool overallAvailable = false;
  std::optional<std::string> overallUnavailableReason;
  // Both weights are stored, not derived from the list below. With dimensions weighing 20 and 30,
  // changing the 30 to 40 moves neither of these until the code making the change sets them.
  std::uint32_t usedWeight = 0;
  std::uint32_t maxWeight = 0;
  // A plain vector, so the type itself does not hold the count at eight, and a fresh index has an
  // empty list.
  std::vector<CategoryScore> dimensions;
  OverallRisk overallRisk = OverallRisk::Unknown;
  std::string recommendedAction;
  bool operator==(const VelkDeviceIndex&) const = default;
};

// Neither severity nor confidence has an unset state in the type; a flag built without them
// carries Informational and InsufficientData as if they had been chosen.
struct RedFlag {
  std::string id;
  RedFlagSeverity severity = RedFlagSeverity::Informational;
  Confidence confidence = Confidence::InsufficientData;
  std::string source;
  std::string evidenceSummary;
  // Kept as text, so equality is by spelling: "10:00Z" and "10:00:00Z" name the same moment yet
  // make two flags unequal.
  std::string timestamp;
  std::string recommendedAction;
  bool operator==(const RedFlag&) const = default;
};

struct AssessmentFinding {
  std::string id;
  // `class` is a C++ keyword and cannot name a member, which is why the member and its key differ.
  FindingClass findingClass = FindingClass::Fact;  // JSON key "class"
  std::string source;
  std::string summary;
  std::string detail;
  Confidence confidence = Confidence::InsufficientData;
  std::string at;
  bool operator==(const AssessmentFinding&) const = default;
};

struct ConditionAssessment {
  // Separate from index.algorithmVersion; the type lets the two differ, so code that sets one must
  // think of the other.
  std::string algorithmVersion;
  std::string scoredAt;
  // Held by value and not as an optional, so an assessment has an index even when nothing was
  // scored; look at index.overall to tell.
  VelkDeviceIndex index;
  // The two grades are independent members, and each starts as Ungraded, so one can be set while
  // the other still waits.
  ConditionGrade technicalGrade = ConditionGrade::Ungraded;
  ConditionGrade cosmeticGrade = ConditionGrade::Ungraded;
  std::string cosmeticNotes;
  std::vector<RedFlag> redFlags;
  std::vector<AssessmentFinding> findings;
  // A second recommendation besides index.recommendedAction, with its own JSON key; neither is
  // copied from the other here.
  std::string recommendedAction;
  bool operator==(const ConditionAssessment&) const = default;
};

}  // namespace velk::assurance

// Tells the JSON codec how this struct maps to keys. A specialization has to be declared before
// anything makes the compiler instantiate the template for the type, so it sits in the same header
// as the struct.
template <>
struct velk::json::RecordShape<velk::assurance::CategoryScore> {
  using T = velk::assurance::CategoryScore;
  static constexpr std::string_view name = "CategoryScore";
  static constexpr bool accepts_array = true;
  // Each entry pairs a key with a pointer to member. Renaming a member leaves the JSON alone,
  // while changing the quoted key changes the format. A member missing from this tuple still
  // compiles and still counts in operator==, so add new members in both places.
  static constexpr auto fields =
      std::tuple{field("categoryId", &T::categoryId),  field("label", &T::label),
                 field("weight", &T::weight),          nullable_field("score", &T::score),
                 field("available", &T::available),    nullable_field("unavailableReason", &T::unavailableReason),
                 field("confidence", &T::confidence),  default_field("evidenceIds", &T::evidenceIds),
                 field("statusLabel", &T::statusLabel)};
};

template <>
struct velk::json::RecordShape<velk::assurance::VelkDeviceIndex> {
  using T = velk::assurance::VelkDeviceIndex;
  static constexpr std::string_view name = "VelkDeviceIndex";
  static constexpr bool accepts_array = true;
  // nullable_field goes with the std::optional members, here overall and overallUnavailableReason;
  // the rest use field, the dimensions list included.
  static constexpr auto fields = std::tuple{field("algorithmVersion", &T::algorithmVersion),
                                            nullable_field("overall", &T::overall),
                                            field("overallAvailable", &T::overallAvailable),
                                            nullable_field("overallUnavailableReason", &T::overallUnavailableReason),
                                            field("usedWeight", &T::usedWeight),
                                            field("maxWeight", &T::maxWeight),
                                            field("dimensions", &T::dimensions),
                                            field("overallRisk", &T::overallRisk),
                                            field("recommendedAction", &T::recommendedAction)};
};

template <>
struct velk::json::RecordShape<velk::assurance::RedFlag> {
  using T = velk::assurance::RedFlag;
  static constexpr std::string_view name = "RedFlag";
  static constexpr bool accepts_array = true;
  // All seven members are plain field entries, with no default_field among them.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("severity", &T::severity),
                                            field("confidence", &T::confidence),
                                            field("source", &T::source),
                                            field("evidenceSummary", &T::evidenceSummary),
                                            field("timestamp", &T::timestamp),
                                            field("recommendedAction", &T::recommendedAction)};
};

template <>
struct velk::json::RecordShape<velk::assurance::AssessmentFinding> {
  using T = velk::assurance::AssessmentFinding;
  static constexpr std::string_view name = "AssessmentFinding";
  static constexpr bool accepts_array = true;
  // Only detail is a default_field here; the key "class" leads to findingClass.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("class", &T::findingClass),
                                            field("source", &T::source),
                                            field("summary", &T::summary),
                                            default_field("detail", &T::detail),
                                            field("confidence", &T::confidence),
                                            field("at", &T::at)};
};

template <>
struct velk::json::RecordShape<velk::assurance::ConditionAssessment> {
  using T = velk::assurance::ConditionAssessment;
  static constexpr std::string_view name = "ConditionAssessment";
  static constexpr bool accepts_array = true;
  // cosmeticNotes and the two lists use default_field, but index and both grades use field. The
  // nested types have their own shapes above, which must stay ahead of code that reads or writes
  // this record.
  static constexpr auto fields = std::tuple{field("algorithmVersion", &T::algorithmVersion),
                                            field("scoredAt", &T::scoredAt),
                                            field("index", &T::index),
                                            field("technicalGrade", &T::technicalGrade),
                                            field("cosmeticGrade", &T::cosmeticGrade),
                                            default_field("cosmeticNotes", &T::cosmeticNotes),
                                            default_field("redFlags", &T::redFlags),
                                            default_field("findings", &T::findings),
                                            field("recommendedAction", &T::recommendedAction)};
};
