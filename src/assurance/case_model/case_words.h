// The word lists of the device-assurance records. Each word list is declared
// once: its JSON words in their value order (the order the unknown-word error
// lists them in) and, where human texts name them, their display labels.
// Confidence is the system-wide word list (support/records/enums.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "support/records/enums.h"
#include "velk/base/json/codec.h"

namespace velk::assurance {

using velk::Confidence;

// Where a case stands; a new case is draft.
enum class CaseStatus : std::uint8_t {
  // Draft is 0, so a value-initialised CaseStatus{} is a draft too. The enumerators run from 0 to
  // 13, and the word table below lists its pairs in the same order.
  Draft,
  Identified,
  AssessmentInProgress,
  AssessmentComplete,
  DecisionRequired,
  BackupRequired,
  BackupComplete,
  RefurbishmentInProgress,
  VerificationPending,
  Verified,
  // The same word, "needs_work", also belongs to FinalVerificationOutcome, so the text alone does
  // not tell which list it came from.
  NeedsWork,
  Completed,
  Rejected,
  Archived
};
// Why the device came in.
enum class CasePurpose : std::uint8_t {
  // This is value 0, so CasePurpose{} means a purchase evaluation and not Other; code that has no
  // purpose yet must choose one explicitly.
  PurchaseEvaluation,
  SaleEvaluation,
  RepairIntake,
  Refurbishment,
  ReturnAssessment,
  FleetRedeployment,
  AssetDisposal,
  TradeIn,
  Other
};
// Technical and cosmetic grades.
enum class ConditionGrade : std::uint8_t { Excellent, Good, Fair, Poor, NotSuitable, Ungraded };
// The overall risk of a device index.
enum class OverallRisk : std::uint8_t { Low, Moderate, High, Critical, Unknown };
// How serious a red flag is; the lowest is "informational", not the
// system-wide "info".
enum class RedFlagSeverity : std::uint8_t { Critical, High, Medium, Low, Informational };
// The kind of an assessment finding.
enum class FindingClass : std::uint8_t { Fact, Observation, Warning, Failure, Risk, Recommendation };
// The outcome of a pre-purchase check.
enum class PrePurchaseOutcome : std::uint8_t {
  // Recommended is 0, so a value-initialised outcome reads as a favourable one; set the outcome
  // explicitly before it is shown or stored.
  Recommended,
  RecommendedWithConditions,
  ManualReviewRequired,
  NotRecommended
};
// The outcome of a pre-sale check.
enum class PreSaleOutcome : std::uint8_t { Ready, ReadyWithConditions, NotReady };
// The status of one refurbishment stage.
enum class StageStatus : std::uint8_t {
  // A value-initialised StageStatus{} is NotStarted, which fits a stage that nobody has touched.
  NotStarted,
  InProgress,
  Pass,
  PassWithWarnings,
  Failed,
  // Skipped and NotApplicable are separate values with separate words, so a reader of the JSON can
  // tell them apart.
  Skipped,
  NotApplicable
};
// The verdict of the preservation gate.
enum class PreservationOutcome : std::uint8_t {
  // CompleteAndVerified is 0, so PreservationOutcome{} reads as the best verdict; a variable of
  // this type needs an explicit starting value.
  CompleteAndVerified,
  CompleteWithWarnings,
  Incomplete,
  Failed,
  Unavailable,
  Cancelled,
  Overridden
};
// The outcome of a completed final verification.
enum class FinalVerificationOutcome : std::uint8_t { Verified, NeedsWork, Failed };
// The status of a file preservation run; the first six are phase words
// that a run never leaves as its final status.
enum class FilePreserveStatus : std::uint8_t {
  // The phases hold the values 0 to 5, and FilePreserveStatus{} is therefore Discover, not a
  // finished run.
  Discover,
  Select,
  Estimate,
  Copy,
  Verify,
  Manifest,
  // The final statuses start here, at value 6, and run to 10. A new phase belongs above this line
  // and a new final status from here on, so that the two groups stay apart.
  CompleteVerified,
  CompleteWithWarnings,
  Incomplete,
  Failed,
  Cancelled
};

}  // namespace velk::assurance

