/*
 * Turns a condition assessment into a purchase or sale decision by walking tables of rules.
 * DecisionEvidence first sorts the red flags and extracts the index. apply_rules then stops at the
 * first blocking rule that applies, otherwise gathers every condition rule that applies, and falls
 * back to the closing rule when there is none. A row carries its test, its text and the flags and
 * dimensions it cites, from which rule_reason builds the reason. The order of the tables matters:
 * later rows rely on what earlier ones have ruled out.
 */
#include "assurance/decisions/decision_rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include "assurance/decisions/display_names.h"
#include "velk/base/text.h"

namespace velk::assurance {

namespace {

using Flags = std::vector<const RedFlag*>;

// Higher is worse; DecisionEvidence compares these ranks with 2, 3 and 4. The switch has no
// default so that a compiler can warn about a severity added later, and the return after it covers
// values outside the enumeration.
constexpr int severity_rank(RedFlagSeverity s) {
  switch (s) {
    case RedFlagSeverity::Critical: return 4;
    case RedFlagSeverity::High: return 3;
    case RedFlagSeverity::Medium: return 2;
    case RedFlagSeverity::Low: return 1;
    case RedFlagSeverity::Informational: return 0;
  }
  return 0;
}

std::string joined(const Flags& flags) {
  std::string out;
  for (const RedFlag* f : flags) {
    // The separator depends on the text so far, not on the position, so flags "A" and "B" give "A;
    // B" and an empty first summary leaves no leading separator.
    if (!out.empty()) out += "; ";
    out += f->evidenceSummary;
  }
  return out;
}

const Flags& flag_set(const DecisionEvidence& e, LinkedFlags which) {
  // Static, because the function returns a reference that has to stay valid after the call even
  // when a rule links no flags.
  static const Flags none;
  switch (which) {
    case LinkedFlags::Critical: return e.critical;
    case LinkedFlags::High: return e.high;
    case LinkedFlags::Medium: return e.medium;
    case LinkedFlags::None: break;
  }
  return none;
}

std::vector<std::string> flag_ids(const DecisionEvidence& e, LinkedFlags which) {
  std::vector<std::string> ids;
  for (const RedFlag* f : flag_set(e, which)) ids.push_back(f->id);
  return ids;
}

// The score limits are inclusive: with scores 39, 40, 59 and 74, ScoredAtMost59 picks the first
// three. The ids keep the order of the assessment's dimensions.
std::vector<std::string> dimension_ids(const DecisionEvidence& e, LinkedDimensions which) {
  std::vector<std::string> ids;
  std::uint32_t at_most = 0;
  switch (which) {
    case LinkedDimensions::None: return ids;
    case LinkedDimensions::ScoredAtMost39: at_most = 39; break;
    case LinkedDimensions::ScoredAtMost59: at_most = 59; break;
    case LinkedDimensions::ScoredAtMost74: at_most = 74; break;
    // This choice asks for dimensions without a result, which the score filter below would skip,
    // so it collects them itself and returns early.
    case LinkedDimensions::Unavailable:
      for (const CategoryScore& d : e.assessment.index.dimensions) {
        if (!d.available) ids.push_back(d.categoryId);
      }
      return ids;
  }
  for (const CategoryScore& d : e.assessment.index.dimensions) {
    // Availability and score are separate fields, so both are checked before the score is read; a
    // dimension without a score is not treated as a low one.
    if (d.available && d.score && *d.score <= at_most) ids.push_back(d.categoryId);
  }
  return ids;
}

ConditionGrade technical(const DecisionEvidence& e) { return e.assessment.technicalGrade; }
ConditionGrade cosmetic(const DecisionEvidence& e) { return e.assessment.cosmeticGrade; }
OverallRisk risk(const DecisionEvidence& e) { return e.assessment.index.overallRisk; }
// NotSuitable is left out because rule 2 of both blocking tables has already ended the check for
// such a technical grade.
bool fair_or_poor(ConditionGrade g) { return g == ConditionGrade::Fair || g == ConditionGrade::Poor; }
// Used for the cosmetic grade, which has no blocking rule, so NotSuitable has to be included here.
bool poor_or_worse(ConditionGrade g) { return g == ConditionGrade::Poor || g == ConditionGrade::NotSuitable; }
// Critical is left out because both blocking tables stop at it before a condition rule is tried.
bool elevated(OverallRisk r) { return r == OverallRisk::Moderate || r == OverallRisk::High; }
std::string n_text(const DecisionEvidence& e) { return std::to_string(e.n); }
std::string label(ConditionGrade g) { return std::string(grade_label(g)); }
std::string label(OverallRisk r) { return std::string(risk_label(r)); }

// Fixed summaries are stored as functions too, so that one row type serves all.
#define FIXED(text) [](const DecisionEvidence&) { return std::string(text); }

// ---- pre-purchase ---------------------------------------------------------------

constexpr std::array<BlockingRule<PrePurchaseOutcome>, 5> kPrePurchaseBlocking = {{
    {{1, [](const DecisionEvidence& e, std::size_t) { return !e.critical.empty(); }, "critical_red_flag",
      [](const DecisionEvidence& e) { return "Critical red flag(s) override index strength: " + joined(e.critical); },
      LinkedFlags::Critical, LinkedDimensions::None},
     PrePurchaseOutcome::NotRecommended},
    {{2, [](const DecisionEvidence& e, std::size_t) { return technical(e) == ConditionGrade::NotSuitable; },
      "technical_not_suitable", FIXED("Technical grade is Not Suitable based on scored evidence."), LinkedFlags::None,
      LinkedDimensions::ScoredAtMost39},
     PrePurchaseOutcome::NotRecommended},
    {{3, [](const DecisionEvidence& e, std::size_t) { return risk(e) == OverallRisk::Critical; },
      "overall_risk_critical", FIXED("Overall risk is Critical."), LinkedFlags::High, LinkedDimensions::None},
     PrePurchaseOutcome::NotRecommended},
    {{4, [](const DecisionEvidence& e, std::size_t) { return !e.index_usable; }, "index_unavailable",
      [](const DecisionEvidence& e) {
        // The assessment's own explanation is preferred. The fixed text covers an index without
        // one, for example an index marked available that has no value.
        const auto& reason = e.assessment.index.overallUnavailableReason;
        return reason ? *reason
                      : std::string("VELK Device Index unavailable \xE2\x80\x94 insufficient evidence weight.");
      },
      LinkedFlags::None, LinkedDimensions::Unavailable},
     PrePurchaseOutcome::ManualReviewRequired},
    {{5, [](const DecisionEvidence& e, std::size_t) { return risk(e) == OverallRisk::Unknown; }, "risk_unknown",
      FIXED("Overall risk could not be determined from available evidence."), LinkedFlags::None,
      LinkedDimensions::None},
     PrePurchaseOutcome::ManualReviewRequired},
}};

// These rows are reached only after rules 1 to 5 failed to apply, so there is no critical flag and
// e.n holds a real index. All rows are tried: one high flag, a Fair technical grade, Low risk and
// an index of 55 give reasons 6, 7 and 9. The cosmetic row must stay after rule 10, since a
// cosmetic reason appended earlier would silence the medium findings.
constexpr std::array<DecisionRule, 6> kPrePurchaseConditions = {{
    {6, [](const DecisionEvidence& e, std::size_t) { return !e.high.empty(); }, "high_red_flag",
     [](const DecisionEvidence& e) { return "High-severity finding(s): " + joined(e.high); }, LinkedFlags::High,
     LinkedDimensions::None},
    {7, [](const DecisionEvidence& e, std::size_t) { return fair_or_poor(technical(e)); },
     "technical_grade_condition",
     [](const DecisionEvidence& e) {
       return "Technical grade is " + label(technical(e)) + " \xE2\x80\x94 purchase only with conditions.";
     },
     LinkedFlags::None, LinkedDimensions::ScoredAtMost74},
    {8, [](const DecisionEvidence& e, std::size_t) { return elevated(risk(e)); }, "elevated_risk",
     [](const DecisionEvidence& e) { return "Overall risk is " + label(risk(e)) + "."; }, LinkedFlags::None,
     LinkedDimensions::None},
    {9, [](const DecisionEvidence& e, std::size_t) { return e.n < 60; }, "index_below_threshold",
     [](const DecisionEvidence& e) {
       // The limit itself passes: 59 gets this reason, 60 does not.
       return "VELK Device Index " + n_text(e) + "/100 is below the 60 purchase comfort band.";
     },
     LinkedFlags::None, LinkedDimensions::ScoredAtMost59},
    // Rule 9 cannot have applied when n is 60 or more, so "nothing appended
    // so far" is "rules 6 to 8 appended nothing".
    {10,
     [](const DecisionEvidence& e, std::size_t appended) { return e.n >= 60 && appended == 0 && !e.medium.empty(); },
     "medium_red_flag",
     [](const DecisionEvidence& e) { return "Medium-severity finding(s) warrant conditions: " + joined(e.medium); },
     LinkedFlags::Medium, LinkedDimensions::None},
    {11, [](const DecisionEvidence& e, std::size_t) { return poor_or_worse(cosmetic(e)); }, "cosmetic_condition",
     [](const DecisionEvidence& e) { return "Cosmetic grade is " + label(cosmetic(e)) + " (operator-set)."; },
     LinkedFlags::None, LinkedDimensions::None},
}};

// apply_rules uses this row without asking its test. The text may say that there are no high or
// critical flags because rules 1 and 6 would otherwise have given a reason earlier.
constexpr DecisionRule kPrePurchaseClosing = {
    12, [](const DecisionEvidence&, std::size_t) { return true; }, "evidence_supports",
    [](const DecisionEvidence& e) {
      return "Index " + n_text(e) + "/100 \xC2\xB7 technical " + label(technical(e)) + " \xC2\xB7 risk " +
             label(risk(e)) + " \xC2\xB7 no high/critical red flags.";
    },
    LinkedFlags::None, LinkedDimensions::None};

// ---- pre-sale -------------------------------------------------------------------------

constexpr std::array<BlockingRule<PreSaleOutcome>, 4> kPreSaleBlocking = {{
    {{1, [](const DecisionEvidence& e, std::size_t) { return !e.critical.empty(); }, "critical_red_flag",
      [](const DecisionEvidence& e) {
        return "Not ready for resale while critical findings remain: " + joined(e.critical);
      },
      LinkedFlags::Critical, LinkedDimensions::None},
     PreSaleOutcome::NotReady},
    {{2, [](const DecisionEvidence& e, std::size_t) { return technical(e) == ConditionGrade::NotSuitable; },
      "technical_not_suitable",
      FIXED("Technical grade is Not Suitable \xE2\x80\x94 device is not ready for resale."), LinkedFlags::None,
      LinkedDimensions::ScoredAtMost39},
     PreSaleOutcome::NotReady},
    {{3, [](const DecisionEvidence& e, std::size_t) { return risk(e) == OverallRisk::Critical; },
      "overall_risk_critical", FIXED("Overall risk is Critical \xE2\x80\x94 not ready for resale."),
      LinkedFlags::None, LinkedDimensions::None},
     PreSaleOutcome::NotReady},
    {{4, [](const DecisionEvidence& e, std::size_t) { return !e.index_usable; }, "index_unavailable",
      FIXED("Resale readiness needs a published Device Index \xE2\x80\x94 run or deepen intake first."),
      LinkedFlags::None, LinkedDimensions::None},
     PreSaleOutcome::NotReady},
}};

// An operator who has not set the cosmetic grade is enough to turn Ready into ReadyWithConditions
// through rule 9, and rules 8 and 9 can never both apply. No row tests medium flags; their
// recommended actions still reach the seller through the outstanding recommendations.
constexpr std::array<DecisionRule, 6> kPreSaleConditions = {{
    {5, [](const DecisionEvidence& e, std::size_t) { return !e.high.empty(); }, "high_red_flag",
     [](const DecisionEvidence& e) {
       return "High-severity finding(s) should be disclosed or remediated: " + joined(e.high);
     },
     LinkedFlags::High, LinkedDimensions::None},
    {6, [](const DecisionEvidence& e, std::size_t) { return fair_or_poor(technical(e)); },
     "technical_grade_condition",
     [](const DecisionEvidence& e) {
       return "Technical grade " + label(technical(e)) + " \xE2\x80\x94 ready only with clear buyer conditions.";
     },
     LinkedFlags::None, LinkedDimensions::ScoredAtMost74},
    {7, [](const DecisionEvidence& e, std::size_t) { return e.n < 60; }, "index_below_threshold",
     [](const DecisionEvidence& e) {
       return "VELK Device Index " + n_text(e) + "/100 is below the resale comfort band (60).";
     },
     LinkedFlags::None, LinkedDimensions::ScoredAtMost59},
    {8, [](const DecisionEvidence& e, std::size_t) { return poor_or_worse(cosmetic(e)); }, "cosmetic_condition",
     [](const DecisionEvidence& e) {
       return "Cosmetic grade " + label(cosmetic(e)) + " should be disclosed to the buyer.";
     },
     LinkedFlags::None, LinkedDimensions::None},
    {9, [](const DecisionEvidence& e, std::size_t) { return cosmetic(e) == ConditionGrade::Ungraded; },
     "cosmetic_ungraded", FIXED("Cosmetic grade has not been set by the operator."), LinkedFlags::None,
     LinkedDimensions::None},
    {10, [](const DecisionEvidence& e, std::size_t) { return elevated(risk(e)); }, "elevated_risk",
     [](const DecisionEvidence& e) { return "Overall risk is " + label(risk(e)) + "."; }, LinkedFlags::None,
     LinkedDimensions::None},
}};

// Reached only with an index of 60 or more, a technical grade other than Fair, Poor or Not
// Suitable, and a cosmetic grade that is set and better than Poor.
constexpr DecisionRule kPreSaleClosing = {
    11, [](const DecisionEvidence&, std::size_t) { return true; }, "resale_supported",
    [](const DecisionEvidence& e) {
      return "Index " + n_text(e) + "/100 \xC2\xB7 technical " + label(technical(e)) + " \xC2\xB7 cosmetic " +
             label(cosmetic(e)) +
             " \xE2\x80\x94 ready for resale with honesty about limits (not a fault-free guarantee).";
    },
    LinkedFlags::None, LinkedDimensions::None};

#undef FIXED

// The reasons and outcome of one check.
template <class Outcome>
std::pair<Outcome, std::vector<DecisionReason>> apply_rules(const DecisionEvidence& e,
                                                            std::span<const BlockingRule<Outcome>> blocking,
                                                            std::span<const DecisionRule> conditions,
                                                            const DecisionRule& closing, Outcome with_conditions,
                                                            Outcome positive) {
  for (const auto& b : blocking) {
    // The first match ends the check with exactly one reason, so position decides between
    // outcomes: in a purchase, a critical flag together with an unusable index gives
    // NotRecommended, not ManualReviewRequired. The 0 is the number of reasons gathered so far.
    if (b.rule.applies(e, 0)) return {b.outcome, {rule_reason(b.rule, e)}};
  }
  std::vector<DecisionReason> reasons;
  for (const DecisionRule& r : conditions) {
    // The count covers the rows before this one only, because the reason is added after the test.
    // Rule 10 of the purchase table depends on that.
    if (r.applies(e, reasons.size())) reasons.push_back(rule_reason(r, e));
  }
  // A single condition is enough for the weaker outcome, and the closing reason is then left out,
  // so a decision never mixes supporting and limiting reasons.
  if (!reasons.empty()) return {with_conditions, std::move(reasons)};
  reasons.push_back(rule_reason(closing, e));
  return {positive, std::move(reasons)};
}

// The keys both decision records share.
template <class Decision, class Outcome>
Decision decision_record(const ConditionAssessment& a, std::string decided_at, Outcome outcome,
                         std::vector<DecisionReason> reasons) {
  Decision d;
  // Both versions are constants of the decision step; neither is read from the assessment passed
  // in.
  d.algorithmVersion = std::string(kDecisionAlgorithmVersion);
  d.assessmentAlgorithmVersion = std::string(kDecisionAssessmentAlgorithmVersion);
  d.decidedAt = std::move(decided_at);
  d.outcome = outcome;
  d.reasons = std::move(reasons);
  // Copied from the assessment rather than from the evidence's n, so a missing index stays missing
  // in the record.
  d.indexOverall = a.index.overall;
  d.technicalGrade = a.technicalGrade;
  d.cosmeticGrade = a.cosmeticGrade;
  d.overallRisk = a.index.overallRisk;
  return d;
}

}  // namespace

DecisionReason make_decision_reason(std::string_view code, std::string summary, std::vector<std::string> flag_ids,
                                    std::vector<std::string> dimension_ids) {
  return DecisionReason{std::string(code), std::move(summary), std::move(flag_ids), std::move(dimension_ids)};
}

DecisionReason make_fixed_decision_reason(std::string_view code, std::string_view summary,
                                          std::vector<std::string> flag_ids, std::vector<std::string> dimension_ids) {
  return make_decision_reason(code, std::string(summary), std::move(flag_ids), std::move(dimension_ids));
}

// The lists hold pointers into a.redFlags, so the assessment must outlive this object and its
// flags must not be added to or removed meanwhile.
DecisionEvidence::DecisionEvidence(const ConditionAssessment& a) : assessment(a) {
  for (const RedFlag& f : a.redFlags) {
    const int rank = severity_rank(f.severity);
    // The lists are cumulative: a Critical flag lands in all three, a High one in high and medium.
    // The texts built from them stay accurate because of rule order: rule 6 reads high once rule 1
    // has excluded critical flags, and rule 10 reads medium only when rule 6 added nothing.
    if (rank >= 4) critical.push_back(&f);
    if (rank >= 3) high.push_back(&f);
    if (rank >= 2) medium.push_back(&f);
  }
  // Both conditions are needed, since the flag and the value are separate fields. n is taken from
  // the index only when it is usable, so rules that read n must come after the index_unavailable
  // blocking rule.
  index_usable = a.index.overallAvailable && a.index.overall.has_value();
  if (index_usable) n = *a.index.overall;
}

// The spans refer to constant tables that live as long as the program, so callers may keep them.
std::span<const BlockingRule<PrePurchaseOutcome>> pre_purchase_blocking_rules() { return kPrePurchaseBlocking; }
std::span<const DecisionRule> pre_purchase_condition_rules() { return kPrePurchaseConditions; }
const DecisionRule& pre_purchase_closing_rule() { return kPrePurchaseClosing; }
std::span<const BlockingRule<PreSaleOutcome>> pre_sale_blocking_rules() { return kPreSaleBlocking; }
std::span<const DecisionRule> pre_sale_condition_rules() { return kPreSaleConditions; }
const DecisionRule& pre_sale_closing_rule() { return kPreSaleClosing; }

// Meant for a rule that has already applied; it does not repeat the test. With no matching flags,
// a text such as the one for critical findings would end after its colon.
DecisionReason rule_reason(const DecisionRule& rule, const DecisionEvidence& e) {
  return make_decision_reason(rule.code, rule.summary(e), flag_ids(e, rule.flags), dimension_ids(e, rule.dimensions));
}

std::vector<std::string> outstanding_recommendations(const ConditionAssessment& a) {
  std::vector<std::string> out;
  const auto keep = [&](const std::string& action) {
    // Trimming only decides whether the action is blank. The stored text keeps its white space, so
    // "Clean" and "Clean " remain two entries.
    if (!trim_unicode_white_space(action).empty()) out.push_back(action);
  };
  for (const RedFlag& f : a.redFlags) keep(f.recommendedAction);
  keep(a.recommendedAction);
  std::sort(out.begin(), out.end());  // std::string compares bytes as unsigned char
  // unique removes only neighbouring duplicates, so the sort has to come first: "b", "a", "b"
  // becomes "a", "b".
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PrePurchaseDecision decide_pre_purchase(const ConditionAssessment& a, std::string decided_at) {
  // The temporary evidence lasts until this statement ends, which is long enough because the
  // returned reasons own their strings and hold no pointers to flags.
  auto [outcome, reasons] = apply_rules<PrePurchaseOutcome>(
      DecisionEvidence(a), kPrePurchaseBlocking, kPrePurchaseConditions, kPrePurchaseClosing,
      PrePurchaseOutcome::RecommendedWithConditions, PrePurchaseOutcome::Recommended);
  return decision_record<PrePurchaseDecision>(a, std::move(decided_at), outcome, std::move(reasons));
}

PreSaleDecision decide_pre_sale(const ConditionAssessment& a, std::string decided_at) {
  auto [outcome, reasons] =
      apply_rules<PreSaleOutcome>(DecisionEvidence(a), kPreSaleBlocking, kPreSaleConditions, kPreSaleClosing,
                                  PreSaleOutcome::ReadyWithConditions, PreSaleOutcome::Ready);
  auto d = decision_record<PreSaleDecision>(a, std::move(decided_at), outcome, std::move(reasons));
  // Filled in for every outcome, including a blocked one, so a device that is not ready still
  // lists what remains to be done.
  d.outstandingRecommendations = outstanding_recommendations(a);
  return d;
}

}  // namespace velk::assurance
