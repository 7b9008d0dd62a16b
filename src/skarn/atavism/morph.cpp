/*
 * Keeps the state of the morph layer: a rotation asks the chooser for a profile, logs it and
 * records its time, and those times in turn limit further rotations. Expired morphs are handed
 * back to the backend, and the kill switch undoes everything at once. The functions that take a
 * state do no locking, so the caller must guard it; those that use the process-wide slot take its
 * mutex themselves. Status is first copied out of the state with its lists capped, then reduced to
 * plain words for display.
 */
#include "skarn/atavism/morph.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "support/clock.h"
#include "support/paths.h"

namespace velk::skarn {
namespace {

// A time later than now, as after the clock is set back, gives age 0; plain unsigned subtraction
// would wrap to a huge age and drop the entry from the recent counts.
std::uint64_t age_at(std::uint64_t now, std::uint64_t t) { return now >= t ? now - t : 0; }

struct Slot {
  std::mutex mu;
  std::optional<AtavismState> state;
};

Slot& atavism_slot() {
  // Never deleted, so the slot stays usable while static objects are being destroyed.
  static Slot* slot = new Slot;
  return *slot;
}

}  // namespace

std::string_view profile_word(const MorphProfile& profile) {
  // Indexed by the variant's alternative, so the words must stay in the order of the types in
  // MorphProfile; a new alternative needs its word at the same position.
  static constexpr std::string_view kWords[] = {"posix_standard", "plan9_flavoured", "vms_echo", "hallucinated",
                                                "offset_shift"};
  return kWords[profile.index()];
}

std::string_view profile_word(const std::optional<MorphProfile>& profile) {
  return profile ? profile_word(*profile) : std::string_view("none");
}

MorphProfile XorshiftProfileChooser::choose_profile(double level, std::uint64_t rotation) {
  // Written as a negation so that a NaN level also lands here. Rotations 1, 2 and 3 give
  // plan9_flavoured, vms_echo and posix_standard.
  if (!(level > 0.6)) {
    switch (rotation % 3) {
      case 0: return PosixStandard{};
      case 1: return Plan9Flavoured{};
      default: return VmsEcho{};
    }
  }
  // A state of zero would stay zero through these shifts, which is why make_atavism_state replaces
  // a zero seed.
  std::uint64_t x = xorshift_state_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  xorshift_state_ = x;
  if (rotation % 2 == 1) {
    const std::uint64_t o = x * 0x2545F4914F6CDD1Dull;
    // The hex is not padded: low bits 0x00ab give "atavism-ab". The whole 64-bit product is kept
    // as the seed.
    return Hallucinated{{{fmt::format("atavism-{:x}", o & 0xFFFF), false}}, o};
  }
  // For example, low bits of 2 give 6714, whose low 12 bits are 2618, so the shift is 2634.
  const std::uint32_t low = static_cast<std::uint32_t>(x) * 3357u;
  return OffsetShift{(low & 0xFFFu) + 16};
}

AtavismState make_atavism_state(std::uint64_t seed) {
  AtavismState s;
  s.chooser = std::make_unique<XorshiftProfileChooser>(seed == 0 ? kChooserFallbackSeed : seed);
  s.morph_backend = std::make_unique<WindowsMorphBackend>();
  return s;
}

void append_atavism_log(AtavismState& state, std::string line) {
  if (state.log.size() >= kAtavismKept) state.log.pop_front();
  state.log.push_back(std::move(line));
}

std::uint32_t rotations_in_last_minute(const AtavismState& state, std::uint64_t now) {
  // A rotation at t=1000 still counts at 60999 and no longer at 61000.
  return static_cast<std::uint32_t>(std::count_if(state.rotation_times.begin(), state.rotation_times.end(),
                                                  [&](std::uint64_t t) { return age_at(now, t) < 60'000; }));
}

bool rotate_profile(AtavismState& state, std::uint64_t now, double level) {
  // A refusal changes nothing, so no rotation number is used up and no line is logged.
  if (!state.enabled || rotations_in_last_minute(state, now) >= kRotationLimitPerMinute) return false;
  state.rotations_total += 1;
  const std::uint64_t r = state.rotations_total;
  MorphProfile p = state.chooser->choose_profile(level, r);
  // Logged before the move below, which empties p.
  append_atavism_log(state, fmt::format("t={} rotate seq={} profile={} suspicion={:.2f}", now, r, profile_word(p),
                                        level));
  state.current_profile = std::move(p);
  // The 512 times kept far exceed the 60 the limit has to see, so dropping the oldest does not
  // loosen it.
  if (state.rotation_times.size() >= kAtavismKept) state.rotation_times.pop_front();
  state.rotation_times.push_back(now);
  return true;
}

void restore_expired_morphs(AtavismState& state, std::uint64_t now) {
  std::vector<std::uint32_t> expired;
  std::erase_if(state.morphed, [&](const MorphedProcess& m) {
    // A morph that expires exactly at now counts as expired. Its entry leaves the list before the
    // backend is called, so each is handed over once.
    if (m.expires_ms > now) return false;
    expired.push_back(m.pid);
    return true;
  });
  for (std::uint32_t pid : expired) {
    if (std::optional<std::string> failure = state.morph_backend->restore_morph(pid)) {
      append_atavism_log(state, fmt::format("t={} restore_failed pid={} reason={}", now, pid, *failure));
    }
    append_atavism_log(state, fmt::format("t={} revert pid={}", now, pid));
  }
}

void kill_switch(AtavismState& state) {
  // A state that was not built by make_atavism_state may have no backend; the rest of the reset
  // still applies.
  if (state.morph_backend) state.morph_backend->restore_all();
  state.enabled = false;
  state.morphed.clear();
  state.current_profile.reset();
  append_atavism_log(state, "kill_switch: Atavism off, all morphs restored");
}

void atavism_kill_switch() {
  Slot& slot = atavism_slot();
  {
    std::lock_guard lock(slot.mu);
    if (slot.state) kill_switch(*slot.state);
  }
  std::lock_guard lock(slot.mu);
  // Destroys the state with its log, so later snapshots report "not_installed" instead of a
  // disabled layer.
  slot.state.reset();
}

AtavismStatus atavism_status_of(const AtavismState& state, std::uint64_t now) {
  AtavismStatus s;
  s.enabled = state.enabled;
  s.sandbox_only = state.sandbox_only;
  s.backend = state.morph_backend ? state.morph_backend->backend_name() : "not_installed";
  // The null test comes first, so is_stub is called only on a backend that exists; a missing one
  // is reported as a stub.
  s.backend_support = !state.morph_backend || state.morph_backend->is_stub() ? "stub" : "real";
  s.current_profile = std::string(profile_word(state.current_profile));
  s.rotations_total = state.rotations_total;
  s.rotations_last_minute = rotations_in_last_minute(state, now);
  s.morphed_pids = state.morphed.size();
  s.induced_faults_last_hour = static_cast<std::uint64_t>(std::count_if(
      state.faults.begin(), state.faults.end(), [&](const AtavismFault& f) { return age_at(now, f.timestamp) < 3'600'000; }));
  s.exempt_pids.assign(state.exempt_pids.begin(), state.exempt_pids.end());
  // Walks from the back, where the newest entries are, so the cap of 20 cuts off the oldest.
  for (auto it = state.faults.rbegin(); it != state.faults.rend() && s.recent_faults.size() < 20; ++it) {
    s.recent_faults.push_back(*it);
  }
  for (auto it = state.log.rbegin(); it != state.log.rend() && s.recent_log.size() < 50; ++it) {
    s.recent_log.push_back(*it);
  }
  s.llm_architect = state.llm_architect;
  s.updated_ms = now;
  return s;
}

AtavismStatus atavism_status_snapshot() {
  Slot& slot = atavism_slot();
  std::lock_guard lock(slot.mu);
  const std::uint64_t now = unix_now_ms();
  if (slot.state) return atavism_status_of(*slot.state, now);
  AtavismStatus s;
  s.backend = "not_installed";
  s.backend_support = "stub";
  s.current_profile = "none";
  s.updated_ms = now;
  return s;
}

AtavismStatus atavism_status_view(AtavismStatus status) {
  auto display = [](std::string_view id) -> std::string {
    if (id == "macos_stub") return "macOS";
    if (id == "windows_stub") return "Windows";
    if (id == "not_installed") return "not set up";
    if (id == "linux_user_mode") return "Linux";
    // An identifier not listed above gets a neutral phrase, so a new backend's internal name does
    // not reach the display.
    return "this device";
  };
  auto shown = [](std::string_view profile) { return std::string(profile == "none" ? "none" : "on"); };
  status.backend = display(status.backend);
  status.current_profile = shown(status.current_profile);
  for (AtavismFault& f : status.recent_faults) {
    f.profile_at_time = shown(f.profile_at_time);
    f.fault_summary = "a program stopped while VELK was checking it";
  }
  status.recent_log.clear();
  return status;
}

std::filesystem::path skarn_dir() { return paths::resident_runtime_folder() / "skarn"; }

}  // namespace velk::skarn
