/*
 * Runs one contained check from admission to bookkeeping. Exempt images are refused first; then
 * due holds are released, the pid is admitted, the process is paused, a copy is run and its
 * observation judged. A hostile verdict keeps the process paused under a hold, while other
 * verdicts resume it. Refusals return no report and count as blocked, whereas a check that cannot
 * start still yields a report, judged as failed closed. Once a pid is admitted, control must reach
 * finish_check_in_flight, or the pid keeps its place and later checks of it are refused.
 */
#include "skarn/interrogator/session.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "skarn/backends/backends.h"
#include "skarn/interrogator/interrogation_table.h"
#include "skarn/interrogator/verdict_history.h"
#include "skarn/noise_host/noise_runtime.h"
#include "velk/base/strings.h"

namespace velk::skarn {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Both the image and the list entries pass through this function, so they are compared in the same
// form.
std::string exempt_key(std::string_view image) { return exe_stem_lower(image, ExeSuffixCase::Any); }

// Raises the decoy layer's alert times (behaviour and integrity).
void raise_decoy_alerts() {
  stamp_shared_state_time();
  stamp_shared_state_time_alt();
}

// Each refusal goes through here, which keeps the blocked count and the last error in step.
void refuse(SkarnState& state, std::string_view text) {
  ++state.interrogations_blocked;
  set_last_error(state, text);
}

// Needs the report's verdict, confidence and reasons filled in, because the hostile case copies
// them into the ticket. The escape is handled apart from the verdict, as it can accompany a
// suspicious or a hostile one.
void take_outcome_actions(InterrogationReport& report, bool escape_reported) {
  CheckOutcome& out = report.outcome;
  if (escape_reported) {
    // With no pid given, the request falls back to clone_pid, and if that is empty it answers Noop
    // with kNoCloneHandle. The flag set next therefore means that a request was made, not that
    // something was frozen.
    request_level3_freeze(out, std::nullopt, "clone reported an escape during the check");
    out.level3_requested = true;
    out.actions.emplace_back("clone containment requested after escape report");
  }
  switch (report.verdict) {
    case CheckVerdict::Benign:
      out.actions.emplace_back("benign: original released; audit only");
      break;
    case CheckVerdict::Suspicious:
      raise_decoy_alerts();
      out.decoys_raised = true;
      out.actions.emplace_back("suspicious: raised MOSK/Teyo suspicion; keep watching");
      break;
    case CheckVerdict::Hostile: {
      raise_decoy_alerts();
      out.decoys_raised = true;
      out.morphs_raised = true;
      out.quarantine_requested = true;
      // A refused move does not end the hostile path: the error becomes an action line, and the
      // ticket is still prepared.
      Result<std::string> moved = request_quarantine(out, report.image, report.reasons.size());
      if (!moved) {
        out.actions.push_back("quarantine request failed: " + moved.error());
      } else {
        out.quarantine_moved = true;
        out.quarantined_image = report.image;
      }
      prepare_handoff_ticket(out, HandoffTicket{.check_id = report.check_id,
                                                .image = report.image,
                                                .reasons = report.reasons,
                                                .confidence = report.confidence,
                                                .pid = report.pid,
                                                .acknowledged = false});
      out.actions.emplace_back(
          "hostile: original held; quarantine requested; noise/atavism raised; Korvel IV ticket prepared");
      break;
    }
  }
}

}  // namespace

bool is_exempt_image(std::string_view image, const std::vector<std::string>& exempt_images) {
  const std::string key = exempt_key(image);
  return std::any_of(exempt_images.begin(), exempt_images.end(),
                     [&](const std::string& entry) { return exempt_key(entry) == key; });
}

