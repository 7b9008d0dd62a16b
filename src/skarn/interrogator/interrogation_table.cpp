/*
 * Keeps two process-wide registries, each behind its own mutex: the holds, keyed by process id,
 * and the ids whose check is running. Backend calls fall between locked sections: a release copies
 * the entry, resumes the process unlocked, then locks again to erase the entry or record the
 * failure. Messages for standard error are likewise printed after the lock is dropped. An admitted
 * id counts against the limit until finish_check_in_flight removes it, whatever becomes of its
 * hold.
 */
#include "skarn/interrogator/interrogation_table.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace velk::skarn {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::uint32_t, InterrogationEntry> entries;
};

// Process-wide and never destroyed: threads may still use it at exit.
Table& table() {
  static Table* t = new Table;
  return *t;
}

// Separate from the hold table because a check can run without a hold, and a hold outlasts the
// check that made it.
struct InFlight {
  std::mutex mu;
  std::set<std::uint32_t> pids;
};

InFlight& in_flight() {
  static InFlight* f = new InFlight;
  return *f;
}

void print_needs_attention() { fmt::print(stderr, "VELK: {}\n", kNeedsAttentionText); }

// Marks an entry as given up; true when it was not so before.
bool give_up(InterrogationEntry& e) {
  // The old state has to be read before it is overwritten; it limits the message to the moment an
  // entry enters NeedsAttention.
  const bool first = e.state != HoldState::NeedsAttention;
  e.state = HoldState::NeedsAttention;
  e.next_attempt_ms = kNeverDue;
  return first;
}

}  // namespace

std::uint64_t record_hold(std::uint32_t pid, std::uint64_t instance_id, std::uint64_t now, bool failed) {
  bool announce = false;
  std::uint64_t next = 0;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    // An existing entry keeps its started_ms and its failure count, even when a new hold sets it
    // back to Held.
    auto [it, made] = t.entries.try_emplace(pid);
    InterrogationEntry& e = it->second;
    if (made) {
      e.started_ms = now;
      e.next_attempt_ms = now;
      e.pid = pid;
      e.state = failed ? HoldState::Retrying : HoldState::Held;
    }
    e.instance_id = instance_id;
    if (!failed) {
      e.state = HoldState::Held;
      e.next_attempt_ms = bin::sat_add(now, kHoldMs);
    } else {
      // Saturating matters: a count wrapped to 0 would pass the test below and make the shift
      // amount 0 - 1.
      if (e.resume_failures < std::numeric_limits<std::uint32_t>::max()) ++e.resume_failures;
      if (e.resume_failures > kResumeRetries) {
        announce = give_up(e);
      } else {
        e.state = HoldState::Retrying;
        // Failures 1 to 4 wait 1000, 2000, 4000 and 8000 ms, so the shift stays between 0 and 3;
        // the fifth failure takes the branch above.
        e.next_attempt_ms = bin::sat_add(now, 1000ull << (e.resume_failures - 1));
      }
    }
    next = e.next_attempt_ms;
  }
  if (announce) print_needs_attention();
  return next;
}

Status release_held_process(ContainmentBackend& backend, std::uint64_t instance_id, std::uint32_t pid,
                            std::uint64_t now) {
  std::optional<InterrogationEntry> entry;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    if (auto it = t.entries.find(pid); it != t.entries.end()) entry = it->second;
  }
  if (!entry) return {};
  if (entry->instance_id != instance_id) return err(std::string(kAlreadyCheckingText));
  Status resumed = backend.resume_target(pid);
  if (resumed) {
    Table& t = table();
    std::lock_guard lock(t.mu);
    t.entries.erase(pid);
    return {};
  }
  (void)record_hold(pid, instance_id, now, true);
  return resumed;
}

bool interrogation_active(std::uint32_t pid) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.entries.contains(pid);
}

std::vector<InterrogationEntry> snapshot_interrogation_table() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::vector<InterrogationEntry> out;
  out.reserve(t.entries.size());
  for (const auto& [pid, e] : t.entries) out.push_back(e);
  return out;
}

void resume_instance_holds(ContainmentBackend& backend, std::uint64_t instance_id) {
  // Walks a copy, so erasing from the map cannot invalidate the loop.
  for (const InterrogationEntry& e : snapshot_interrogation_table()) {
    if (e.instance_id != instance_id) continue;
    const bool resumed = backend.resume_target(e.pid).ok();
    bool announce = false;
    {
      Table& t = table();
      std::lock_guard lock(t.mu);
      // The table was unlocked during the resume, so the entry may be gone or belong to another
      // instance by now; either way it is left alone.
      auto it = t.entries.find(e.pid);
      if (it == t.entries.end() || it->second.instance_id != instance_id) continue;
      if (resumed) {
        t.entries.erase(it);
      } else {
        // One failed resume is enough to give up here, without the backoff that record_hold
        // applies.
        announce = give_up(it->second);
      }
    }
    if (announce) print_needs_attention();
  }
}

std::size_t checks_in_flight_count() {
  InFlight& f = in_flight();
  std::lock_guard lock(f.mu);
  return f.pids.size();
}

CheckAdmission admit_check_in_flight(std::uint32_t pid, std::size_t limit) {
  InFlight& f = in_flight();
  std::lock_guard lock(f.mu);
  // Membership is tested before the limit, so a pid already running gets AlreadyChecking even when
  // the set is full. Tests and insert share one lock, so two callers cannot both take the last
  // place.
  if (f.pids.contains(pid)) return {CheckAdmission::Outcome::AlreadyChecking, f.pids.size()};
  if (f.pids.size() >= limit) return {CheckAdmission::Outcome::TooMany, f.pids.size()};
  f.pids.insert(pid);
  return {CheckAdmission::Outcome::Admitted, f.pids.size()};
}

void finish_check_in_flight(std::uint32_t pid) {
  InFlight& f = in_flight();
  std::lock_guard lock(f.mu);
  f.pids.erase(pid);
}

}  // namespace velk::skarn
