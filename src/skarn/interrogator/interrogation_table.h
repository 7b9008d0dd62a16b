// The process-wide bookkeeping of the contained checks.
//
// The interrogation table maps a process id to the hold on it: a process in
// it is paused by a check, or was paused and could not be resumed. Entries
// are created by record_hold (a hostile verdict holds a process; a failed
// resume retries it with a 1, 2, 4, 8 second backoff and, after the fifth
// failure, gives up: NeedsAttention) and leave it when a resume succeeds.
// Each entry names the controller instance (SkarnState::instance_id) whose
// backend paused the process; only that instance releases it.
//
// The set of checks in flight holds the process ids whose check is running.
//
// Lock order: the controller's state lock may be held when any function here
// is called; each takes its own table's lock alone and never calls a backend
// while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "skarn/interrogator/containment.h"
#include "velk/base/bytes.h"
#include "velk/base/result.h"

namespace velk::skarn {

enum class HoldState : std::uint8_t {
  Held = 0,            // kept paused by a hostile verdict
  Retrying = 1,        // a resume failed; tried again after the backoff
  NeedsAttention = 2,  // resumes given up; never due again
};

struct InterrogationEntry {
  std::uint64_t started_ms = 0;       // when the entry was made; never changed
  std::uint64_t next_attempt_ms = 0;  // a release is due from then; the largest u64 in NeedsAttention
  std::uint64_t instance_id = 0;      // the controller instance that paused the process
  std::uint32_t pid = 0;
  std::uint32_t resume_failures = 0;  // saturating
  HoldState state = HoldState::Held;
  bool operator==(const InterrogationEntry&) const = default;
};

inline constexpr std::uint64_t kNeverDue = std::numeric_limits<std::uint64_t>::max();

// A hostile verdict holds its process this long before a release is due.
inline constexpr std::uint64_t kHoldMs = 60'000;
// Resumes that may fail before the process needs attention.
inline constexpr std::uint32_t kResumeRetries = 4;

inline constexpr std::string_view kAlreadyCheckingText = "this program is already being checked";
inline constexpr std::string_view kNeedsAttentionText =
    "A program that VELK paused could not be resumed. It needs attention: close it or restart this computer.";

// Records a hold on `pid` for `instance_id` at `now` and returns its next
// attempt time. A new entry starts Held (or Retrying when `failed`); an
// existing one takes the given instance. Not failed: Held, due after
// kHoldMs. Failed: one more failure; up to kResumeRetries failures the entry
// is Retrying, due after 1000 ms x 2^(failures - 1); after that it needs
// attention (kNeverDue), and the first time it does, "VELK: " +
// kNeedsAttentionText is printed on standard error.
std::uint64_t record_hold(std::uint32_t pid, std::uint64_t instance_id, std::uint64_t now, bool failed);

// Resumes `pid` when the table holds it for `instance_id`: no entry is
// success with nothing to do; an entry of another instance is the error
// kAlreadyCheckingText and the backend is not called. A resume that works
// removes the entry; one that fails is recorded (record_hold, failed) and
// its error returned.
Status release_held_process(ContainmentBackend& backend, std::uint64_t instance_id, std::uint32_t pid,
                            std::uint64_t now);

// Whether the table holds an entry for `pid`.
bool interrogation_active(std::uint32_t pid);

// A copy of every entry, ordered by process id.
std::vector<InterrogationEntry> snapshot_interrogation_table();

// The tear-down of a controller instance: every entry of `instance_id` is
// resumed through `backend`. A resumed entry leaves the table; one that
// cannot be resumed needs attention (kNeverDue), with the standard-error
// line the first time.
void resume_instance_holds(ContainmentBackend& backend, std::uint64_t instance_id);

// The number of process ids whose check is running.
std::size_t checks_in_flight_count();

// Whether a check of `pid` may start while at most `limit` run: Admitted
// adds the pid to the checks in flight; AlreadyChecking when it is there
// already; TooMany (with the number running) when `limit` or more are.
struct CheckAdmission {
  enum class Outcome : std::uint8_t { Admitted, AlreadyChecking, TooMany };
  Outcome outcome = Outcome::Admitted;
  std::size_t in_flight = 0;
};
CheckAdmission admit_check_in_flight(std::uint32_t pid, std::size_t limit);
// The check of `pid` has ended.
void finish_check_in_flight(std::uint32_t pid);

}  // namespace velk::skarn