// An explicit specialisation must be declared before anything instantiates the template for its
// type, so the tables stand ahead of the lookup functions at the end. This list has no labels
// member, so display_label() does not accept a CaseStatus and only the JSON word is available.
template <>
struct velk::json::EnumWords<velk::assurance::CaseStatus> {
  static constexpr std::string_view name = "CaseStatus";
  // The array takes its size and element type from the pairs. Each word is wrapped in
  // std::string_view because all pairs must have one type; a bare literal would give a pair with a
  // const char pointer and the deduction would fail.
  static constexpr std::array words = {
      std::pair{velk::assurance::CaseStatus::Draft, std::string_view{"draft"}},
      std::pair{velk::assurance::CaseStatus::Identified, std::string_view{"identified"}},
      std::pair{velk::assurance::CaseStatus::AssessmentInProgress, std::string_view{"assessment_in_progress"}},
      std::pair{velk::assurance::CaseStatus::AssessmentComplete, std::string_view{"assessment_complete"}},
      std::pair{velk::assurance::CaseStatus::DecisionRequired, std::string_view{"decision_required"}},
      std::pair{velk::assurance::CaseStatus::BackupRequired, std::string_view{"backup_required"}},
      std::pair{velk::assurance::CaseStatus::BackupComplete, std::string_view{"backup_complete"}},
      std::pair{velk::assurance::CaseStatus::RefurbishmentInProgress, std::string_view{"refurbishment_in_progress"}},
      std::pair{velk::assurance::CaseStatus::VerificationPending, std::string_view{"verification_pending"}},
      std::pair{velk::assurance::CaseStatus::Verified, std::string_view{"verified"}},
      std::pair{velk::assurance::CaseStatus::NeedsWork, std::string_view{"needs_work"}},
      std::pair{velk::assurance::CaseStatus::Completed, std::string_view{"completed"}},
      std::pair{velk::assurance::CaseStatus::Rejected, std::string_view{"rejected"}},
      std::pair{velk::assurance::CaseStatus::Archived, std::string_view{"archived"}},
  };
};

// This list has both words and labels, so word() and display_label() both accept a CasePurpose.
// For TradeIn they give "trade_in" and "TradeIn".
template <>
struct velk::json::EnumWords<velk::assurance::CasePurpose> {
  static constexpr std::string_view name = "CasePurpose";
  static constexpr std::array words = {
      std::pair{velk::assurance::CasePurpose::PurchaseEvaluation, std::string_view{"purchase_evaluation"}},
      std::pair{velk::assurance::CasePurpose::SaleEvaluation, std::string_view{"sale_evaluation"}},
      std::pair{velk::assurance::CasePurpose::RepairIntake, std::string_view{"repair_intake"}},
      std::pair{velk::assurance::CasePurpose::Refurbishment, std::string_view{"refurbishment"}},
      std::pair{velk::assurance::CasePurpose::ReturnAssessment, std::string_view{"return_assessment"}},
      std::pair{velk::assurance::CasePurpose::FleetRedeployment, std::string_view{"fleet_redeployment"}},
      std::pair{velk::assurance::CasePurpose::AssetDisposal, std::string_view{"asset_disposal"}},
      std::pair{velk::assurance::CasePurpose::TradeIn, std::string_view{"trade_in"}},
      std::pair{velk::assurance::CasePurpose::Other, std::string_view{"other"}},
  };
  // Labels are matched to words by index alone, so both arrays must have the same length and
  // order. A new purpose needs a pair, a label in the same place and a size of 10; raising the
  // size without adding the label would compile and leave an empty label at the end.
  static constexpr std::array<std::string_view, 9> labels = {
      "PurchaseEvaluation", "SaleEvaluation", "RepairIntake", "Refurbishment", "ReturnAssessment",
      "FleetRedeployment",  "AssetDisposal",  "TradeIn",      "Other"};
};