std::optional<InterrogationReport> interrogation_outcome(SkarnState& state, std::uint32_t pid,
                                                         std::string_view image, std::uint64_t now) {
  if (is_own_program_image(image) || is_exempt_image(image, state.extra_exempt_images)) {
    refuse(state, kExemptImageText);
    return std::nullopt;
  }
  // The limit is compared before multiplying, so the product cannot wrap: 30 seconds gives 30000
  // ms, and a value above kMaxU64 / 1000 gives kMaxU64.
  const std::uint64_t budget =
      state.interrogation_max_secs > kMaxU64 / 1000 ? kMaxU64 : state.interrogation_max_secs * 1000;
  // A setting of 0 or 1 acts as 2, and one above 4 acts as 4.
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(state.max_concurrent_interrogations, 2, 4));
  const std::vector<Stimulus> plan = standard_stimulus_plan();

  InterrogationReport report;
  report.pid = pid;
  report.image = std::string(image);
  report.check_id = fmt::format("enigma-{}-{}", pid, now);
  report.budget_ms = budget;

  // Sweep: release this instance's holds that have come due.
  ContainmentBackend* backend = state.sandbox_backend.get();
  if (backend != nullptr) {
    // Must run before the interrogation_active test, so that a due hold on this same pid can be
    // released and the check go ahead. If that release fails, the entry stays and the test refuses
    // the check.
    for (const InterrogationEntry& e : snapshot_interrogation_table()) {
      if (e.instance_id == state.instance_id && e.state != HoldState::NeedsAttention && e.next_attempt_ms <= now) {
        (void)release_held_process(*backend, state.instance_id, e.pid, now);
      }
    }
  }

  // Catches holds of other instances too, which the sweep skips.
  if (interrogation_active(pid)) {
    refuse(state, kAlreadyCheckingText);
    return std::nullopt;
  }
  const CheckAdmission admission = admit_check_in_flight(pid, limit);
  if (admission.outcome == CheckAdmission::Outcome::AlreadyChecking) {
    refuse(state, kAlreadyCheckingText);
    return std::nullopt;
  }
  if (admission.outcome == CheckAdmission::Outcome::TooMany) {
    refuse(state, too_many_checks_text(admission.in_flight));
    return std::nullopt;
  }

  // A state always has its backend; without one the check cannot start and
  // fails closed like any other check that cannot run.
  report.backend = backend != nullptr ? backend->backend_name() : std::string("none");
  Judgement judgement;
  bool escape_reported = false;
  // Set only after a successful suspend, and so the sign that a resume is owed. It also implies
  // that the backend is not null, which the resume below relies on.
  bool paused = false;
  Status suspended = backend != nullptr ? backend->suspend_target(pid) : Status(err(std::string("no backend")));
  if (!suspended) {
    report.notes.emplace_back(kCheckUnavailableText);
    const std::string start_error = could_not_start_text("original not suspended");
    report.notes.push_back(start_error);
    judgement = fail_closed_judgement(start_error);
    // A check that did not run is reported with its whole budget as duration, here and when the
    // copy fails.
    report.duration_ms = budget;
  } else {
    paused = true;
    Result<CheckObservation> observed = backend->run_contained_copy(pid, plan, budget);
    if (!observed) {
      // The process is already paused at this point; the failed-closed verdict is Suspicious, so
      // it still reaches the resume below.
      const std::string start_error = could_not_start_text(observed.error());
      report.notes.push_back(start_error);
      judgement = fail_closed_judgement(start_error);
      report.duration_ms = budget;
    } else {
      judgement = judge_observation(*observed);
      escape_reported = observed->escape_reported;
      // A backend that reports 70000 ms against a budget of 60000 is recorded as 60000.
      report.duration_ms = std::min(observed->duration_ms, budget);
    }
  }
  report.verdict = judgement.verdict;
  report.confidence = judgement.confidence;
  report.reasons = std::move(judgement.reasons);
  report.summary = std::move(judgement.summary);

  // Only judge_observation can return Hostile, and it runs after a successful suspend, so the hold
  // refers to a process that was paused. It falls due kHoldMs after now.
  if (report.verdict == CheckVerdict::Hostile) {
    report.held = true;
    report.next_attempt_ms = record_hold(pid, state.instance_id, now, false);
  } else if (paused) {
    Status resumed = backend->resume_target(pid);
    if (!resumed) {
      report.notes.emplace_back(kCheckUnavailableText);
      // The process may still be paused, so it enters the table as a failed resume; for a new
      // entry the next attempt is due 1000 ms after now, and a later check's sweep makes it.
      report.next_attempt_ms = record_hold(pid, state.instance_id, now, true);
      report.held = true;
    }
  }

  // The end time is worked out from now and the duration, which can be as large as kMaxU64, so a
  // plain addition could wrap.
  record_verdict(bin::sat_add(now, report.duration_ms), report.duration_ms);
  take_outcome_actions(report, escape_reported);

  // Comes after any hold is recorded, so a held pid passes from one registry to the other without
  // a gap in which a new check could be admitted.
  finish_check_in_flight(pid);
  ++state.interrogations_completed;
  if (report.verdict == CheckVerdict::Suspicious) add_suspicion(state, 0.05);
  if (report.verdict == CheckVerdict::Hostile) add_suspicion(state, 0.2);
  // A failed resume sets held as well, so a process judged benign or suspicious can be listed here
  // too.
  if (report.held) state.suspect_pids.push_back(pid);
  return report;
}

}  // namespace velk::skarn
