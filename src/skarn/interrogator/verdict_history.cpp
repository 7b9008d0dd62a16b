/*
 * Keeps a bounded list of finished checks for the whole process and derives status figures from
 * it. Adding, copying and scanning take the same mutex, so a reader sees whole records only. The
 * status call joins the last hour's window with the interrogation table and the checks in flight,
 * each read separately.
 */
#include "skarn/interrogator/verdict_history.h"

#include <deque>
#include <mutex>

#include "skarn/interrogator/interrogation_table.h"
#include "support/env.h"

namespace velk::skarn {
namespace {

struct History {
  std::mutex mu;
  std::deque<VerdictRecord> entries;
};

// Process-wide and never destroyed, like the interrogation table.
History& history() {
  static History* h = new History;
  return *h;
}

constexpr std::uint64_t kHourMs = 3'600'000;

}  // namespace

void record_verdict(std::uint64_t end_ms, std::uint64_t duration_ms) {
  History& h = history();
  std::lock_guard lock(h.mu);
  if (h.entries.size() >= kVerdictHistoryCap) h.entries.pop_front();
  h.entries.push_back({end_ms, duration_ms});
}

std::vector<VerdictRecord> verdict_history() {
  History& h = history();
  std::lock_guard lock(h.mu);
  return {h.entries.begin(), h.entries.end()};
}

VerdictWindow verdicts_last_hour(std::uint64_t now) {
  // Clamped at 0 so that a small `now` cannot wrap the unsigned subtraction. With now = 10,000,000
  // a check that ended at 6,400,000 is out and one at 6,400,001 is in.
  const std::uint64_t from = now > kHourMs ? now - kHourMs : 0;
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  History& h = history();
  std::lock_guard lock(h.mu);
  for (const VerdictRecord& r : h.entries) {
    if (r.end_ms <= from || r.end_ms > now) continue;
    ++count;
    sum = bin::sat_add(sum, r.duration_ms);
  }
  // Rounded down: durations 10 and 15 average 12.
  return {count, count == 0 ? 0 : sum / count};
}

InterrogatorStatus interrogator_status(std::uint64_t now) {
  InterrogatorStatus s;
  // An unset variable compares unequal, as does any text other than exactly 1.
  s.enabled = env_value(kInterrogatorEnableEnv) == std::string("1");
  const VerdictWindow window = verdicts_last_hour(now);
  s.verdicts_last_hour = window.count;
  s.average_duration_ms = window.average_duration_ms;
  // The table is read once: the held count and the ones needing attention
  // come from the same copy.
  const std::vector<InterrogationEntry> held = snapshot_interrogation_table();
  s.active_sessions = checks_in_flight_count();
  s.held_processes = held.size();
  for (const InterrogationEntry& e : held) {
    if (e.state == HoldState::NeedsAttention) ++s.needs_attention;
  }
  if (s.needs_attention > 0) s.attention = std::string(kNeedsAttentionText);
  return s;
}

}  // namespace velk::skarn
