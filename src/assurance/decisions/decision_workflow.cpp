// The purchase and sale checks and the start of the refurbishment checklist.
#include <utility>

#include "assurance/case_store/case_change.h"
#include "assurance/decisions/case_workflow.h"
#include "assurance/decisions/decision_rules.h"
#include "assurance/decisions/display_names.h"
#include "velk/base/text.h"

namespace velk::assurance {

namespace {

using Events = std::vector<PassportEvent>;

constexpr std::string_view kArrow = " \xE2\x86\x92 ";
constexpr std::string_view kDot = " \xC2\xB7 ";

// Joins the reasons in their given order, each as "code: summary", so two reasons read "a: x · b:
// y". An empty list gives an empty string. The separator test is reliable because the first reason
// adds at least ": " to the text.
std::string reasons_detail(const std::vector<DecisionReason>& reasons) {
  std::string out;
  for (const DecisionReason& r : reasons) {
    if (!out.empty()) out += kDot;
    out += r.code + ": " + r.summary;
  }
  return out;
}

// One check: decide from the assessment, store the decision, move the status.
template <class Decide, class Store, class Label>
Result<DeviceCase> run_check(std::string_view case_id, std::string_view needs_assessment, std::string_view kind,
                             std::string_view check_name, Decide decide, Store store, Label label) {
  return change_case(case_id, [&](const StoreLock&, DeviceCase& c) -> Result<Events> {
    // Returns before `c` is touched, so a refused check leaves no decision, status change or event
    // behind.
    if (!c.assessment) return err(std::string(needs_assessment));
    // The decision gets its own clock reading; the second one below is shared by `updatedAt` and
    // the event, so `decided_at` may be slightly earlier than both.
    auto decision = decide(*c.assessment, clock_reading());
    const std::string now = clock_reading();
    c.updatedAt = now;
    // A negative outcome forces DecisionRequired from whatever status the case had. A positive one
    // settles a case only from AssessmentComplete or DecisionRequired: Recommended on a
    // BackupRequired case leaves it BackupRequired.
    c.status = status_after_decision(c.status, is_negative(decision.outcome));
    // Summary and detail are both read from the decision, so they must be built before `store`
    // moves it into the case.
    std::string summary = std::string(check_name) + std::string(kArrow) + std::string(label(decision.outcome));
    std::string detail = reasons_detail(decision.reasons);
    store(c, std::move(decision));
    return Events{case_event(c, now, std::string(kind), std::move(summary), std::move(detail), c.technician)};
  });
}

// Takes the stage by value and hands it back with the four progress fields replaced; id and label
// pass through unchanged.
RefurbishmentStage prefilled(RefurbishmentStage stage, StageStatus status, std::string notes, const std::string& at,
                             const std::string& by) {
  stage.status = status;
  stage.notes = std::move(notes);
  stage.updatedAt = at;
  stage.updatedBy = by;
  return stage;
}

}  // namespace

Result<DeviceCase> run_pre_purchase(std::string_view case_id) {
  // The store step writes just `prePurchase`, so an earlier pre-sale decision on the case stays as
  // it was.
  return run_check(
      case_id, kPrePurchaseNeedsAssessment, "pre_purchase_decided", "Pre-Purchase Check", decide_pre_purchase,
      [](DeviceCase& c, PrePurchaseDecision d) { c.prePurchase = std::move(d); }, pre_purchase_outcome_label);
}

Result<DeviceCase> run_pre_sale(std::string_view case_id) {
  return run_check(
      case_id, kPreSaleNeedsAssessment, "pre_sale_decided", "Pre-Sale Check", decide_pre_sale,
      [](DeviceCase& c, PreSaleDecision d) { c.preSale = std::move(d); }, pre_sale_outcome_label);
}

// Builds one stage per entry of kRefurbishmentStages, in that order, and marks a stage as done
// where the case already holds evidence for it. The case itself is read, not changed. Prefilled
// stages carry the start time and the starter as their update stamp; the others keep theirs unset.
RefurbishmentChecklist new_refurbishment_checklist(const DeviceCase& c, const std::string& started_at,
                                                   const std::string& by) {
  RefurbishmentChecklist list;
  list.schemaVersion = 1;
  list.startedAt = started_at;
  list.startedBy = by;
  for (const auto& def : kRefurbishmentStages) {
    RefurbishmentStage stage;
    stage.id = std::string(def.id);
    stage.label = std::string(def.label);
    stage.status = StageStatus::NotStarted;
    const std::string_view id = def.id;
    if (id == "intake" && c.lastIntakeAt) {
      stage = prefilled(std::move(stage), StageStatus::Pass, c.lastIntakeSummary.value_or(""), started_at, by);
    } else if (id == "diagnostics" && c.assessment) {
      stage = prefilled(std::move(stage), StageStatus::Pass,
                        "Device Index scored (algorithm " + c.assessmentAlgorithmVersion + ")", started_at, by);
    } else if (id == "decision" && (c.prePurchase || c.preSale)) {
      stage = prefilled(std::move(stage), StageStatus::Pass, "Pre-Purchase and/or Pre-Sale decision on case",
                        started_at, by);
    } else if (id == "data_preservation" && c.preservation) {
      // Outcomes not named below, such as Incomplete or Cancelled, fall through and leave the
      // stage NotStarted with empty notes.
      const PreservationOutcome o = c.preservation->outcome;
      if (o == PreservationOutcome::CompleteAndVerified) {
        stage = prefilled(std::move(stage), StageStatus::Pass, c.preservation->summary, started_at, by);
      } else if (o == PreservationOutcome::CompleteWithWarnings || o == PreservationOutcome::Overridden) {
        stage = prefilled(std::move(stage), StageStatus::PassWithWarnings, c.preservation->summary, started_at, by);
      }
    } else if (id == "cosmetic_review" && c.assessment && c.assessment->cosmeticGrade != ConditionGrade::Ungraded) {
      stage = prefilled(std::move(stage), StageStatus::Pass,
                        "Cosmetic grade: " + std::string(grade_label(c.assessment->cosmeticGrade)), started_at, by);
    }
    list.stages.push_back(std::move(stage));
  }
  return list;
}

Result<DeviceCase> start_refurbishment(const RefurbishmentStartRequest& request) {
  return change_case(request.caseId, [&](const StoreLock&, DeviceCase& c) -> Result<Events> {
    const std::string now = clock_reading();
    // A name of nothing but white space counts as missing, and the technician stands in for it.
    std::string by(trim_unicode_white_space(request.operatorName));
    if (by.empty()) by = c.technician;
    // Must be read before the checklist is filled in, because afterwards both paths hold one. It
    // selects the event's kind and summary.
    const bool create = !c.refurbishment.has_value();
    // An existing checklist is left alone, so its progress, start time and starter survive a
    // second start.
    if (create) c.refurbishment = new_refurbishment_checklist(c, now, by);
    // Set on a resume as well, whatever the status was: a Verified case goes back to
    // RefurbishmentInProgress.
    c.status = CaseStatus::RefurbishmentInProgress;
    c.updatedAt = now;
    return Events{case_event(
        c, now, create ? "refurbishment_started" : "refurbishment_resumed",
        create ? "Refurbishment checklist started (" + std::to_string(c.refurbishment->stages.size()) + " stages)"
               : std::string("Refurbishment checklist resumed"),
        "Status tracking only \xE2\x80\x94 no wipe, no silent uninstalls.", std::move(by))};
  });
}

}  // namespace velk::assurance
