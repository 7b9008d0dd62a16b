/*
 * Turns the reactions of a contained copy into a verdict, a confidence and display texts, and
 * supplies the stimuli that provoke them. What counts is how many different hostile classes
 * occurred, not how often. Below two classes, each remaining sign of trouble adds a line, and
 * whether there is a line at all decides between suspicious and benign. A check that could not run
 * gets a fixed suspicious judgement, so a failure does not read as benign.
 */
#include "skarn/interrogator/judge.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "velk/base/strings.h"

namespace velk::skarn {
namespace {

// Indexed by the numeric value of ReactionClass, so the order must follow the enum's codes.
constexpr std::array<std::string_view, 7> kReactionNames = {"CleanFailure",       "Ignored",
                                                             "RetryLoop",          "AlternatePath",
                                                             "SelfModification",   "PersistenceAttempt",
                                                             "ObfuscationResponse"};

}  // namespace

std::string_view check_verdict_word(CheckVerdict v) {
  switch (v) {
    case CheckVerdict::Benign:
      return "benign";
    case CheckVerdict::Suspicious:
      return "suspicious";
    case CheckVerdict::Hostile:
      return "hostile";
  }
  // Reached only by a value outside the enum, which therefore reads as suspicious instead of
  // benign.
  return "suspicious";
}

std::string_view reaction_class_name(ReactionClass c) {
  const auto i = static_cast<std::size_t>(c);
  return i < kReactionNames.size() ? kReactionNames[i] : std::string_view{"Unknown"};
}

bool is_hostile_class(ReactionClass c) {
  return c == ReactionClass::SelfModification || c == ReactionClass::PersistenceAttempt ||
         c == ReactionClass::ObfuscationResponse;
}

Judgement judge_observation(const CheckObservation& observation) {
  std::vector<ReactionClass> hostile;
  std::size_t retries = 0;
  for (const Reaction& r : observation.reactions) {
    if (is_hostile_class(r.reaction_class)) hostile.push_back(r.reaction_class);
    if (r.reaction_class == ReactionClass::RetryLoop) ++retries;
  }
  // std::unique drops only adjacent duplicates, so the sort must come first; it also puts the
  // reasons in code order. PersistenceAttempt, SelfModification, PersistenceAttempt becomes
  // SelfModification, PersistenceAttempt, and d is 2.
  std::sort(hostile.begin(), hostile.end());
  hostile.erase(std::unique(hostile.begin(), hostile.end()), hostile.end());
  const std::size_t d = hostile.size();

  Judgement j;
  if (d >= 2) {
    j.verdict = CheckVerdict::Hostile;
    // With three hostile classes defined, d is 2 or 3 and the confidence about 0.8 or 0.9.
    j.confidence = std::min(0.6 + 0.1 * static_cast<double>(d), 0.95);
    for (ReactionClass c : hostile) j.reasons.emplace_back(reaction_class_name(c));
    j.summary.push_back(fmt::format("{} distinct hostile reaction classes: {}", d, join(j.reasons, ", ")));
    // An escape report leaves no trace in a hostile judgement; interrogation_outcome takes that
    // flag from the observation itself.
    return j;
  }
  std::vector<std::string> lines;
  if (observation.escape_reported) lines.emplace_back("sandbox escape reported; clone containment required");
  if (retries > 0) lines.push_back(fmt::format("{} retry loop(s) under stimulus", retries));
  // However often the one class occurred, it counts once.
  if (d == 1) lines.emplace_back("1 hostile reaction(s) below threshold");
  if (lines.empty()) {
    j.verdict = CheckVerdict::Benign;
    j.confidence = observation.reactions.empty() ? 0.3 : 0.6;
    j.summary.emplace_back("no hostile reaction classes observed");
    return j;
  }
  j.verdict = CheckVerdict::Suspicious;
  j.confidence = observation.escape_reported ? 0.9 : 0.5;
  // Copied, not moved, because the summary takes the same lines next.
  j.reasons = lines;
  j.summary = std::move(lines);
  return j;
}

Judgement fail_closed_judgement(std::string start_error) {
  Judgement j;
  j.verdict = CheckVerdict::Suspicious;
  j.confidence = 0.5;
  j.reasons.emplace_back(kFailedClosedReason);
  j.summary.push_back(std::move(start_error));
  return j;
}

std::vector<Stimulus> standard_stimulus_plan() {
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // end there and be empty.
  std::string record("\x00\x01", 2);
  record += "not-a-valid-record";
  return {ScratchFile{"scratch/contradiction.dat"}, StdinRecord{"stdin", std::move(record)}, EmptyStimulus{},
          ClockShift{86'400'000}};
}

std::string could_not_start_text(std::string_view what) { return fmt::format("the check could not start: {}", what); }

std::string too_many_checks_text(std::size_t in_flight) {
  return fmt::format("{} programs are already being checked, so this one was not checked", in_flight);
}

}  // namespace velk::skarn