// The grades run from best to worst, but Ungraded comes last with value 5, after NotSuitable with
// 4. Comparing the numeric values would thus rank an ungraded device below an unsuitable one, so
// handle Ungraded first.
template <>
struct velk::json::EnumWords<velk::assurance::ConditionGrade> {
  static constexpr std::string_view name = "ConditionGrade";
  static constexpr std::array words = {
      std::pair{velk::assurance::ConditionGrade::Excellent, std::string_view{"excellent"}},
      std::pair{velk::assurance::ConditionGrade::Good, std::string_view{"good"}},
      std::pair{velk::assurance::ConditionGrade::Fair, std::string_view{"fair"}},
      std::pair{velk::assurance::ConditionGrade::Poor, std::string_view{"poor"}},
      std::pair{velk::assurance::ConditionGrade::NotSuitable, std::string_view{"not_suitable"}},
      std::pair{velk::assurance::ConditionGrade::Ungraded, std::string_view{"ungraded"}},
  };
  // The line break does not matter, only the position: index 4 is NotSuitable in both arrays, so
  // swapping two labels here would misname grades in every text that uses grade_label().
  static constexpr std::array<std::string_view, 6> labels = {"Excellent", "Good",        "Fair",
                                                             "Poor",      "NotSuitable", "Ungraded"};
};

// Risk rises with the value from Low at 0 to Critical at 3, but Unknown has 4. A maximum taken
// over the numeric values would let Unknown win over Critical.
template <>
struct velk::json::EnumWords<velk::assurance::OverallRisk> {
  static constexpr std::string_view name = "OverallRisk";
  static constexpr std::array words = {
      std::pair{velk::assurance::OverallRisk::Low, std::string_view{"low"}},
      std::pair{velk::assurance::OverallRisk::Moderate, std::string_view{"moderate"}},
      std::pair{velk::assurance::OverallRisk::High, std::string_view{"high"}},
      std::pair{velk::assurance::OverallRisk::Critical, std::string_view{"critical"}},
      std::pair{velk::assurance::OverallRisk::Unknown, std::string_view{"unknown"}},
  };
  // The labels differ from the JSON words only in the capital letter, but they are for display;
  // decoding goes by the words.
  static constexpr std::array<std::string_view, 5> labels = {"Low", "Moderate", "High", "Critical", "Unknown"};
};

// The order is the reverse of OverallRisk: Critical is 0 here and Informational is 4, so a smaller
// value means a more serious flag. The words "critical", "high" and "low" occur in both lists, but
// the enums are distinct types and cannot be compared by accident.
template <>
struct velk::json::EnumWords<velk::assurance::RedFlagSeverity> {
  static constexpr std::string_view name = "RedFlagSeverity";
  static constexpr std::array words = {
      std::pair{velk::assurance::RedFlagSeverity::Critical, std::string_view{"critical"}},
      std::pair{velk::assurance::RedFlagSeverity::High, std::string_view{"high"}},
      std::pair{velk::assurance::RedFlagSeverity::Medium, std::string_view{"medium"}},
      std::pair{velk::assurance::RedFlagSeverity::Low, std::string_view{"low"}},
      std::pair{velk::assurance::RedFlagSeverity::Informational, std::string_view{"informational"}},
  };
};

// Without a labels member, a call of display_label() with a FindingClass is refused at compile
// time. "failure" and "risk" are kinds of finding here, not the outcome "failed" or a level of
// OverallRisk.
template <>
struct velk::json::EnumWords<velk::assurance::FindingClass> {
  static constexpr std::string_view name = "FindingClass";
  static constexpr std::array words = {
      std::pair{velk::assurance::FindingClass::Fact, std::string_view{"fact"}},
      std::pair{velk::assurance::FindingClass::Observation, std::string_view{"observation"}},
      std::pair{velk::assurance::FindingClass::Warning, std::string_view{"warning"}},
      std::pair{velk::assurance::FindingClass::Failure, std::string_view{"failure"}},
      std::pair{velk::assurance::FindingClass::Risk, std::string_view{"risk"}},
      std::pair{velk::assurance::FindingClass::Recommendation, std::string_view{"recommendation"}},
  };
};

