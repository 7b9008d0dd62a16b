// The judgement of a contained check: what the contained copy's reactions
// say about the program (benign, suspicious or hostile, with a confidence),
// the standard stimulus plan every check uses, and the texts of the ways a
// check cannot start or is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/interrogator/containment.h"

namespace velk::skarn {

enum class CheckVerdict : std::uint8_t { Benign, Suspicious, Hostile };

std::string_view check_verdict_word(CheckVerdict v);

// The reaction class's name ("SelfModification", ...).
std::string_view reaction_class_name(ReactionClass c);
// SelfModification, PersistenceAttempt and ObfuscationResponse.
bool is_hostile_class(ReactionClass c);

struct Judgement {
  CheckVerdict verdict = CheckVerdict::Suspicious;
  double confidence = 0.0;
  std::vector<std::string> reasons;
  std::vector<std::string> summary;
  bool operator==(const Judgement&) const = default;
};

// Two or more distinct hostile classes are hostile (confidence 0.6 + 0.1
// per class, at most 0.95; the class names in code order). Otherwise an
// escape report, retry loops or a single hostile class make it suspicious
// (0.9 with an escape, else 0.5), and nothing of these benign (0.6 with
// reactions, 0.3 without).
Judgement judge_observation(const CheckObservation& observation);

// What a check that cannot run is judged: suspicious, 0.5, "internal error;
// failed closed", the start failure as its summary.
Judgement fail_closed_judgement(std::string start_error);
inline constexpr std::string_view kFailedClosedReason = "internal error; failed closed";

// The stimuli of every check, in order: a scratch file, a malformed
// standard-input record, an empty stimulus and a clock shift of one day.
std::vector<Stimulus> standard_stimulus_plan();

// Why a check could not start, as displayed. The backend's own text of an
// unavailable check is kept by the caller but not shown.
inline constexpr std::string_view kCheckUnavailableText = "checking programs is not available in this release";
std::string could_not_start_text(std::string_view what);

// Why a check was refused, as displayed.
inline constexpr std::string_view kExemptImageText = "this program is protected; no check was started";
std::string too_many_checks_text(std::size_t in_flight);

}  // namespace velk::skarn
