// What a contained check does about its judgement: the Level-3 containment
// request after an escape, the quarantine of a hostile image and the
// hand-off ticket, gathered in the check's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"

namespace velk::skarn {

// The answer to a Level-3 freeze request.
struct FreezeOutcome {
  enum class Kind : std::uint8_t { Frozen, Noop, Failed };
  Kind kind = Kind::Noop;
  std::uint64_t freeze_id = 0;  // Frozen only
  std::string text;             // Noop and Failed
  bool operator==(const FreezeOutcome&) const = default;
};

// "frozen freeze_id=<id>", "noop: <text>" or "failed: <text>".
std::string display_freeze_outcome(const FreezeOutcome& outcome);

struct LevelThreeRequest {
  FreezeOutcome outcome;
  std::string display;
  std::string reason;
};

// Prepared for a hand-off after a hostile verdict; nothing receives it in
// this release, so it stays in the outcome.
struct HandoffTicket {
  std::string check_id;
  std::string image;
  std::vector<std::string> reasons;
  double confidence = 0.0;
  std::uint32_t pid = 0;
  bool acknowledged = false;
  bool operator==(const HandoffTicket&) const = default;
};

struct CheckOutcome {
  std::vector<std::string> actions;
  std::optional<LevelThreeRequest> level3;
  std::optional<std::string> quarantine_batch;
  std::optional<std::string> quarantine_error;
  std::optional<std::string> quarantined_image;
  std::optional<HandoffTicket> ticket;
  // The process id of a contained copy, when the backend reported one;
  // nothing records one in this release.
  std::optional<std::uint32_t> clone_pid;
  bool decoys_raised = false;
  bool morphs_raised = false;
  bool quarantine_requested = false;
  bool quarantine_moved = false;
  bool level3_requested = false;
};

inline constexpr std::string_view kNoCloneHandle = "no clone handle; freeze not applicable";
inline constexpr std::string_view kFreezeRefused = "protected process; freeze refused";
inline constexpr std::string_view kFreezeLinuxOnly = "Level-3 freeze is Linux-only in this build";

// Asks for Level-3 containment of `pid` (or of the contained copy the
// outcome records) and keeps the answer and the reason in the outcome. No
// process to act on, a protected one (below 2, this process, or one the
// behaviour engine protects) and this build all answer a Noop; the answer
// is printed on standard error.
void request_level3_freeze(CheckOutcome& outcome, std::optional<std::uint32_t> pid, std::string_view reason);

// Hands `image` to the quarantine and keeps the batch id (or the refusal)
// in the outcome; `reason_count` is reported with a move. The line on
// standard error says which.
Result<std::string> request_quarantine(CheckOutcome& outcome, std::string_view image, std::size_t reason_count);

// Keeps `ticket` in the outcome in place of any earlier one.
void prepare_handoff_ticket(CheckOutcome& outcome, HandoffTicket ticket);

}  // namespace velk::skarn