// The words use underscores while the labels join capitalised parts: RecommendedWithConditions is
// "recommended_with_conditions" in JSON.
template <>
struct velk::json::EnumWords<velk::assurance::PrePurchaseOutcome> {
  static constexpr std::string_view name = "PrePurchaseOutcome";
  static constexpr std::array words = {
      std::pair{velk::assurance::PrePurchaseOutcome::Recommended, std::string_view{"recommended"}},
      std::pair{velk::assurance::PrePurchaseOutcome::RecommendedWithConditions,
                std::string_view{"recommended_with_conditions"}},
      std::pair{velk::assurance::PrePurchaseOutcome::ManualReviewRequired, std::string_view{"manual_review_required"}},
      std::pair{velk::assurance::PrePurchaseOutcome::NotRecommended, std::string_view{"not_recommended"}},
  };
  // Index 2 must stay ManualReviewRequired, as in the pairs above; otherwise display_label() would
  // name a different outcome from the one stored.
  static constexpr std::array<std::string_view, 4> labels = {"Recommended", "RecommendedWithConditions",
                                                             "ManualReviewRequired", "NotRecommended"};
};

// The three values run from ready to not ready. Ready is 0, so PreSaleOutcome{} already claims a
// ready device and should not stand for an undecided one.
template <>
struct velk::json::EnumWords<velk::assurance::PreSaleOutcome> {
  static constexpr std::string_view name = "PreSaleOutcome";
  static constexpr std::array words = {
      std::pair{velk::assurance::PreSaleOutcome::Ready, std::string_view{"ready"}},
      std::pair{velk::assurance::PreSaleOutcome::ReadyWithConditions, std::string_view{"ready_with_conditions"}},
      std::pair{velk::assurance::PreSaleOutcome::NotReady, std::string_view{"not_ready"}},
  };
  static constexpr std::array<std::string_view, 3> labels = {"Ready", "ReadyWithConditions", "NotReady"};
};

// Most words follow the enumerator's name, but NotApplicable is written "n_a", so a word cannot be
// derived from the name. Records already written hold these words, and changing one would stop
// them from decoding.
template <>
struct velk::json::EnumWords<velk::assurance::StageStatus> {
  static constexpr std::string_view name = "StageStatus";
  static constexpr std::array words = {
      std::pair{velk::assurance::StageStatus::NotStarted, std::string_view{"not_started"}},
      std::pair{velk::assurance::StageStatus::InProgress, std::string_view{"in_progress"}},
      std::pair{velk::assurance::StageStatus::Pass, std::string_view{"pass"}},
      std::pair{velk::assurance::StageStatus::PassWithWarnings, std::string_view{"pass_with_warnings"}},
      std::pair{velk::assurance::StageStatus::Failed, std::string_view{"failed"}},
      std::pair{velk::assurance::StageStatus::Skipped, std::string_view{"skipped"}},
      std::pair{velk::assurance::StageStatus::NotApplicable, std::string_view{"n_a"}},
  };
};

// The full success is "complete_and_verified" here but "complete_verified" in FilePreserveStatus.
// The two lists are not interchangeable, so turning a file run's status into this verdict needs a
// mapping by value, not a copy of the text.
template <>
struct velk::json::EnumWords<velk::assurance::PreservationOutcome> {
  static constexpr std::string_view name = "PreservationOutcome";
  static constexpr std::array words = {
      std::pair{velk::assurance::PreservationOutcome::CompleteAndVerified, std::string_view{"complete_and_verified"}},
      std::pair{velk::assurance::PreservationOutcome::CompleteWithWarnings, std::string_view{"complete_with_warnings"}},
      std::pair{velk::assurance::PreservationOutcome::Incomplete, std::string_view{"incomplete"}},
      std::pair{velk::assurance::PreservationOutcome::Failed, std::string_view{"failed"}},
      std::pair{velk::assurance::PreservationOutcome::Unavailable, std::string_view{"unavailable"}},
      std::pair{velk::assurance::PreservationOutcome::Cancelled, std::string_view{"cancelled"}},
      std::pair{velk::assurance::PreservationOutcome::Overridden, std::string_view{"overridden"}},
  };
  // Seven labels for seven pairs; Overridden is last in both, at index 6.
  static constexpr std::array<std::string_view, 7> labels = {
      "CompleteAndVerified", "CompleteWithWarnings", "Incomplete", "Failed", "Unavailable", "Cancelled", "Overridden"};
};

