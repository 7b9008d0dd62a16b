// The history of finished contained checks, oldest first, and the
// interrogator's status as the pages show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::skarn {

struct VerdictRecord {
  std::uint64_t end_ms = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const VerdictRecord&) const = default;
};

// The history keeps at most this many checks; the oldest go first.
inline constexpr std::size_t kVerdictHistoryCap = 4096;

// Adds one finished check.
void record_verdict(std::uint64_t end_ms, std::uint64_t duration_ms);
// A copy of the history, oldest first.
std::vector<VerdictRecord> verdict_history();

// The checks that ended in the hour up to `now` (after now - 1 hour, at
// most now) and their average duration (0 when there are none).
struct VerdictWindow {
  std::uint64_t count = 0;
  std::uint64_t average_duration_ms = 0;
};
VerdictWindow verdicts_last_hour(std::uint64_t now);

inline constexpr std::string_view kInterrogatorEnableEnv = "VELK_SKARN_INTERROGATOR";
inline constexpr std::string_view kNotConfidentLine =
    "VELK is not sure enough that the program is harmful, so no action was taken.";
inline constexpr std::string_view kInterrogatorEnforcement =
    "Not available in this release: no program is paused or checked.";

struct InterrogatorStatus {
  bool enabled = false;
  std::string backend = "this device";
  std::string backend_support = "stub";
  std::uint64_t active_sessions = 0;
  std::uint64_t concurrency_limit = 4;
  std::uint64_t verdicts_last_hour = 0;
  std::uint64_t average_duration_ms = 0;
  std::uint64_t held_processes = 0;
  bool kill_enabled = false;
  std::string enforcement{kInterrogatorEnforcement};
  std::uint64_t needs_attention = 0;
  std::optional<std::string> attention;
  std::string not_confident_line{kNotConfidentLine};
};

// The status at `now` (Unix ms) from the history, the interrogation table
// and the checks in flight; reads no controller state.
InterrogatorStatus interrogator_status(std::uint64_t now);

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::InterrogatorStatus> {
  using R = velk::skarn::InterrogatorStatus;
  static constexpr std::string_view name = "InterrogatorStatus";
  static constexpr auto fields = std::tuple{field("enabled", &R::enabled),
                                            field("backend", &R::backend),
                                            field("backendSupport", &R::backend_support),
                                            field("activeSessions", &R::active_sessions),
                                            field("concurrencyLimit", &R::concurrency_limit),
                                            field("verdictsLastHour", &R::verdicts_last_hour),
                                            field("averageDurationMs", &R::average_duration_ms),
                                            field("heldProcesses", &R::held_processes),
                                            field("killEnabled", &R::kill_enabled),
                                            field("enforcement", &R::enforcement),
                                            field("needsAttention", &R::needs_attention),
                                            nullable_field("attention", &R::attention),
                                            field("notConfidentLine", &R::not_confident_line)};
};
