/*
 * Condenses the shared controller state into a flat record, and stores and reloads that record as
 * JSON. enigma_status_from_state does the condensing and takes no lock; enigma_status_snapshot and
 * write_final_enigma_status lock the state around it. Only the snapshot fills in the running flag
 * and the update time. The file carries no MAC, so a reader learns only that it has the right
 * shape.
 */
#include "skarn/enigma/enigma_status.h"

#include <algorithm>

#include <velk/platform/file_ops.h>

#include "skarn/interrogator/interrogation_table.h"
#include "support/clock.h"
#include "support/files.h"

namespace velk::skarn {
namespace {

constexpr std::uint64_t kHourMs = 3'600'000;

// Counts over the whole queue, so the times need not be sorted, and nothing is removed from it.
std::uint64_t in_last_hour(const std::deque<std::uint64_t>& times, std::uint64_t now) {
  return static_cast<std::uint64_t>(std::count_if(times.begin(), times.end(), [&](std::uint64_t t) {
    // A time ahead of `now`, as after the clock is set back, counts as age 0; plain unsigned
    // subtraction would wrap to a huge age. With now 10,000,000, a time of 6,400,000 is exactly
    // one hour old and left out, while 6,400,001 is counted.
    return (now >= t ? now - t : 0) < kHourMs;
  }));
}

}  // namespace

EnigmaStatus enigma_status_from_state(const SkarnState& state, std::uint64_t now) {
  EnigmaStatus s;
  s.suspicion = state.suspicion;
  s.active_noise = state.noise ? state.noise->rows.size() : 0;
  s.atavism_enabled = state.atavism.enabled;
  if (state.atavism.current_profile) s.atavism_profile = std::string(profile_word(*state.atavism.current_profile));
  // This number comes from the interrogation table's own counter, not from `state`.
  s.interrogations_in_flight = checks_in_flight_count();
  s.interrogations_blocked = state.interrogations_blocked;
  s.max_concurrent_interrogations = state.max_concurrent_interrogations;
  s.dissolutions_succeeded_last_hour = in_last_hour(state.dissolutions_succeeded_at, now);
  s.dissolutions_fallback_last_hour = in_last_hour(state.dissolutions_fallback_at, now);
  s.executioner_enabled = state.executioner_enabled;
  s.soc_override_set = state.soc_override.has_value();
  s.halted = state.halted;
  // Without a backend the record keeps its defaults, an empty name and Stub.
  if (state.sandbox_backend) {
    s.sandbox_backend = state.sandbox_backend->backend_name();
    s.sandbox_support = state.sandbox_backend->support_level();
  }
  s.last_error = state.last_error;
  return s;
}

EnigmaStatus enigma_status_snapshot() {
  SkarnStateHandle h = shared_skarn_state();
  // The handle is declared before the lock, so the mutex is released before the handle is let go.
  // One clock reading serves both the hourly counts and updated_ms.
  std::lock_guard lock(h->mu);
  const std::uint64_t now = unix_now_ms();
  EnigmaStatus s = enigma_status_from_state(h->state, now);
  s.running = skarn_threads_running().load() && !h->state.halted;
  s.updated_ms = now;
  return s;
}

std::string serialize_enigma_status(const EnigmaStatus& status) { return json::encode(status); }

std::filesystem::path enigma_status_path() { return enigma_dir() / "enigma-status.json"; }

void write_enigma_status(const EnigmaStatus& status) {
  (void)platform::make_private_dir(enigma_dir());
  (void)atomic_write_private(enigma_status_path(), serialize_enigma_status(status));
}

void write_final_enigma_status() {
  EnigmaStatus s;
  {
    // The inner block ends the lock before the file is written, so a slow disk does not hold up
    // users of the state.
    SkarnStateHandle h = shared_skarn_state();
    std::lock_guard lock(h->mu);
    s = enigma_status_from_state(h->state, unix_now_ms());
  }
  write_enigma_status(s);
}

std::optional<EnigmaStatus> read_enigma_status(const std::filesystem::path& path) {
  Result<std::string> text = read_regular_file_bounded(path, kMaxEnigmaStatusBytes);
  if (!text) return std::nullopt;
  // Unknown fields are denied, so a record with an extra key is treated like a missing file.
  Result<EnigmaStatus> status = json::decode_text<EnigmaStatus>(*text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace velk::skarn