// "verified" and "needs_work" are also case statuses, but "failed" is not one: CaseStatus has no
// such value, so a failed verification cannot be carried over to the case by its word.
template <>
struct velk::json::EnumWords<velk::assurance::FinalVerificationOutcome> {
  static constexpr std::string_view name = "FinalVerificationOutcome";
  static constexpr std::array words = {
      std::pair{velk::assurance::FinalVerificationOutcome::Verified, std::string_view{"verified"}},
      std::pair{velk::assurance::FinalVerificationOutcome::NeedsWork, std::string_view{"needs_work"}},
      std::pair{velk::assurance::FinalVerificationOutcome::Failed, std::string_view{"failed"}},
  };
  static constexpr std::array<std::string_view, 3> labels = {"Verified", "NeedsWork", "Failed"};
};

// The table covers the phases as well as the final statuses, so a run can be encoded while it is
// still in progress. Decoding accepts a phase word too, and a reader that expects a finished run
// has to check for that itself.
template <>
struct velk::json::EnumWords<velk::assurance::FilePreserveStatus> {
  static constexpr std::string_view name = "FilePreserveStatus";
  static constexpr std::array words = {
      std::pair{velk::assurance::FilePreserveStatus::Discover, std::string_view{"discover"}},
      std::pair{velk::assurance::FilePreserveStatus::Select, std::string_view{"select"}},
      std::pair{velk::assurance::FilePreserveStatus::Estimate, std::string_view{"estimate"}},
      std::pair{velk::assurance::FilePreserveStatus::Copy, std::string_view{"copy"}},
      std::pair{velk::assurance::FilePreserveStatus::Verify, std::string_view{"verify"}},
      std::pair{velk::assurance::FilePreserveStatus::Manifest, std::string_view{"manifest"}},
      std::pair{velk::assurance::FilePreserveStatus::CompleteVerified, std::string_view{"complete_verified"}},
      std::pair{velk::assurance::FilePreserveStatus::CompleteWithWarnings, std::string_view{"complete_with_warnings"}},
      std::pair{velk::assurance::FilePreserveStatus::Incomplete, std::string_view{"incomplete"}},
      std::pair{velk::assurance::FilePreserveStatus::Failed, std::string_view{"failed"}},
      std::pair{velk::assurance::FilePreserveStatus::Cancelled, std::string_view{"cancelled"}},
  };
  // Labels exist for all eleven values, phases included. CompleteVerified is at index 6 in both
  // arrays, so a phase inserted before it must be added to both.
  static constexpr std::array<std::string_view, 11> labels = {
      "Discover",   "Select", "Estimate", "Copy", "Verify", "Manifest", "CompleteVerified", "CompleteWithWarnings",
      "Incomplete", "Failed", "Cancelled"};
};

namespace velk::assurance {

// The JSON word of a value.
template <class T>
requires velk::json::Words<T>
constexpr std::string_view word(T v) {
  // Walks the pairs in order and compares by value, without using the enumerator as an index. For
  // StageStatus::NotApplicable it passes six pairs and returns "n_a" from the seventh.
  for (const auto& [value, w] : velk::json::EnumWords<T>::words) {
    if (value == v) return w;
  }
  // Reached only for a value with no pair, such as a number cast to the enum or an enumerator
  // added without its word. The empty view raises no error, so the gap would show up as a blank
  // word.
  return {};
}

// The display label of a value, for the word lists that have labels.
template <class T>
requires requires { velk::json::EnumWords<T>::labels; }
// The result views a string literal, so it stays valid for the whole run and the caller need not
// copy it. The requires clause above tests only that labels exists, not that its length matches.
constexpr std::string_view display_label(T v) {
  const auto& words = velk::json::EnumWords<T>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The index found in words is used directly in labels. For
    // PrePurchaseOutcome::ManualReviewRequired the match is at i = 2, and labels[2] is
    // "ManualReviewRequired".
    if (words[i].first == v) return velk::json::EnumWords<T>::labels[i];
  }
  // As in word(), a value outside the table gives an empty view, not an error.
  return {};
}

// The label of a condition grade, as the decision and refurbishment texts use it.
constexpr std::string_view grade_label(ConditionGrade g) { return display_label(g); }

}  // namespace velk::assurance
