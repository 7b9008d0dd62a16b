/*
 * Runs a final verification in two ordered steps: begin freezes the case's assessment as BEFORE,
 * and complete takes the assessment then on the case as AFTER, compares them and settles the
 * outcome and the case status. Both steps use the same snapshot form, whose rows carry fixed ids,
 * and that is what lets the comparison pair them. The apply functions work on the case they are
 * given and leave it untouched when they refuse. The request functions at the end run them through
 * run_case_step.
 */
#include "assurance/workflow/verification.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "assurance/decisions/display_names.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::assurance {

namespace {

// These are both the ids of the rows and the text searched for in the second pass. They must stay
// lower case, because labels are lowered before the search.
constexpr std::array<std::string_view, 3> kRequiredDimensions = {"battery_health", "storage", "security"};

constexpr std::string_view kStartedSummary =
    "Final verification started \xE2\x80\x94 re-run Quick or Deep Intake, then complete.";
constexpr std::string_view kStartedEventSummary = "Final verification started \xE2\x80\x94 BEFORE snapshot captured";
constexpr std::string_view kStartedEventDetail = "Re-measure via existing intake; do not treat old intake as AFTER.";

// The id is passed separately because a row found by a partial match takes the required id and not
// the one of its source.
VerificationDimensionSnapshot row_from(const CategoryScore& d, std::string id) {
  VerificationDimensionSnapshot row;
  row.id = std::move(id);
  row.label = d.label;
  row.score = d.score;
  row.available = d.available;
  row.unavailableReason = d.unavailableReason;
  row.statusLabel = d.statusLabel;
  return row;
}

bool has_row(const std::vector<VerificationDimensionSnapshot>& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
}

// The pointer refers into `side` and is valid while its rows are unchanged. If an id occurs twice,
// the first row is the one compared.
const VerificationDimensionSnapshot* find_row(const VerificationSideSnapshot& side, std::string_view id) {
  for (const auto& r : side.dimensions) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// after - before, held to the signed 32-bit range for scores read from a
// case file that may hold any unsigned value.
std::int32_t score_delta(std::uint32_t before, std::uint32_t after) {
  // Widening comes before the subtraction: in unsigned 32-bit arithmetic 75 - 90 would give
  // 4294967281 and not -15.
  const std::int64_t d = static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(d, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The summary is a view, which holds because decide() fills it from string literals.
struct Outcome {
  FinalVerificationOutcome outcome;
  CaseStatus status;
  std::string_view summary;
};

// Lists what stands against the device. The list is empty exactly when decide() answers Verified,
// so the two must be changed together.
std::vector<std::string> after_reasons(const VerificationSideSnapshot& after) {
  std::vector<std::string> reasons;
  if (after.criticalFlagCount > 0) {
    reasons.push_back(std::to_string(after.criticalFlagCount) + " critical red flag(s) on re-measure.");
  }
  if (after.overallRisk == OverallRisk::Critical) reasons.emplace_back("Overall risk is Critical after re-measure.");
  if (!after.indexAvailable) {
    reasons.push_back(after.indexUnavailableReason.value_or("Device Index Unavailable after re-measure."));
  }
  // High flags are named only when there is no critical one: with 1 critical and 3 high flags, the
  // critical reason alone appears.
  if (after.criticalFlagCount == 0 && after.highFlagCount > 0) {
    reasons.push_back(std::to_string(after.highFlagCount) +
                      " high red flag(s) \xE2\x80\x94 remediable before sale.");
  }
  return reasons;
}

// Critical findings are tested first, so a critical risk with no index is Failed and not
// NeedsWork. Scores, grades and deltas play no part.
Outcome decide(const VerificationSideSnapshot& after) {
  if (after.overallRisk == OverallRisk::Critical || after.criticalFlagCount > 0) {
    return {FinalVerificationOutcome::Failed, CaseStatus::Rejected,
            "Final verification failed \xE2\x80\x94 critical issues on re-measure."};
  }
  if (after.highFlagCount == 0 && after.indexAvailable) {
    return {FinalVerificationOutcome::Verified, CaseStatus::Verified,
            "Final verification passed \xE2\x80\x94 device verified on re-measure."};
  }
  return {FinalVerificationOutcome::NeedsWork, CaseStatus::NeedsWork,
          "Final verification needs work \xE2\x80\x94 incomplete evidence or high flags."};
}

}  // namespace

VerificationSideSnapshot build_verification_snapshot(const ConditionAssessment& assessment,
                                                     std::optional<std::string> intake_mode,
                                                     std::string captured_at) {
  const VelkDeviceIndex& index = assessment.index;
  VerificationSideSnapshot side;
  side.capturedAt = std::move(captured_at);
  side.intakeMode = std::move(intake_mode);
  side.algorithmVersion = assessment.algorithmVersion;
  side.deviceIndex = index.overall;
  side.indexAvailable = index.overallAvailable;
  side.indexUnavailableReason = index.overallUnavailableReason;
  side.technicalGrade = assessment.technicalGrade;
  side.cosmeticGrade = assessment.cosmeticGrade;
  side.overallRisk = index.overallRisk;

  auto& rows = side.dimensions;
  // First pass: exact ids, in the order of the assessment.
  for (const CategoryScore& d : index.dimensions) {
    if (std::find(kRequiredDimensions.begin(), kRequiredDimensions.end(), d.categoryId) != kRequiredDimensions.end()) {
      rows.push_back(row_from(d, d.categoryId));
    }
  }
  // Second pass, for the ids still without a row. If "security" alone matched exactly, the rows
  // end up as security, battery_health, storage.
  for (std::string_view id : kRequiredDimensions) {
    if (has_row(rows, id)) continue;
    const auto found = std::find_if(index.dimensions.begin(), index.dimensions.end(), [&](const CategoryScore& d) {
      return d.categoryId.find(id) != std::string::npos || to_lower_full(d.label).find(id) != std::string::npos;
    });
    if (found != index.dimensions.end()) {
      rows.push_back(row_from(*found, std::string(id)));
      continue;
    }
    // The placeholder keeps a row for each required id, so a missing measurement shows as
    // unavailable instead of vanishing from the comparison.
    VerificationDimensionSnapshot placeholder;
    placeholder.id = std::string(id);
    placeholder.label = std::string(id);
    placeholder.available = false;
    placeholder.unavailableReason = "Not present in assessment dimensions.";
    placeholder.statusLabel = "Unavailable";
    rows.push_back(std::move(placeholder));
  }

  // The score is copied even when the index is unavailable, while the label needs both: 82 without
  // availability reads "Unavailable", not "82/100".
  VerificationDimensionSnapshot overall;
  overall.id = "device_index";
  overall.label = "VELK Device Index";
  overall.score = index.overall;
  overall.available = index.overallAvailable;
  overall.unavailableReason = index.overallUnavailableReason;
  overall.statusLabel =
      index.overallAvailable && index.overall ? std::to_string(*index.overall) + "/100" : std::string("Unavailable");
  rows.push_back(std::move(overall));

  for (const RedFlag& f : assessment.redFlags) {
    if (f.severity == RedFlagSeverity::Critical) ++side.criticalFlagCount;
    if (f.severity == RedFlagSeverity::High) ++side.highFlagCount;
  }
  return side;
}

std::vector<VerificationDeltaRow> verification_deltas(const VerificationSideSnapshot& before,
                                                      const VerificationSideSnapshot& after) {
  // The views point into the ids of the two snapshots, which outlive this list. Collecting BEFORE
  // first sets the row order.
  std::vector<std::string_view> ids;
  for (const auto& r : before.dimensions) {
    if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) ids.push_back(r.id);
  }
  for (const auto& r : after.dimensions) {
    if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) ids.push_back(r.id);
  }

  std::vector<VerificationDeltaRow> deltas;
  deltas.reserve(ids.size());
  for (std::string_view id : ids) {
    const VerificationDimensionSnapshot* b = find_row(before, id);
    const VerificationDimensionSnapshot* a = find_row(after, id);
    VerificationDeltaRow row;
    row.id = std::string(id);
    // The id came from one of the two sides, so `b` cannot be null when `a` is. The newer label
    // wins when both exist.
    row.label = a ? a->label : b->label;
    row.beforeScore = b ? b->score : std::nullopt;
    row.afterScore = a ? a->score : std::nullopt;
    row.beforeAvailable = b && b->available;
    row.afterAvailable = a && a->available;
    // Availability decides before the scores do: a row with score 5 on both sides but unavailable
    // on one gets a note and no delta.
    if (row.beforeAvailable && row.afterAvailable) {
      if (row.beforeScore && row.afterScore) {
        row.delta = score_delta(*row.beforeScore, *row.afterScore);
      } else {
        row.note = "Incomplete score pair";
      }
    } else if (row.afterAvailable) {
      row.note = "Unavailable before \xE2\x80\x94 no delta";
    } else if (row.beforeAvailable) {
      row.note = "Unavailable after \xE2\x80\x94 no delta";
    } else {
      row.note = "Unavailable both sides";
    }
    deltas.push_back(std::move(row));
  }
  return deltas;
}

Result<CaseEventText> apply_final_verification_begin(DeviceCase& device_case, const CaseChangeContext& context) {
  if (!device_case.assessment) return err(std::string(kVerificationNeedsBaseline));
  FinalVerificationRecord record;
  record.schemaVersion = 1;
  record.startedAt = context.now;
  record.startedBy = context.operatorName;
  // The snapshot copies the values, so a later intake that replaces the assessment cannot alter
  // BEFORE.
  record.before = build_verification_snapshot(*device_case.assessment, device_case.lastIntakeMode, context.now);
  record.summary = std::string(kStartedSummary);
  // Replaces the whole record. With the old AFTER gone, the verification can be completed again.
  device_case.finalVerification = std::move(record);
  device_case.status = CaseStatus::VerificationPending;
  return CaseEventText{"final_verification_started", std::string(kStartedEventSummary),
                       std::string(kStartedEventDetail)};
}

Result<CaseEventText> apply_final_verification_complete(DeviceCase& device_case, const CaseChangeContext& context,
                                                        std::string_view request_mode) {
  if (!device_case.finalVerification) return err(std::string(kVerificationNotStarted));
  // Refers into the record that is replaced at the end, so whatever is still needed from it must
  // be copied before then.
  const FinalVerificationRecord& started = *device_case.finalVerification;
  if (started.after) return err(std::string(kVerificationAlreadyCompleted));
  if (!device_case.assessment) return err(std::string(kVerificationNoAssessment));
  const ConditionAssessment& assessment = *device_case.assessment;

  // AFTER must come from a measure taken after the start.
  const bool fresh = assessment.scoredAt > started.startedAt || !device_case.lastIntakeAt ||
                     *device_case.lastIntakeAt > started.startedAt;
  // Any one of the three conditions is enough. The comparison is strict, so a time equal to the
  // start is not fresh: 08:30 against a 09:00 start is refused, 10:00 passes.
  if (!fresh) return err(std::string(kVerificationNotFresh));

  std::string mode(trim_white_space(request_mode));
  if (mode.empty()) mode = device_case.lastIntakeMode.value_or("quick");

  // AFTER carries the time of the measure, not of this call. The certificate later compares it
  // with the assessment's scoredAt to see whether the case was measured again.
  VerificationSideSnapshot after = build_verification_snapshot(assessment, mode, assessment.scoredAt);
  const Outcome outcome = decide(after);
  std::vector<std::string> reasons = after_reasons(after);
  // A verified device has no reasons against it, so the record gets one line that says why it
  // passed.
  if (outcome.outcome == FinalVerificationOutcome::Verified) {
    reasons.assign(1, "No critical/high flags; Device Index available.");
  }

  FinalVerificationRecord record;
  record.schemaVersion = 1;
  record.startedAt = started.startedAt;
  record.startedBy = started.startedBy;
  record.before = started.before;
  record.completedAt = context.now;
  record.mode = mode;
  // The deltas must be computed before the next line moves `after` away.
  record.deltas = verification_deltas(record.before, after);
  record.after = std::move(after);
  record.outcome = outcome.outcome;
  record.summary = std::string(outcome.summary);
  record.reasons = std::move(reasons);

  // Built while the record still holds its summary and reasons; the assignment below moves them
  // out.
  CaseEventText text{"final_verification_complete", record.summary,
                     "outcome=" + std::string(final_verification_outcome_label(outcome.outcome)) +
                         "; mode=" + mode + "; " + join(record.reasons, " \xC2\xB7 ")};
  device_case.finalVerification = std::move(record);
  device_case.status = outcome.status;
  return text;
}

Result<DeviceCase> begin_final_verification(const FinalVerificationBeginRequest& request) {
  return run_case_step(request.caseId, request.operatorName, apply_final_verification_begin);
}

Result<DeviceCase> complete_final_verification(const FinalVerificationCompleteRequest& request) {
  return run_case_step(request.caseId, request.operatorName,
                     [&](DeviceCase& c, const CaseChangeContext& context) {
                       // The lambda adds the requested mode, which the two arguments of a case
                       // step do not carry.
                       return apply_final_verification_complete(c, context, request.mode);
                     });
}

}  // namespace velk::assurance
