// The pre-purchase and pre-sale checks: fixed, ordered rule tables over a
// scored condition assessment, and the decisions they give.
//
// Each check first walks its blocking rules; the first that applies gives the
// only reason and the outcome. Otherwise every condition rule that applies
// adds its reason (outcome "with conditions"), and when none does the closing
// reason stands alone (the positive outcome).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "assurance/case_model/condition_assessment.h"
#include "assurance/case_model/decisions.h"

namespace velk::assurance {

inline constexpr std::string_view kDecisionAlgorithmVersion = "1.0.0";
inline constexpr std::string_view kDecisionAssessmentAlgorithmVersion = "1.0.0";

inline constexpr std::string_view kPrePurchaseNeedsAssessment =
    "Run Quick or Deep Intake first \xE2\x80\x94 Pre-Purchase Check needs scored evidence.";
inline constexpr std::string_view kPreSaleNeedsAssessment =
    "Run Quick or Deep Intake first \xE2\x80\x94 Pre-Sale Check needs scored evidence.";

// A reason from a fixed code, a summary and the two id lists (either may be
// empty), all taken over as given.
DecisionReason make_decision_reason(std::string_view code, std::string summary, std::vector<std::string> flag_ids,
                                    std::vector<std::string> dimension_ids);
// The same with a fixed summary.
DecisionReason make_fixed_decision_reason(std::string_view code, std::string_view summary,
                                          std::vector<std::string> flag_ids = {},
                                          std::vector<std::string> dimension_ids = {});

// What the rules read of an assessment, derived once: the red flags by
// severity (stored order kept) and whether the index is usable.
struct DecisionEvidence {
  explicit DecisionEvidence(const ConditionAssessment& assessment);

  const ConditionAssessment& assessment;
  std::vector<const RedFlag*> critical;  // C: critical
  std::vector<const RedFlag*> high;      // H: high or above
  std::vector<const RedFlag*> medium;    // M: medium or above
  // The index has `overallAvailable` and an `overall`; n is then `overall`.
  bool index_usable = false;
  std::uint32_t n = 0;
};

// Which red flags a reason links.
enum class LinkedFlags : std::uint8_t { None, Critical, High, Medium };
// Which index dimensions a reason links: the available, scored ones at or
// below a score, or the unavailable ones.
enum class LinkedDimensions : std::uint8_t { None, ScoredAtMost39, ScoredAtMost59, ScoredAtMost74, Unavailable };

// One row of a rule table. `applies` sees the evidence and the number of
// reasons the condition rules before it appended.
struct DecisionRule {
  std::uint8_t order = 0;
  bool (*applies)(const DecisionEvidence&, std::size_t appended) = nullptr;
  std::string_view code;
  std::string (*summary)(const DecisionEvidence&) = nullptr;
  LinkedFlags flags = LinkedFlags::None;
  LinkedDimensions dimensions = LinkedDimensions::None;
};

template <class Outcome>
struct BlockingRule {
  DecisionRule rule;
  Outcome outcome;
};

std::span<const BlockingRule<PrePurchaseOutcome>> pre_purchase_blocking_rules();
std::span<const DecisionRule> pre_purchase_condition_rules();
const DecisionRule& pre_purchase_closing_rule();  // evidence_supports

std::span<const BlockingRule<PreSaleOutcome>> pre_sale_blocking_rules();
std::span<const DecisionRule> pre_sale_condition_rules();
const DecisionRule& pre_sale_closing_rule();  // resale_supported

// The reason a rule gives for the evidence.
DecisionReason rule_reason(const DecisionRule& rule, const DecisionEvidence& evidence);

// The red flags' recommended actions in stored order, then the assessment's
// own; texts blank after trimming dropped, the rest kept as they are, sorted
// by byte value, exact duplicates removed.
std::vector<std::string> outstanding_recommendations(const ConditionAssessment& assessment);

// The whole decision record of a check, decided at `decided_at`.
PrePurchaseDecision decide_pre_purchase(const ConditionAssessment& assessment, std::string decided_at);
PreSaleDecision decide_pre_sale(const ConditionAssessment& assessment, std::string decided_at);

// not_recommended, manual_review_required and not_ready.
constexpr bool is_negative(PrePurchaseOutcome o) {
  return o == PrePurchaseOutcome::NotRecommended || o == PrePurchaseOutcome::ManualReviewRequired;
}
constexpr bool is_negative(PreSaleOutcome o) { return o == PreSaleOutcome::NotReady; }

// A negative decision sets decision_required; a positive one returns a case
// in assessment_complete or decision_required to assessment_complete and
// leaves every other status.
constexpr CaseStatus status_after_decision(CaseStatus current, bool negative) {
  if (negative) return CaseStatus::DecisionRequired;
  if (current == CaseStatus::AssessmentComplete || current == CaseStatus::DecisionRequired) {
    return CaseStatus::AssessmentComplete;
  }
  return current;
}

}  // namespace velk::assurance
