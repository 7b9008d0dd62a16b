// The morph layer ("atavism"): morph profiles, the profile chooser, the
// morph backend, the morph state with its rotation and restore steps and the
// kill switch, the process-wide atavism slot and the layer's status record.
//
// In this release the state starts switched off and nothing switches it on,
// and the only backend is the Windows stub: no profile is rotated and no
// process is morphed, and the status reports the layer as off.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::skarn {

// ---- profiles ----------------------------------------------------------------

struct PosixStandard {};
struct Plan9Flavoured {};
struct VmsEcho {};
struct Hallucinated {
  std::vector<std::pair<std::string, bool>> names;  // one entry in this release
  std::uint64_t seed = 0;
};
struct OffsetShift {
  std::uint32_t shift = 16;  // 16 to 4111
};
using MorphProfile = std::variant<PosixStandard, Plan9Flavoured, VmsEcho, Hallucinated, OffsetShift>;

// "posix_standard", "plan9_flavoured", "vms_echo", "hallucinated" or
// "offset_shift".
std::string_view profile_word(const MorphProfile& profile);
// The word, or "none" for no profile.
std::string_view profile_word(const std::optional<MorphProfile>& profile);

// Picks the profile of rotation number `rotation` at suspicion `level`.
class ProfileChooser {
 public:
  virtual ~ProfileChooser() = default;
  virtual MorphProfile choose_profile(double level, std::uint64_t rotation) = 0;
};

// Seed of the chooser when the clock reads 0.
inline constexpr std::uint64_t kChooserFallbackSeed = 0x9E3779B97F4A7C15ull;

// Up to level 0.6 the rotation number modulo 3 picks posix_standard,
// plan9_flavoured or vms_echo and the state is left alone. Above it the
// xorshift state advances one step (x ^= x >> 12, x ^= x << 25, x ^= x >> 27):
// odd rotations give hallucinated, named "atavism-" + the low 16 bits of
// x * 0x2545F4914F6CDD1D in hex, even ones offset_shift by
// ((low 32 bits of x) * 3357 & 0xFFF) + 16.
class XorshiftProfileChooser final : public ProfileChooser {
 public:
  explicit XorshiftProfileChooser(std::uint64_t seed) : xorshift_state_(seed) {}
  MorphProfile choose_profile(double level, std::uint64_t rotation) override;
  std::uint64_t state() const { return xorshift_state_; }

 private:
  std::uint64_t xorshift_state_;
};

// ---- backend -----------------------------------------------------------------

// Applies and removes morphs.
class MorphBackend {
 public:
  virtual ~MorphBackend() = default;
  virtual std::string backend_name() const = 0;
  virtual bool is_stub() const = 0;
  // Applies `profile` to the process; answers what it did.
  virtual std::string apply_morph(std::uint32_t pid, const MorphProfile& profile) = 0;
  // Undoes the morph of one process; the error text when it cannot.
  virtual std::optional<std::string> restore_morph(std::uint32_t pid) = 0;
  virtual void restore_all() = 0;
};

// The Windows backend: "windows_stub"; applies nothing and restores at once.
class WindowsMorphBackend final : public MorphBackend {
 public:
  std::string backend_name() const override { return "windows_stub"; }
  bool is_stub() const override { return true; }
  std::string apply_morph(std::uint32_t, const MorphProfile&) override {
    return "Windows morph backend is a stub; no morph applied";
  }
  std::optional<std::string> restore_morph(std::uint32_t) override { return std::nullopt; }
  void restore_all() override {}
};

// ---- state -------------------------------------------------------------------

struct MorphedProcess {
  std::uint32_t pid = 0;
  MorphProfile profile;
  std::uint64_t expires_ms = 0;
};

struct AtavismFault {
  std::uint32_t pid = 0;
  std::string profile_at_time;  // the word of the profile then in force, or "none"
  std::string fault_summary;
  std::uint64_t timestamp = 0;
  bool operator==(const AtavismFault&) const = default;
};

inline constexpr std::size_t kAtavismKept = 512;  // rotation times and log lines
inline constexpr std::uint32_t kRotationLimitPerMinute = 60;

struct AtavismState {
  std::deque<std::uint64_t> rotation_times;  // oldest first, at most kAtavismKept
  std::vector<MorphedProcess> morphed;
  std::deque<AtavismFault> faults;  // oldest first
  std::deque<std::string> log;      // oldest first, at most kAtavismKept
  std::optional<MorphProfile> current_profile;
  std::set<std::uint32_t> exempt_pids;
  std::uint64_t rotations_total = 0;
  std::unique_ptr<ProfileChooser> chooser;
  std::unique_ptr<MorphBackend> morph_backend;
  bool enabled = false;
  bool sandbox_only = true;
  bool llm_architect = false;
};

