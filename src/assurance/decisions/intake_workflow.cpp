// The intake steps and the cosmetic grade.
#include <utility>

#include <velk/platform/clock.h>

#include "assurance/case_store/case_operations.h"
#include "assurance/case_store/case_change.h"
#include "assurance/decisions/case_workflow.h"
#include "assurance/decisions/display_names.h"
#include "assurance/scoring/scoring.h"
#include "velk/base/text.h"

namespace velk::assurance {

namespace {

using Events = std::vector<PassportEvent>;

// True while a final verification has been opened but its `after` side is not filled. Both
// starting and saving an intake ask this, so that a re-measure stays in VerificationPending
// instead of looking like a first intake.
bool verification_awaits_after(const DeviceCase& c) {
  return c.finalVerification.has_value() && !c.finalVerification->after.has_value();
}

// Gives "80/100" for an overall of 80. It goes by the presence of `overall` and does not consult
// `overallAvailable`.
std::string index_text(const ConditionAssessment& a) {
  return a.index.overall ? std::to_string(*a.index.overall) + "/100" : std::string("Unavailable");
}

std::string or_na(const std::optional<std::string>& v) { return v ? *v : std::string("n/a"); }

}  // namespace

// Counts the steps whose status is exactly "ok" or "fail"; other words, such as "skipped", count
// in neither number. Steps of ok, ok, fail and skipped in deep mode give "deep mode — 2 ok / 1
// failed · index …".
std::string intake_summary_line(const IntakeSnapshot& snapshot, const ConditionAssessment& assessment) {
  std::size_t ok = 0;
  std::size_t failed = 0;
  for (const IntakeStepResult& s : snapshot.steps) {
    if (s.status == "ok") ++ok;
    if (s.status == "fail") ++failed;
  }
  return snapshot.mode + " mode \xE2\x80\x94 " + std::to_string(ok) + " ok / " + std::to_string(failed) +
         " failed \xC2\xB7 index " + index_text(assessment);
}

Result<DeviceCase> mark_intake_running(std::string_view case_id) {
  return change_case(case_id, [](const StoreLock&, DeviceCase& c) -> Result<Events> {
    const std::string now = clock_reading();
    const bool remeasure = verification_awaits_after(c);
    c.status = remeasure ? CaseStatus::VerificationPending : CaseStatus::AssessmentInProgress;
    c.updatedAt = now;
    return Events{case_event(c, now, "intake_started",
                             remeasure ? "Final verification re-measure started" : "Device Intake diagnostics started",
                             "Calling existing VELK engines \xE2\x80\x94 no parallel diagnostic stack.", c.technician)};
  });
}

Result<DeviceCase> save_intake(const SaveIntakeRequest& request) {
  return change_case(request.caseId, [&](const StoreLock& lock, DeviceCase& c) -> Result<Events> {
    const IntakeSnapshot& snapshot = request.snapshot;
    // Compares with the id as the request spelled it, not with the loaded case's id, so padding on
    // one side alone is a mismatch. It comes first so that a snapshot of another case is not
    // written.
    if (snapshot.caseId != request.caseId) return err(std::string(kSnapshotCaseMismatch));
    // Works on a copy because the request is const. The key derived here ends up in the events
    // too, since they are built after `c.identity` is set.
    DeviceIdentity identity = request.identity;
    identity.internalKey = device_internal_key(identity);
    // The snapshot goes to disk before any field of the case changes; if that fails, the error
    // leaves with the case as it was loaded.
    if (auto st = save_intake_snapshot(lock, snapshot); !st) return err(st.error());

    ConditionAssessment assessment = score_intake(snapshot, platform::clock());
    // Scoring yields a whole new assessment that replaces the old one, so the cosmetic grade and
    // notes set by hand have to be carried over or each intake would drop them.
    if (c.assessment) {
      assessment.cosmeticGrade = c.assessment->cosmeticGrade;
      assessment.cosmeticNotes = c.assessment->cosmeticNotes;
    }
    const std::string now = clock_reading();
    c.identity = std::move(identity);
    bool critical = false;
    for (const RedFlag& f : assessment.redFlags) critical = critical || f.severity == RedFlagSeverity::Critical;
    // The order matters: a waiting verification wins over a critical red flag, and the flag wins
    // over plain completion. A re-measure that finds a critical flag therefore still ends in
    // VerificationPending.
    c.status = verification_awaits_after(c) ? CaseStatus::VerificationPending
               : critical                   ? CaseStatus::DecisionRequired
                                            : CaseStatus::AssessmentComplete;
    c.updatedAt = now;
    c.lastIntakeMode = snapshot.mode;
    // The time the intake itself finished, which can lie before `now`, the time of saving.
    c.lastIntakeAt = snapshot.finishedAt;
    const std::string summary = intake_summary_line(snapshot, assessment);
    c.lastIntakeSummary = summary;
    c.velkDeviceIndex = assessment.index.overall;
    c.assessmentAlgorithmVersion = assessment.algorithmVersion;

    Events events;
    // The completed intake is logged first and its scoring second, so the last event after a save
    // is "assessment_scored".
    events.push_back(case_event(c, now, "intake_complete", summary,
                                "Posture: " + or_na(snapshot.postureVerdict) + " \xC2\xB7 Battery: " +
                                    or_na(snapshot.batterySummary) + " \xC2\xB7 Threats: " +
                                    or_na(snapshot.threatSummary),
                                c.technician));
    events.push_back(case_event(
        c, now, "assessment_scored",
        "VELK Device Index " + index_text(assessment) + " \xC2\xB7 technical " +
            std::string(grade_label(assessment.technicalGrade)),
        "algorithm " + assessment.algorithmVersion + " \xC2\xB7 risk " +
            std::string(risk_label(assessment.index.overallRisk)) + " \xC2\xB7 " + assessment.recommendedAction,
        c.technician));
    // Moved last, because the status, the case fields and both events above still read from it.
    c.assessment = std::move(assessment);
    return events;
  });
}

Result<DeviceCase> mark_intake_failed(std::string_view case_id, std::string_view reason) {
  return change_case(case_id, [&](const StoreLock&, DeviceCase& c) -> Result<Events> {
    const std::string now = clock_reading();
    // The fallback depends solely on whether an assessment is held: with one the case returns to
    // AssessmentComplete, without one to Draft.
    c.status = c.assessment ? CaseStatus::AssessmentComplete : CaseStatus::Draft;
    c.updatedAt = now;
    // Trims the ends and keeps inner spacing: "  cable  pulled \n" becomes "cable  pulled". A
    // blank reason gets a fixed text so that the event has a detail.
    std::string detail(trim_unicode_white_space(reason));
    if (detail.empty()) detail = "No reason supplied.";
    return Events{case_event(c, now, "intake_failed", "Device Intake interrupted or failed", std::move(detail),
                             c.technician)};
  });
}

Result<IntakeSnapshot> get_intake(std::string_view case_id) {
  // The case is loaded for its error alone, so an unknown id reports the missing case rather than
  // a missing snapshot.
  if (auto c = load_case(case_id); !c) return err(std::move(c).error());
  return load_intake_snapshot(case_id);
}

Result<DeviceCase> set_cosmetic_grade(const SetCosmeticGradeRequest& request) {
  return change_case(request.caseId, [&](const StoreLock&, DeviceCase& c) -> Result<Events> {
    // A case can be graded before its first intake: an empty snapshot is scored to give the grade
    // an assessment to live in. An existing assessment is moved out, which is fine because no
    // return lies between here and the line that puts it back. The status is left as it is.
    ConditionAssessment assessment =
        c.assessment ? std::move(*c.assessment) : score_intake(empty_intake_snapshot(c.caseId), platform::clock());
    assessment.cosmeticGrade = request.cosmeticGrade;
    assessment.cosmeticNotes = std::string(trim_unicode_white_space(request.cosmeticNotes));
    const std::string now = clock_reading();
    c.updatedAt = now;
    // Copied before the assessment is moved into the case, as the event needs the notes
    // afterwards.
    std::string detail = assessment.cosmeticNotes;
    c.assessment = std::move(assessment);
    return Events{case_event(c, now, "cosmetic_grade_set",
                             "Cosmetic grade set to " + std::string(grade_label(request.cosmeticGrade)),
                             std::move(detail),
                             request.operatorName.empty() ? c.technician : request.operatorName)};
  });
}

}  // namespace velk::assurance
