/*
 * Edits a stored case in two ways: the state of one refurbishment stage, and the custody details.
 * The apply functions change only the case in memory and return the event's texts. The set
 * functions run them through run_case_step, which supplies the operator and time and has the case
 * saved. The stage edit makes its checks before its first write, so a refusal leaves the case
 * untouched.
 */
#include "assurance/workflow/case_updates.h"

#include <algorithm>
#include <string>
#include <utility>

#include "velk/base/text.h"

namespace velk::assurance {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Decides both when a blank reason is refused and when a reason is stored, so the two rules stay
// in step.
bool needs_reason(StageStatus s) { return s == StageStatus::Skipped || s == StageStatus::NotApplicable; }

}  // namespace

Result<CaseEventText> apply_refurbishment_stage(DeviceCase& device_case, const CaseChangeContext& context,
                                                const RefurbishmentSetStageRequest& request) {
  if (!device_case.refurbishment) return err(std::string(kChecklistNotStarted));
  if (needs_reason(request.status) && trim_white_space(request.skipReason).empty()) {
    return err(std::string(kSkipNeedsReason));
  }
  RefurbishmentChecklist& checklist = *device_case.refurbishment;
  // The iterator is used down to the event text, so nothing in between may add or remove stages.
  const auto stage = std::find_if(checklist.stages.begin(), checklist.stages.end(),
                                  [&](const RefurbishmentStage& s) { return s.id == request.stageId; });
  if (stage == checklist.stages.end()) {
    return err("Unknown refurbishment stage '" + request.stageId + "'.");
  }

  stage->status = request.status;
  stage->notes = trimmed(request.notes);
  // A stage moved from Skipped to Pass loses its old reason, even if the request still carries
  // one.
  stage->skipReason = needs_reason(request.status) ? trimmed(request.skipReason) : std::string();
  stage->updatedBy = context.operatorName;
  stage->updatedAt = context.now;

  // Both the stage and its result must match: a skipped or not applicable "ready_for_sale" does
  // not close the checklist.
  const bool closes = request.stageId == "ready_for_sale" &&
                      (request.status == StageStatus::Pass || request.status == StageStatus::PassWithWarnings);
  if (closes) {
    checklist.completedAt = context.now;
    device_case.status = CaseStatus::VerificationPending;
  } else if (device_case.status != CaseStatus::VerificationPending && device_case.status != CaseStatus::Verified &&
             device_case.status != CaseStatus::Completed) {
    device_case.status = CaseStatus::RefurbishmentInProgress;
  }

  const std::string state(word(request.status));
  std::string detail = "status=" + state;
  // The reason appears only when one was stored, while notes are written even when empty, as ";
  // notes=".
  if (!stage->skipReason.empty()) detail += "; reason=" + stage->skipReason;
  detail += "; notes=" + stage->notes;
  return CaseEventText{"refurbishment_stage_updated", stage->label + " \xE2\x86\x92 " + state, std::move(detail)};
}

CaseEventText apply_custody(DeviceCase& device_case, const SetCustodyRequest& request) {
  device_case.receivedBy = trimmed(request.receivedBy);
  if (device_case.receivedBy.empty()) device_case.receivedBy = std::string(kEmDash);
  device_case.receivedFrom = trimmed(request.receivedFrom);
  if (device_case.receivedFrom.empty()) device_case.receivedFrom = std::string(kEmDash);
  device_case.receivedAt = trimmed(request.receivedAt);
  device_case.custodyNotes = trimmed(request.custodyNotes);
  return CaseEventText{"custody_updated",
                       "Custody: from " + device_case.receivedFrom + " \xE2\x86\x92 by " + device_case.receivedBy,
                       "received_at=" + device_case.receivedAt + "; notes=" + device_case.custodyNotes};
}

Result<DeviceCase> set_refurbishment_stage(const RefurbishmentSetStageRequest& request) {
  return run_case_step(request.caseId, request.operatorName, [&](DeviceCase& c, const CaseChangeContext& context) {
    return apply_refurbishment_stage(c, context, request);
  });
}

Result<DeviceCase> set_custody(const SetCustodyRequest& request) {
  // The return type is spelled out because apply_custody cannot fail and returns plain text, while
  // the step expects a Result.
  return run_case_step(request.caseId, request.operatorName,
                     [&](DeviceCase& c, const CaseChangeContext&) -> Result<CaseEventText> {
                       return apply_custody(c, request);
                     });
}

}  // namespace velk::assurance
