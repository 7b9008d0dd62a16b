// What the mosk evaluator answers for one event: the decision, the report of
// the response it ran, and the rollback's report within it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/mosk/ransom.h"

namespace velk::mosk {

// The token-sequence model's verdict on one event.
enum class TsmVerdict : std::uint8_t { Consistent = 0, Violation = 1, Unavailable = 2, NotEvaluated = 3 };

// One restored path: the file already matched its copy, was put back and
// verified, or could not be restored (with the reason).
struct RestoreOutcome {
  enum class Kind : std::uint8_t { AlreadyIntact, Restored, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed only

  static RestoreOutcome already_intact() { return {.kind = Kind::AlreadyIntact, .message = {}}; }
  static RestoreOutcome restored() { return {.kind = Kind::Restored, .message = {}}; }
  static RestoreOutcome failed(std::string why) { return {.kind = Kind::Failed, .message = std::move(why)}; }
  bool operator==(const RestoreOutcome&) const = default;
};

// "AlreadyIntact", "Restored", or Failed("<message>") (the message's
// double quotes and backslashes escaped).
std::string restore_outcome_debug(const RestoreOutcome& outcome);

struct RestoreResult {
  std::filesystem::path path;
  RestoreOutcome outcome;
  bool operator==(const RestoreResult&) const = default;
};

struct RollbackReport {
  std::vector<RestoreResult> restores;
  std::vector<std::filesystem::path> set_aside;  // former locations of the files moved aside
};

struct QuarantineFailure {
  std::filesystem::path path;
  std::string error;
  bool operator==(const QuarantineFailure&) const = default;
};

struct ResponseReport {
  std::vector<std::uint32_t> tree;  // actor first, in walk order
  std::vector<std::uint32_t> suspended;
  std::vector<std::uint32_t> killed;
  std::vector<std::uint32_t> skipped_protected;
  std::vector<RestoreResult> rolled_back;
  std::vector<std::filesystem::path> set_aside;
  std::vector<std::filesystem::path> quarantined;
  std::vector<QuarantineFailure> quarantine_failed;
  std::vector<std::string> errors;  // "suspend <pid>: <display>" / "kill <pid>: <display>"
};

// Outcomes: 1 log_only, 2 quarantine, 3 block_and_kill.
inline constexpr std::uint8_t kOutcomeLogOnly = 1;
inline constexpr std::uint8_t kOutcomeQuarantine = 2;
inline constexpr std::uint8_t kOutcomeBlockAndKill = 3;
// "log_only", "quarantine", "block_and_kill"; "" for any other value.
std::string_view mosk_outcome_word(std::uint8_t outcome);

struct MoskDecision {
  std::vector<std::string> reasons;
  bool suspend = false;
  std::uint8_t outcome = 0;
  std::uint8_t severity = 0;
  RansomAssessment ransom;
  std::vector<std::string> rules;
  std::optional<ResponseReport> response;
  std::uint32_t pid = 0;
  bool honey_bitten = false;
  TsmVerdict tsm = TsmVerdict::NotEvaluated;
};

}  // namespace velk::mosk
