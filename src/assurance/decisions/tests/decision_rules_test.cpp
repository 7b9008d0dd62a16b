/*
 * Pins the outcomes, reason codes, reason order and exact wording of the pre-purchase and pre-sale
 * decisions, and the labels that their sentences are built from. The decision tests build an
 * assessment with good grades and low risk through the helpers, change a few fields and decide
 * again on the same object, so later steps in a test rest on the changes made before them. Two
 * kinds of rule show up: a blocking rule ends the decision with a single reason, while condition
 * rules append one reason each in a fixed order. Texts are compared byte for byte, with characters
 * outside ASCII written as UTF-8 escapes.
 */
#include "assurance/decisions/decision_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assurance/case_model/device_case.h"
#include "assurance/decisions/display_names.h"
#include "velk/base/json/codec.h"

namespace {

using namespace velk::assurance;
using Strings = std::vector<std::string>;

// An assessment with a usable index of `n`, good grades, low risk and the
// dimensions named with their scores (nullopt: unavailable).
ConditionAssessment assessment(std::uint32_t n,
                               std::vector<std::pair<std::string, std::optional<std::uint32_t>>> dims = {}) {
  ConditionAssessment a;
  a.algorithmVersion = "1.0.0";
  a.index.overall = n;
  a.index.overallAvailable = true;
  a.index.overallRisk = OverallRisk::Low;
  a.technicalGrade = ConditionGrade::Good;
  a.cosmeticGrade = ConditionGrade::Good;
  a.recommendedAction = "Proceed.";
  // A dimension without a score still enters the list, marked unavailable, because the
  // unusable-index rule links to exactly such dimensions.
  for (auto& [id, score] : dims) {
    CategoryScore d;
    d.categoryId = id;
    d.score = score;
    // Derived from the score, so the two fields cannot contradict each other in a test.
    d.available = score.has_value();
    a.index.dimensions.push_back(d);
  }
  return a;
}

// Appends, so the order of calls is the order in which summaries and flag ids are expected in a
// reason.
void flag(ConditionAssessment& a, std::string id, RedFlagSeverity s, std::string summary, std::string action = "") {
  RedFlag f;
  f.id = std::move(id);
  f.severity = s;
  f.evidenceSummary = std::move(summary);
  f.recommendedAction = std::move(action);
  a.redFlags.push_back(f);
}

// Keeps order and duplicates, so one comparison checks both which rules fired and in what
// sequence, without repeating their texts.
Strings codes(const std::vector<DecisionReason>& reasons) {
  Strings out;
  for (const auto& r : reasons) out.push_back(r.code);
  return out;
}

// Derives the expected label from the JSON word instead of listing it: an underscore is dropped
// and the letter after it is raised, as is the first letter, so "trade_in" gives "TradeIn". Labels
// and JSON words therefore have to be changed together.
TEST(DisplayNames, EveryLabelIsItsWordWithThePartsCapitalised) {
  const auto rule = [](std::string_view w) {
    std::string out;
    bool up = true;
    for (char c : w) {
      if (c == '_') {
        up = true;
        continue;
      }
      // The arithmetic holds only for a lower-case ASCII letter, so each part of a word has to
      // begin with one; a digit there would turn into some other character.
      out += up ? static_cast<char>(c - 'a' + 'A') : c;
      up = false;
    }
    return out;
  };
  // Walks the enum's own word table, so a value added to that table is checked here without a new
  // line. The word is printed on failure to show which entry broke.
  const auto check = [&](auto label_of, const auto& words) {
    for (const auto& [value, word] : words) EXPECT_EQ(label_of(value), rule(word)) << word;
  };
  check(risk_label, velk::json::EnumWords<OverallRisk>::words);
  check(pre_purchase_outcome_label, velk::json::EnumWords<PrePurchaseOutcome>::words);
  check(pre_sale_outcome_label, velk::json::EnumWords<PreSaleOutcome>::words);
  check(gate_outcome_label, velk::json::EnumWords<PreservationOutcome>::words);
  check(final_verification_outcome_label, velk::json::EnumWords<FinalVerificationOutcome>::words);
  check(purpose_label, velk::json::EnumWords<CasePurpose>::words);
  check(grade_label, velk::json::EnumWords<ConditionGrade>::words);
  // Two literal results, independent of the lambda above, so an error in the derived rule cannot
  // go unnoticed for these values.
  EXPECT_EQ(pre_purchase_outcome_label(PrePurchaseOutcome::RecommendedWithConditions), "RecommendedWithConditions");
  EXPECT_EQ(purpose_label(CasePurpose::TradeIn), "TradeIn");
}

// Empty link lists are written as [] rather than left out. Comparing the whole string also fixes
// the order of the keys.
TEST(DecisionReasons, AReasonWithoutLinksIsWrittenWithTwoEmptyLists) {
  const DecisionReason r = make_fixed_decision_reason("risk_unknown", "s");
  EXPECT_EQ(velk::json::encode(r), R"({"code":"risk_unknown","summary":"s","linkedFlagIds":[],"linkedDimensionIds":[]})");
}

// The first step makes a critical flag and a Not Suitable grade true together and shows that the
// flag wins. Each later step removes the cause that blocked before, so the next rule becomes
// visible.
TEST(PrePurchase, TheFirstBlockingRuleGivesTheOnlyReason) {
  // The scores sit around the limit for weak dimensions: 39 is linked to the technical reason
  // further down and 40 is not.
  ConditionAssessment a = assessment(90, {{"storage", 10}, {"battery", 39}, {"memory", 40}});
  a.technicalGrade = ConditionGrade::NotSuitable;
  flag(a, "rf-a", RedFlagSeverity::Critical, "disk failing");
  flag(a, "rf-b", RedFlagSeverity::High, "hot");
  flag(a, "rf-c", RedFlagSeverity::Critical, "smart");
  PrePurchaseDecision d = decide_pre_purchase(a, "T");
  EXPECT_EQ(d.outcome, PrePurchaseOutcome::NotRecommended);
  ASSERT_EQ(d.reasons.size(), 1u);
  // Only critical flags count: the high flag between them is missing from both the text and the
  // ids, and the summaries are joined by "; " in flag order.
  EXPECT_EQ(d.reasons[0], make_decision_reason("critical_red_flag",
                                               "Critical red flag(s) override index strength: disk failing; smart",
                                               {"rf-a", "rf-c"}, {}));

  // Drops rf-a from the front and rf-c from the back. The high flag rf-b stays, and it adds no
  // reason of its own while a blocking rule applies.
  a.redFlags.erase(a.redFlags.begin());
  a.redFlags.pop_back();
  d = decide_pre_purchase(a, "T");
  EXPECT_EQ(d.reasons[0], make_decision_reason("technical_not_suitable",
                                               "Technical grade is Not Suitable based on scored evidence.", {},
                                               {"storage", "battery"}));

  a.technicalGrade = ConditionGrade::Good;
  a.index.overallRisk = OverallRisk::Critical;
  d = decide_pre_purchase(a, "T");
  // The risk reason links the remaining high flag, although that flag is not itself critical.
  EXPECT_EQ(d.reasons[0], make_decision_reason("overall_risk_critical", "Overall risk is Critical.", {"rf-b"}, {}));

  // Unknown risk blocks too, but asks for a manual review instead of advising against the
  // purchase.
  a.index.overallRisk = OverallRisk::Unknown;
  d = decide_pre_purchase(a, "T");
  EXPECT_EQ(d.outcome, PrePurchaseOutcome::ManualReviewRequired);
  EXPECT_EQ(codes(d.reasons), Strings{"risk_unknown"});
}

TEST(PrePurchase, AnUnusableIndexNamesItsReasonAndTheUnavailableDimensions) {
  ConditionAssessment a = assessment(0, {{"identity", 100}, {"storage", std::nullopt}, {"battery", std::nullopt}});
  // Value and availability are cleared together while the risk stays Low, so the index is the sole
  // cause of the block.
  a.index.overall.reset();
  a.index.overallAvailable = false;
  PrePurchaseDecision d = decide_pre_purchase(a, "T");
  EXPECT_EQ(d.outcome, PrePurchaseOutcome::ManualReviewRequired);
  // The standard text, used as long as the assessment gives no reason of its own. Linked are the
  // dimensions without a score, in list order; identity with 100 is left out.
  EXPECT_EQ(d.reasons[0], make_decision_reason(
                              "index_unavailable",
                              "VELK Device Index unavailable \xE2\x80\x94 insufficient evidence weight.", {},
                              {"storage", "battery"}));
  EXPECT_EQ(d.indexOverall, std::nullopt);
  a.index.overallUnavailableReason = "Only 20 of 100 weight points.";
  d = decide_pre_purchase(a, "T");
  // A reason given by the assessment replaces the standard text word for word.
  EXPECT_EQ(d.reasons[0].summary, "Only 20 of 100 weight points.");
  // An index with a value but not published is not usable either.
  a.index.overall = 70;
  // The value 70 alone would pass the limit of 60; the cleared overallAvailable is what still
  // blocks.
  EXPECT_EQ(codes(decide_pre_purchase(a, "T").reasons), Strings{"index_unavailable"});
}

TEST(PrePurchase, ConditionRulesAppendInOrderAndMediumFlagsOnlyWhenNothingElse) {
  // 60 is the lowest index that raises no index reason, so the medium flags are the only thing
  // left to report.
  ConditionAssessment a = assessment(60);
  flag(a, "rf-m1", RedFlagSeverity::Medium, "fan");
  flag(a, "rf-l", RedFlagSeverity::Low, "scratch");
  flag(a, "rf-m2", RedFlagSeverity::Medium, "wear");
  PrePurchaseDecision d = decide_pre_purchase(a, "T");
  EXPECT_EQ(d.outcome, PrePurchaseOutcome::RecommendedWithConditions);
  ASSERT_EQ(d.reasons.size(), 1u);
  // The low flag between the two medium ones appears neither in the text nor in the ids.
  EXPECT_EQ(d.reasons[0], make_decision_reason("medium_red_flag",
                                               "Medium-severity finding(s) warrant conditions: fan; wear",
                                               {"rf-m1", "rf-m2"}, {}));

  // One point less fires the index rule. The medium flags are still on the assessment, but they
  // are reported only when no other condition is.
  a.index.overall = 59;
  d = decide_pre_purchase(a, "T");
  EXPECT_EQ(codes(d.reasons), Strings{"index_below_threshold"});
  EXPECT_EQ(d.reasons[0].summary, "VELK Device Index 59/100 is below the 60 purchase comfort band.");

  // A high flag takes the medium ones' place; every other rule adds its own.
  a = assessment(55, {{"battery", 74}, {"storage", 75}, {"thermal", 59}});
  // The scores 74, 75 and 59 separate two limits. The technical reason links 74 and 59 but not 75,
  // while the index reason links 59 but not 74.
  flag(a, "rf-h", RedFlagSeverity::High, "battery worn");
  flag(a, "rf-m", RedFlagSeverity::Medium, "fan");
  a.technicalGrade = ConditionGrade::Fair;
  a.index.overallRisk = OverallRisk::Moderate;
  a.cosmeticGrade = ConditionGrade::NotSuitable;
  d = decide_pre_purchase(a, "T");
  EXPECT_EQ(d.outcome, PrePurchaseOutcome::RecommendedWithConditions);
  // An ASSERT, because the lines below index up to reasons[4] and would read past the end if a
  // rule had not fired.
  ASSERT_EQ(codes(d.reasons), (Strings{"high_red_flag", "technical_grade_condition", "elevated_risk",
                                       "index_below_threshold", "cosmetic_condition"}));
  EXPECT_EQ(d.reasons[0], make_decision_reason("high_red_flag", "High-severity finding(s): battery worn", {"rf-h"}, {}));
  EXPECT_EQ(d.reasons[1], make_decision_reason("technical_grade_condition",
                                               "Technical grade is Fair \xE2\x80\x94 purchase only with conditions.",
                                               {}, {"battery", "thermal"}));
  EXPECT_EQ(d.reasons[2].summary, "Overall risk is Moderate.");
  EXPECT_EQ(d.reasons[3].linkedDimensionIds, Strings{"thermal"});
  // A cosmetic grade of NotSuitable is merely a condition, whereas the same technical grade blocks
  // the purchase. The text uses the joined label here, not the two words of the technical message.
  EXPECT_EQ(d.reasons[4].summary, "Cosmetic grade is NotSuitable (operator-set).");
}

TEST(PrePurchase, CleanEvidenceIsRecommendedWithTheClosingReason) {
  ConditionAssessment a = assessment(80);
  // Neither a Fair cosmetic grade nor an informational flag counts as a condition, so the decision
  // stays at plain Recommended.
  a.cosmeticGrade = ConditionGrade::Fair;
  flag(a, "rf-i", RedFlagSeverity::Informational, "note");
  const PrePurchaseDecision d = decide_pre_purchase(a, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(d.outcome, PrePurchaseOutcome::Recommended);
  ASSERT_EQ(d.reasons.size(), 1u);
  EXPECT_EQ(d.reasons[0], make_fixed_decision_reason(
                              "evidence_supports",
                              "Index 80/100 \xC2\xB7 technical Good \xC2\xB7 risk Low \xC2\xB7 no high/critical red flags."));
  EXPECT_EQ(d.algorithmVersion, "1.0.0");
  EXPECT_EQ(d.assessmentAlgorithmVersion, "1.0.0");
  // The time passed in is kept unchanged, which lets the test compare it without a clock.
  EXPECT_EQ(d.decidedAt, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(d.indexOverall, 80u);
  EXPECT_EQ(d.cosmeticGrade, ConditionGrade::Fair);
  EXPECT_EQ(d.overallRisk, OverallRisk::Low);
}

TEST(PreSale, BlockingRulesAndTheirTexts) {
  ConditionAssessment a = assessment(90, {{"storage", 30}});
  // The weak storage dimension is present from the start, yet the flag reason does not link it;
  // only the technical reason below does.
  flag(a, "rf-c", RedFlagSeverity::Critical, "disk failing");
  PreSaleDecision d = decide_pre_sale(a, "T");
  EXPECT_EQ(d.outcome, PreSaleOutcome::NotReady);
  // Class template argument deduction makes this a vector of one DecisionReason, so the comparison
  // also proves that no second reason was added.
  EXPECT_EQ(d.reasons, (std::vector{make_decision_reason(
                           "critical_red_flag", "Not ready for resale while critical findings remain: disk failing",
                           {"rf-c"}, {})}));
  a.redFlags.clear();
  a.technicalGrade = ConditionGrade::NotSuitable;
  EXPECT_EQ(decide_pre_sale(a, "T").reasons[0],
            make_decision_reason("technical_not_suitable",
                                 "Technical grade is Not Suitable \xE2\x80\x94 device is not ready for resale.", {},
                                 {"storage"}));
  a.technicalGrade = ConditionGrade::Good;
  a.index.overallRisk = OverallRisk::Critical;
  EXPECT_EQ(decide_pre_sale(a, "T").reasons[0].summary, "Overall risk is Critical \xE2\x80\x94 not ready for resale.");
  a.index.overallRisk = OverallRisk::Low;
  // The value 90 is still set. As before a purchase, an unpublished index counts as none, but here
  // the text is fixed and links no dimension.
  a.index.overallAvailable = false;
  EXPECT_EQ(decide_pre_sale(a, "T").reasons[0],
            make_fixed_decision_reason(
                "index_unavailable",
                "Resale readiness needs a published Device Index \xE2\x80\x94 run or deepen intake first."));
}

TEST(PreSale, UnknownRiskIsNoObstacleAndAnUngradedCosmeticIsACondition) {
  ConditionAssessment a = assessment(85);
  // The same risk leads to a manual review before a purchase; before a sale it adds no reason at
  // all.
  a.index.overallRisk = OverallRisk::Unknown;
  a.cosmeticGrade = ConditionGrade::Excellent;
  PreSaleDecision d = decide_pre_sale(a, "T");
  EXPECT_EQ(d.outcome, PreSaleOutcome::Ready);
  EXPECT_EQ(d.reasons[0].code, "resale_supported");
  EXPECT_EQ(d.reasons[0].summary,
            "Index 85/100 \xC2\xB7 technical Good \xC2\xB7 cosmetic Excellent \xE2\x80\x94 ready for resale with "
            "honesty about limits (not a fault-free guarantee).");

  // A grade that was never set has its own code, separate from the cosmetic_condition used for a
  // poor grade, and is enough by itself to take the outcome down from Ready.
  a.cosmeticGrade = ConditionGrade::Ungraded;
  d = decide_pre_sale(a, "T");
  EXPECT_EQ(d.outcome, PreSaleOutcome::ReadyWithConditions);
  EXPECT_EQ(d.reasons, (std::vector{make_fixed_decision_reason("cosmetic_ungraded",
                                                               "Cosmetic grade has not been set by the operator.")}));

  // Medium flags do not condition a sale; every pre-sale condition in order.
  a = assessment(50, {{"battery", 45}});
  flag(a, "rf-m", RedFlagSeverity::Medium, "fan");
  flag(a, "rf-h", RedFlagSeverity::High, "worn");
  a.technicalGrade = ConditionGrade::Poor;
  a.cosmeticGrade = ConditionGrade::Poor;
  a.index.overallRisk = OverallRisk::High;
  d = decide_pre_sale(a, "T");
  // The order differs from pre-purchase: elevated risk comes last here, but third there.
  EXPECT_EQ(codes(d.reasons), (Strings{"high_red_flag", "technical_grade_condition", "index_below_threshold",
                                       "cosmetic_condition", "elevated_risk"}));
  EXPECT_EQ(d.reasons[0].summary, "High-severity finding(s) should be disclosed or remediated: worn");
  EXPECT_EQ(d.reasons[1].summary, "Technical grade Poor \xE2\x80\x94 ready only with clear buyer conditions.");
  EXPECT_EQ(d.reasons[2].summary, "VELK Device Index 50/100 is below the resale comfort band (60).");
  EXPECT_EQ(d.reasons[3].summary, "Cosmetic grade Poor should be disclosed to the buyer.");
  EXPECT_EQ(d.reasons[4].summary, "Overall risk is High.");
}

// The list gathers the assessment's own action and those of the flags. Severity is no filter,
// since informational flags contribute as much as high ones.
TEST(PreSale, OutstandingRecommendationsAreDistinctNonBlankAndInByteOrder) {
  ConditionAssessment a = assessment(90);
  a.recommendedAction = "Proceed.";
  flag(a, "a", RedFlagSeverity::Low, "x", "Replace battery");
  flag(a, "b", RedFlagSeverity::High, "y", "Replace battery");
  flag(a, "c", RedFlagSeverity::Medium, "z", "   ");
  flag(a, "d", RedFlagSeverity::Informational, "w", " check fan ");
  // The hex escape ends at the "t", which is no hex digit, so the literal needs no split.
  flag(a, "e", RedFlagSeverity::Informational, "v", "\xC3\x89tiquette");  // sorts after ASCII
  const PreSaleDecision d = decide_pre_sale(a, "T");
  // "Replace battery" was given twice and appears once, and the action of three spaces is gone.
  // Texts are not trimmed: " check fan " keeps its spaces and sorts first because a space is 0x20,
  // below the letters.
  EXPECT_EQ(d.outstandingRecommendations,
            (Strings{" check fan ", "Proceed.", "Replace battery", "\xC3\x89tiquette"}));
  a.redFlags.clear();
  a.recommendedAction = " ";
  EXPECT_TRUE(outstanding_recommendations(a).empty());
}

// A manual review counts as negative, a recommendation with conditions does not. A negative
// decision moves the case to DecisionRequired; a positive one only takes that status back to
// AssessmentComplete and leaves others, such as BackupRequired, as they are.
TEST(DecisionStatus, NegativeOutcomesRequireADecisionAndPositiveOnesOnlyClearOne) {
  EXPECT_TRUE(is_negative(PrePurchaseOutcome::ManualReviewRequired));
  EXPECT_FALSE(is_negative(PrePurchaseOutcome::RecommendedWithConditions));
  EXPECT_TRUE(is_negative(PreSaleOutcome::NotReady));
  EXPECT_EQ(status_after_decision(CaseStatus::BackupRequired, true), CaseStatus::DecisionRequired);
  EXPECT_EQ(status_after_decision(CaseStatus::BackupRequired, false), CaseStatus::BackupRequired);
  EXPECT_EQ(status_after_decision(CaseStatus::DecisionRequired, false), CaseStatus::AssessmentComplete);
  EXPECT_EQ(status_after_decision(CaseStatus::AssessmentComplete, false), CaseStatus::AssessmentComplete);
}

}  // namespace
