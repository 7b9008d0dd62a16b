/*
 * Carries out the follow-ups of a judgement and records them in the CheckOutcome the caller passes
 * in. A freeze request chooses a target and stores a Noop answer, a quarantine request stores a
 * batch id or an error, and a ticket is simply stored. Each of the three also writes a line to
 * standard error.
 */
#include "skarn/interrogator/outcomes.h"

#include <cstdio>

#include <fmt/format.h>
#include <velk/platform/process_identity.h>

#include "quarantine/sets/sets.h"
#include "velk/mosk/protected_process.h"

namespace velk::skarn {

std::string display_freeze_outcome(const FreezeOutcome& outcome) {
  switch (outcome.kind) {
    case FreezeOutcome::Kind::Frozen:
      return fmt::format("frozen freeze_id={}", outcome.freeze_id);
    case FreezeOutcome::Kind::Noop:
      return "noop: " + outcome.text;
    case FreezeOutcome::Kind::Failed:
      return "failed: " + outcome.text;
  }
  return "noop: " + outcome.text;
}

void request_level3_freeze(CheckOutcome& outcome, std::optional<std::uint32_t> pid, std::string_view reason) {
  LevelThreeRequest request;
  request.reason = std::string(reason);
  request.outcome.kind = FreezeOutcome::Kind::Noop;
  // An explicit pid wins over the recorded copy.
  const std::optional<std::uint32_t> target = pid ? pid : outcome.clone_pid;
  // The missing target must be ruled out first, since the later tests dereference it. Pids 0 and
  // 1, this process and protected processes are refused; any other pid still gets a Noop, so no
  // branch freezes anything.
  if (!target) {
    request.outcome.text = std::string(kNoCloneHandle);
  } else if (*target < 2 || *target == platform::process_identity().pid() ||
             mosk::is_protected_process(*target, "")) {
    request.outcome.text = std::string(kFreezeRefused);
  } else {
    request.outcome.text = std::string(kFreezeLinuxOnly);
  }
  request.display = display_freeze_outcome(request.outcome);
  fmt::print(stderr, "VELK: interrogator Level-3 containment: {}\n", request.display);
  outcome.level3 = std::move(request);
}

Result<std::string> request_quarantine(CheckOutcome& outcome, std::string_view image, std::size_t reason_count) {
  Result<std::string> moved = quarantine::quarantine_detected_program(image);
  if (!moved) {
    outcome.quarantine_error = moved.error();
    fmt::print(stderr, "VELK: interrogator quarantine refused: {}\n", moved.error());
    return moved;
  }
  outcome.quarantine_batch = *moved;
  // Clears the error of an earlier refused request, so a successful move does not leave a batch id
  // and an old refusal side by side.
  outcome.quarantine_error.reset();
  fmt::print(stderr, "VELK: interrogator quarantine moved image into vault; reasons={} batch={}\n", reason_count,
             *moved);
  return moved;
}

void prepare_handoff_ticket(CheckOutcome& outcome, HandoffTicket ticket) {
  outcome.ticket = std::move(ticket);
  fmt::print(stderr, "VELK: interrogator prepared Korvel IV hand-off ticket\n");
}

}  // namespace velk::skarn