// A fresh state: switched off, the xorshift chooser seeded with `seed`
// (kChooserFallbackSeed for 0), the platform's morph backend.
AtavismState make_atavism_state(std::uint64_t seed);

// Appends one log line; the oldest goes first when kAtavismKept are held.
void append_atavism_log(AtavismState& state, std::string line);

// Rotations less than 60 000 ms before `now` (a later one counts as age 0).
std::uint32_t rotations_in_last_minute(const AtavismState& state, std::uint64_t now);

// One rotation when the layer is enabled and fewer than
// kRotationLimitPerMinute happened in the last minute: a new rotation
// number, a profile from the chooser, the log line "t=<now> rotate seq=<r>
// profile=<word> suspicion=<level, two decimals>", the profile in force and
// the time kept. True when it rotated.
bool rotate_profile(AtavismState& state, std::uint64_t now, double level);

// Removes from `morphed` every process whose morph has expired at `now`
// (in list order) and restores it through the backend, logging
// "t=<now> restore_failed pid=<pid> reason=<text>" for a failure and
// "t=<now> revert pid=<pid>" for each.
void restore_expired_morphs(AtavismState& state, std::uint64_t now);

// Restores every morph and switches the layer off: restore_all, disabled,
// nothing morphed, no profile, and the log line
// "kill_switch: Atavism off, all morphs restored".
void kill_switch(AtavismState& state);

// ---- the slot and the status -------------------------------------------------

// Applies kill_switch to the state in the process-wide atavism slot, if
// there is one, and empties the slot. Nothing in this release fills it.
void atavism_kill_switch();

inline constexpr std::string_view kAtavismEnforcement =
    "User-mode view layer for programs VELK launched or is examining. Off by default.";

struct AtavismStatus {
  bool enabled = false;
  bool sandbox_only = true;
  std::string enforcement{kAtavismEnforcement};
  std::string backend;
  std::string backend_support;
  std::string current_profile;
  std::uint64_t rotations_total = 0;
  std::uint32_t rotations_last_minute = 0;
  std::uint32_t rotation_limit_per_minute = kRotationLimitPerMinute;
  std::uint64_t morphed_pids = 0;
  std::uint64_t induced_faults_last_hour = 0;
  std::vector<std::uint32_t> exempt_pids;
  std::vector<AtavismFault> recent_faults;  // newest first, at most 20
  std::vector<std::string> recent_log;      // newest first, at most 50
  double high_suspicion_threshold = 0.6;
  bool llm_architect = false;
  std::uint64_t updated_ms = 0;
};

// The status of `state` at `now`, with the backend's own identifier.
AtavismStatus atavism_status_of(const AtavismState& state, std::uint64_t now);

// The status of the atavism slot now: the "not set up" record (backend
// "not_installed", stub, no profile, nothing counted) when it is empty.
AtavismStatus atavism_status_snapshot();

// The status as the pages and the resident show it: the backend as a plain
// word ("macOS", "Windows", "not set up", "Linux" or "this device"), a
// profile as "on" (or "none"), fault summaries replaced by "a program
// stopped while VELK was checking it", and no log lines.
AtavismStatus atavism_status_view(AtavismStatus status);

// The decoy host's folder: the resident runtime folder joined with "skarn".
std::filesystem::path skarn_dir();

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::AtavismFault> {
  using R = velk::skarn::AtavismFault;
  static constexpr std::string_view name = "AtavismFault";
  static constexpr auto fields = std::tuple{field("pid", &R::pid), field("profileAtTime", &R::profile_at_time),
                                            field("faultSummary", &R::fault_summary),
                                            field("timestamp", &R::timestamp)};
};

template <>
struct velk::json::RecordShape<velk::skarn::AtavismStatus> {
  using R = velk::skarn::AtavismStatus;
  static constexpr std::string_view name = "AtavismStatus";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("sandboxOnly", &R::sandbox_only),
      field("enforcement", &R::enforcement),
      field("backend", &R::backend),
      field("backendSupport", &R::backend_support),
      field("currentProfile", &R::current_profile),
      field("rotationsTotal", &R::rotations_total),
      field("rotationsLastMinute", &R::rotations_last_minute),
      field("rotationLimitPerMinute", &R::rotation_limit_per_minute),
      field("morphedPids", &R::morphed_pids),
      field("inducedFaultsLastHour", &R::induced_faults_last_hour),
      field("exemptPids", &R::exempt_pids),
      field("recentFaults", &R::recent_faults),
      field("recentLog", &R::recent_log),
      field("highSuspicionThreshold", &R::high_suspicion_threshold),
      field("llmArchitect", &R::llm_architect),
      field("updatedMs", &R::updated_ms)};
};
