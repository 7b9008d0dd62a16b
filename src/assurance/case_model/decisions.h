// The pre-purchase and pre-sale decisions of a case and their reasons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "velk/base/json/codec.h"

namespace velk::assurance {

// One reason behind an outcome. The links are ids held as text, not pointers, so a reason can be
// copied and stored apart from what it names, and nothing here checks that an id leads anywhere.
struct DecisionReason {
  std::string code;
  std::string summary;
  std::vector<std::string> linkedFlagIds;
  std::vector<std::string> linkedDimensionIds;
  bool operator==(const DecisionReason&) const = default;
};

// A self-contained snapshot: index figure, grades and risk are held as values and not looked up in
// the assessment. Changing the assessment later leaves a stored decision as it was.
struct PrePurchaseDecision {
  std::string algorithmVersion;
  // Kept apart from algorithmVersion: one names the version of the decision, the other that of the
  // assessment, so either can change alone.
  std::string assessmentAlgorithmVersion;
  std::string decidedAt;
  // There is no undecided state in the type. A decision built without an outcome says
  // ManualReviewRequired, so absence is expressed by leaving DeviceCase::prePurchase empty.
  PrePurchaseOutcome outcome = PrePurchaseOutcome::ManualReviewRequired;
  std::vector<DecisionReason> reasons;
  // Empty and 0 are different answers, the same distinction as in VelkDeviceIndex::overall.
  // Comparing an optional with < treats empty as lower than any number, so test for a value before
  // using a threshold.
  std::optional<std::uint32_t> indexOverall;
  ConditionGrade technicalGrade = ConditionGrade::Ungraded;
  ConditionGrade cosmeticGrade = ConditionGrade::Ungraded;
  OverallRisk overallRisk = OverallRisk::Unknown;
  bool operator==(const PrePurchaseDecision&) const = default;
};

// Has the members of PrePurchaseDecision, with another outcome type, plus
// outstandingRecommendations. The two share no base, so a change to the common part has to be made
// in both structs and both shapes.
struct PreSaleDecision {
  std::string algorithmVersion;
  std::string assessmentAlgorithmVersion;
  std::string decidedAt;
  // Starts at NotReady, so a decision filled only in part does not claim readiness.
  PreSaleOutcome outcome = PreSaleOutcome::NotReady;
  std::vector<DecisionReason> reasons;
  // Distinct, sorted by byte value.
  std::vector<std::string> outstandingRecommendations;
  // Like the grades and risk below, a copy held by the decision itself.
  std::optional<std::uint32_t> indexOverall;
  ConditionGrade technicalGrade = ConditionGrade::Ungraded;
  ConditionGrade cosmeticGrade = ConditionGrade::Ungraded;
  OverallRisk overallRisk = OverallRisk::Unknown;
  // Order counts in both lists. For outstandingRecommendations the sorted form makes equal sets
  // compare equal: {"a", "b"} has one spelling, never {"b", "a"}. By byte value, "Z" comes before
  // "a".
  bool operator==(const PreSaleDecision&) const = default;
};

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::DecisionReason> {
  using T = velk::assurance::DecisionReason;
  static constexpr std::string_view name = "DecisionReason";
  static constexpr bool accepts_array = true;
  // code and summary use field, while the two link lists use default_field, since a reason may
  // have no links.
  static constexpr auto fields = std::tuple{field("code", &T::code), field("summary", &T::summary),
                                            default_field("linkedFlagIds", &T::linkedFlagIds),
                                            default_field("linkedDimensionIds", &T::linkedDimensionIds)};
};

template <>
struct velk::json::RecordShape<velk::assurance::PrePurchaseDecision> {
  using T = velk::assurance::PrePurchaseDecision;
  static constexpr std::string_view name = "PrePurchaseDecision";
  static constexpr bool accepts_array = true;
  // Key order follows member order. indexOverall is the one nullable_field, matching the one
  // std::optional member.
  static constexpr auto fields = std::tuple{field("algorithmVersion", &T::algorithmVersion),
                                            field("assessmentAlgorithmVersion", &T::assessmentAlgorithmVersion),
                                            field("decidedAt", &T::decidedAt),
                                            field("outcome", &T::outcome),
                                            default_field("reasons", &T::reasons),
                                            nullable_field("indexOverall", &T::indexOverall),
                                            field("technicalGrade", &T::technicalGrade),
                                            field("cosmeticGrade", &T::cosmeticGrade),
                                            field("overallRisk", &T::overallRisk)};
};

template <>
struct velk::json::RecordShape<velk::assurance::PreSaleDecision> {
  using T = velk::assurance::PreSaleDecision;
  static constexpr std::string_view name = "PreSaleDecision";
  static constexpr bool accepts_array = true;
  // Differs from the pre-purchase shape only by the outstandingRecommendations entry, placed
  // before indexOverall. Every later entry therefore sits one position further on than its
  // counterpart there.
  static constexpr auto fields = std::tuple{field("algorithmVersion", &T::algorithmVersion),
                                            field("assessmentAlgorithmVersion", &T::assessmentAlgorithmVersion),
                                            field("decidedAt", &T::decidedAt),
                                            field("outcome", &T::outcome),
                                            default_field("reasons", &T::reasons),
                                            default_field("outstandingRecommendations", &T::outstandingRecommendations),
                                            nullable_field("indexOverall", &T::indexOverall),
                                            field("technicalGrade", &T::technicalGrade),
                                            field("cosmeticGrade", &T::cosmeticGrade),
                                            field("overallRisk", &T::overallRisk)};
};
