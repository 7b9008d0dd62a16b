// The names that human texts (event summaries and details, reason texts) give
// the enumerated values of a case: the JSON word with every underscore-separated
// part capitalised and the underscores removed ("needs_work" is NeedsWork).
// One function per word list; the names themselves are declared with the words
// (assurance/case_model/case_words.h).
#pragma once

#include <string_view>

#include "assurance/case_model/case_words.h"

namespace velk::assurance {

// Low, Moderate, High, Critical, Unknown.
constexpr std::string_view risk_label(OverallRisk v) { return display_label(v); }
// Excellent, Good, Fair, Poor, NotSuitable, Ungraded: grade_label (case_words.h).
// Recommended, RecommendedWithConditions, ManualReviewRequired, NotRecommended.
constexpr std::string_view pre_purchase_outcome_label(PrePurchaseOutcome v) { return display_label(v); }
// Ready, ReadyWithConditions, NotReady.
constexpr std::string_view pre_sale_outcome_label(PreSaleOutcome v) { return display_label(v); }
// CompleteAndVerified, CompleteWithWarnings, Incomplete, Failed, Unavailable,
// Cancelled, Overridden.
constexpr std::string_view gate_outcome_label(PreservationOutcome v) { return display_label(v); }
// Verified, NeedsWork, Failed.
constexpr std::string_view final_verification_outcome_label(FinalVerificationOutcome v) { return display_label(v); }
// The intake mode a case's purpose names: PurchaseEvaluation … TradeIn, Other.
constexpr std::string_view purpose_label(CasePurpose v) { return display_label(v); }

}  // namespace velk::assurance
