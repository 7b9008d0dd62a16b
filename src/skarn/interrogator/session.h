// One contained check of a suspicious process: exemptions and refusals, the
// pause, the contained copy facing the standard stimuli, the judgement (fail
// closed when the check cannot run), the hold or release of the target, and
// the outcome actions. The controller state's lock is held by the caller for
// the whole check; the check reads no clock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/enigma/skarn_state.h"
#include "skarn/interrogator/judge.h"
#include "skarn/interrogator/outcomes.h"

namespace velk::skarn {

struct InterrogationReport {
  std::uint32_t pid = 0;
  std::string image;
  std::string check_id;  // "enigma-<pid>-<now>"
  std::string backend;
  std::uint64_t budget_ms = 0;
  std::uint64_t duration_ms = 0;  // at most budget_ms; budget_ms when the copy did not run
  CheckVerdict verdict = CheckVerdict::Suspicious;
  double confidence = 0.0;
  std::vector<std::string> reasons;
  std::vector<std::string> summary;
  std::vector<std::string> notes;  // start and resume failures, in order
  bool held = false;               // the target stays paused and is watched
  std::optional<std::uint64_t> next_attempt_ms;
  CheckOutcome outcome;
};

// Whether `image` is one of the exempt names: both keys are the file name
// with trailing ".exe" endings dropped in any letter case, in lower case.
bool is_exempt_image(std::string_view image, const std::vector<std::string>& exempt_images);

// Runs one check of `pid` (`image`) at `now`. Nothing when the check is
// refused (an exempt image, a process already held or checked, too many
// checks running): the refusal counts in interrogations_blocked and its
// text is left in last_error.
std::optional<InterrogationReport> interrogation_outcome(SkarnState& state, std::uint32_t pid,
                                                         std::string_view image, std::uint64_t now);

}  // namespace velk::skarn
