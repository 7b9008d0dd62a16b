// The behaviour rule engine: scores processes from a stream of behaviour
// events over a sliding window, per actor (the topmost known ancestor), and
// raises at most one alert per event. It never stops or moves anything: the
// caller acts on the alert's kill target and quarantine path.
//
// The engine has no lock of its own; callers hold the behaviour engine
// cell's mutex (pack.h) around every call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velk/behavior/event.h"
#include "velk/behavior/rules.h"

namespace velk::behavior {

// A hash keyed per map from the platform random source, so that process ids
// chosen by an attacker cannot pile into one bucket.
struct KeyedHash {
  std::array<std::uint8_t, 16> key{};
  std::size_t operator()(std::uint64_t value) const;
};

struct ActorEntry {
  std::string image;
  std::string parent_image;
  std::uint64_t last_seen = 0;
  std::uint32_t ppid = 0;
};

struct WindowRecord {
  std::vector<std::uint16_t> matched;
  std::uint64_t ts_ms = 0;
  std::uint32_t actor = 0;
};

// The tally key: actor in the high bits, rule index in the low 16.
inline std::uint64_t tally_key(std::uint32_t actor, std::uint16_t rule) {
  return (static_cast<std::uint64_t>(actor) << 16) | rule;
}

inline constexpr std::string_view kReasonDisabled = "VELK_BEHAVIOR_DISABLE=1";
inline constexpr std::string_view kReasonParseErrors = "parse error budget";
inline constexpr std::string_view kReasonStalls = "stall budget";
inline constexpr std::string_view kReasonDrops = "backpressure drop budget";

// How long a tripped budget keeps the engine degraded before the budget
// counts restart and evaluation resumes.
inline constexpr std::chrono::seconds kBudgetCooldown{60};

struct BehaviorEngine {
  AllowLists allow;
  std::vector<CompiledRule> rules;
  std::uint64_t generation = 0;
  std::uint64_t window_ms = 0;
  std::uint64_t max_events = 0;
  std::uint64_t max_nodes = 0;
  std::uint32_t alert_score = 0;
  std::uint32_t high_score = 0;

  std::deque<WindowRecord> window;
  std::optional<std::string> degraded_reason;
  std::chrono::milliseconds stall_budget{5};
  std::uint64_t drop_budget = 10'000;
  std::uint32_t parse_error_budget = 64;
  std::uint32_t stall_count_budget = 32;
  bool kill_responses_enabled = true;
  bool medium_alerts_enabled = true;
  std::unordered_map<std::uint32_t, ActorEntry, KeyedHash> actors;
  std::unordered_map<std::uint64_t, std::uint32_t, KeyedHash> tallies;
  std::uint64_t latest_event_time = 0;
  // Budget counts: they restart when a cool-down ends.
  std::uint64_t drops = 0;
  std::uint64_t parse_errors = 0;
  std::uint32_t stalls = 0;
  bool disabled_by_environment = false;

  // When a tripped budget's cool-down ends (monotonic clock); unset while
  // healthy and for the permanent environment switch.
  std::optional<std::chrono::steady_clock::time_point> degraded_until;
  // Lifetime counts, never restarted.
  std::uint64_t lifetime_drops = 0;
  std::uint64_t lifetime_parse_errors = 0;
  std::uint64_t lifetime_stalls = 0;
  std::uint64_t budget_trips = 0;
};

struct BehaviorAlert {
  std::string rule_id;
  std::string technique;
  std::string severity;
  std::string confidence;
  std::string explanation;
  std::vector<std::string> notes;
  std::string message;
  std::optional<std::string> quarantine_path;
  std::optional<std::uint32_t> kill_target;
  std::uint32_t score = 0;
  std::uint32_t actor = 0;
  bool respond = false;
};

struct StepOutcome {
  enum class Kind : std::uint8_t { NotEvaluated, NoAlert, Alert };
  Kind kind = Kind::NotEvaluated;
  std::optional<BehaviorAlert> alert;  // set exactly for Kind::Alert
  std::uint64_t drops = 0;
};

inline constexpr std::string_view kNoteKillRefused = "kill refused: os-critical process";
inline constexpr std::string_view kNoteQuarantineRefused = "quarantine refused: protected os path";

struct EngineStatus {
  std::optional<std::string> degraded_reason;
  std::uint64_t window_length = 0;
  std::uint64_t drops = 0;
  std::uint64_t parse_errors = 0;
  std::uint32_t stalls = 0;
  std::uint64_t generation = 0;
  bool healthy = false;
  std::uint64_t lifetime_drops = 0;
  std::uint64_t lifetime_parse_errors = 0;
  std::uint64_t lifetime_stalls = 0;
  std::uint64_t budget_trips = 0;
};

// Evaluates one event. An absent engine answers not evaluated with drops 0.
StepOutcome behavior_rules_evaluate(std::optional<BehaviorEngine>& engine, const BehaviorEvent& event);
StepOutcome behavior_rules_evaluate(BehaviorEngine& engine, const BehaviorEvent& event);

EngineStatus engine_status_snapshot(const BehaviorEngine& engine);
bool behavior_engine_healthy(const BehaviorEngine& engine);
std::uint64_t behavior_engine_drops(const std::optional<BehaviorEngine>& engine);

// Removes the oldest window record and takes its hits off the tallies.
void evict_oldest_event(BehaviorEngine& engine, bool count_as_drop);

// file_basename, ASCII lower-cased, without a trailing ".exe".
std::string image_stem(std::string_view path);
// normalize_rule_path(path) equals an entry, or begins with an entry that
// ends in "/".
bool path_in_list(std::string_view path, const std::vector<std::string>& list);
bool basename_in_list(std::string_view path, const std::vector<std::string>& list);

// The lower-cased command line matches a flag entry (see the engine notes).
bool cmdline_has_flag(std::string_view lower_cmdline, const std::vector<std::string>& flags);

}  // namespace velk::behavior
